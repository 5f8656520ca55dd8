// EntryRenames on an archive that holds two entries whose names libzip takes
// as one ("d/caf\x82", and "d/café" stored as UTF-8), which libzip opens,
// keeping the first in its table of names. Stepped aside together, the two
// cannot both take their names back when libzip refuses the group: the
// second is stranded, and apply says which it is.
#include "tree/entryRenames.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"

namespace {

#define CP437_E "\x82"
#define UTF8_E "\xc3\xa9"

typedef std::vector<std::string> Names;

Names namesOf(zip_t *za) {
    Names names;
    for (zip_uint64_t i = 0; i < 3; ++i) {
        const char *name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        names.push_back(name != nullptr ? name : "<none>");
    }
    return names;
}

TEST(EntryRenamesTest, AnEntryThatCannotTakeBackItsNameIsStranded) {
    TempDir tmp;
    const uint32_t file = 0100644u << 16;
    writeFileBytes(tmp.file("a.zip"), rawArchive({
                                          {"d/caf" CP437_E, "1", 1, file},
                                          {"d/caf" UTF8_E, "2", 1, file, UTF8_NAME_FLAG},
                                          {"x", "3", 1, file},
                                      }));
    int err = 0;
    zip_t *za = zip_open(tmp.file("a.zip").c_str(), 0, &err);
    ASSERT_NE(nullptr, za) << err;
    const Names stored = namesOf(za);

    // A group that libzip refuses and whose entries all take back their
    // names: x may not take the name libzip holds for the first.
    EntryRenames taken(za);
    taken.rename(2, "d/caf" UTF8_E);
    EXPECT_EQ(ZIP_ER_EXISTS, taken.apply());
    EXPECT_FALSE(taken.stranded());
    EXPECT_EQ(stored, namesOf(za));

    // The two new names are one to libzip as well, so the second is
    // refused; of the old ones, only the first comes back.
    EntryRenames twins(za);
    twins.rename(0, "e/caf" CP437_E);
    twins.rename(1, "e/caf" UTF8_E);
    twins.rename(2, "y");
    EXPECT_EQ(ZIP_ER_EXISTS, twins.apply());
    EXPECT_TRUE(twins.stranded());
    Names strandedNames;
    twins.forEachStranded([&](const std::string &name) { strandedNames.push_back(name); });
    EXPECT_EQ(Names({"d/caf" UTF8_E}), strandedNames);
    const Names now = namesOf(za);
    EXPECT_EQ(stored[0], now[0]);
    EXPECT_EQ(0u, now[1].find(".orvane-aside-")) << now[1];
    EXPECT_EQ(stored[2], now[2]);
    zip_discard(za);
}

}  // namespace
