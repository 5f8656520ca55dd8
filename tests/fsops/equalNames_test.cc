// Names that libzip takes as one, called directly. libzip reads a name
// stored without the UTF-8 flag that is not valid UTF-8 as CP437, so to it
// "caf\x82" is "café", while the mount shows and compares the bytes. A new
// name that libzip would take for another entry's, or for the name of a node
// that reaches it only at unmount, is refused with -EEXIST by create, mknod,
// symlink, mkdir and rename (a moved directory's descendants included), and
// tree, index and archive stay as they were, also when libzip refuses a move
// part-way; a name libzip takes for the moved node's own, or for a target
// that the move replaces, is the move's to give. An archive may hold two
// entries that libzip takes as one; a move of either is refused too, unless
// it replaces the other.
#include "fsops/orvane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fsops/mountEnd.h"
#include "tests/fsops/mountedArchive.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveNames.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"
#include "tests/tree/treeMount.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

typedef std::vector<std::string> Names;

const char PROGRAM[] = "equalNames_test";

// é in CP437, as an archiver without UTF-8 stores it, and in UTF-8; ä, ö
// and ü in UTF-8; ä in CP437; the two bytes of UTF-8 ä and ü read as CP437
// (U+251C and U+00F1, U+251C and U+255D).
#define CP437_E "\x82"
#define UTF8_E "\xc3\xa9"
#define UTF8_A "\xc3\xa4"
#define UTF8_O "\xc3\xb6"
#define UTF8_U "\xc3\xbc"
#define CP437_A "\x84"
#define UTF8_A_AS_CP437 "\xe2\x94\x9c\xc3\xb1"
#define UTF8_U_AS_CP437 "\xe2\x94\x9c\xe2\x95\x9d"
// The tab read as CP437, U+25CB.
#define CP437_TAB "\xe2\x97\x8b"

// Stored without the UTF-8 flag (libzip writes a name that is not UTF-8 so).
const std::set<std::string> ENTRIES = {
    "plain",
    "caf" CP437_E,
    "utf" UTF8_E,
    "dir" CP437_E "/",
    "dir" CP437_E "/in",
    // Below a directory that only the path implies.
    "k" CP437_E "/in",
    "k" UTF8_E "/",
    "src/",
    "src/in",
    // Two names libzip tells apart only while the directory's name is not
    // ASCII: the first, not UTF-8 as a whole, is read as CP437 throughout.
    UTF8_O "/",
    UTF8_O "/" CP437_E,
    UTF8_O "/" UTF8_E,
    // Directories that only the paths imply, under names that libzip has
    // not seen but would take as those of new directories "i\xc3\xa9" and
    // "j\x82" should they become entries.
    "i" CP437_E "/in",
    "j" UTF8_E "/in",
};

// How libzip reads `name` (stored without encoding flags), asked of an
// archive in memory.
std::string readByLibzip(const std::string &name) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t *za = memory != nullptr ? zip_open_from_source(memory, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (za == nullptr) {
        zip_source_free(memory);
        return "<no archive>";
    }
    zip_source_t *empty = zip_source_buffer(za, nullptr, 0, 0);
    const zip_int64_t id = empty != nullptr ? zip_file_add(za, name.c_str(), empty, 0) : -1;
    if (id < 0) {
        zip_source_free(empty);
    }
    const char *read = id >= 0 ? zip_get_name(za, static_cast<zip_uint64_t>(id), 0) : nullptr;
    const std::string result = read != nullptr ? read : "<no name>";
    zip_discard(za);
    return result;
}

void writeArchive(const std::string &path) {
    ArchiveBuilder b;
    for (const std::string &name : ENTRIES) {
        if (name.back() == '/') {
            b.dir(name).unixMode(040755);
        } else {
            b.file(name, name).unixMode(0100644);
        }
    }
    b.write(path);
}

int createFile(const char *path) {
    struct fuse_file_info fi {};
    const int res = orvane_create(path, S_IFREG | 0644, &fi);
    if (res == 0) {
        orvane_release(path, &fi);
    }
    return res;
}

class EqualNamesTest : public MountedArchiveTest {
protected:
    EqualNamesTest() : MountedArchiveTest(PROGRAM) {}
    void SetUp() override {
        writeArchive(archivePath());
        ASSERT_NO_FATAL_FAILURE(mount());
    }
    void TearDown() override { unmount(); }
};

TEST_F(EqualNamesTest, ANameLibzipTakesForAnotherEntrysIsRefused) {
    // libzip reads the stored names as this test means them.
    ASSERT_STREQ("caf" UTF8_E,
                 zip_get_name(data->archive, zip_name_locate(data->archive, "caf" UTF8_E, 0),
                              ZIP_FL_ENC_STRICT));
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"create", [] { return createFile("/caf" UTF8_E); }},
        {"mknod", [] { return orvane_mknod("/caf" UTF8_E, S_IFIFO | 0644, 0); }},
        {"symlink", [] { return orvane_symlink("plain", "/caf" UTF8_E); }},
        {"mkdir", [] { return orvane_mkdir("/dir" UTF8_E, 0755); }},
        // Not UTF-8, so decoded as CP437 before libzip looks it up.
        {"create, decoded", [] { return createFile("/utf" CP437_E); }},
        {"rename", [] { return orvane_rename("/plain", "/caf" UTF8_E); }},
        {"rename, decoded", [] { return orvane_rename("/plain", "/utf" CP437_E); }},
        {"rename dir", [] { return orvane_rename("/src", "/dir" UTF8_E); }},
        // src/ itself may take the empty directory's name, src/in not the
        // name of k\x82/in; the directory in the way stays.
        {"rename dir, a descendant", [] { return orvane_rename("/src", "/k" UTF8_E); }},
        // No entry holds n/é, but the two descendants would each take it:
        // libzip refuses the second, and the first takes its name back.
        {"rename dir, two descendants alike", [] { return orvane_rename("/" UTF8_O, "/n"); }},
    };
    const Names before = indexPaths(*data);
    const Names oChildren = {CP437_E, UTF8_E};
    for (const Case &c : cases) {
        EXPECT_EQ(-EEXIST, c.call()) << c.what;
        EXPECT_EQ(before, indexPaths(*data)) << c.what;
        EXPECT_EQ(ENTRIES, entryNames(data->archive)) << c.what;
        EXPECT_EQ(static_cast<zip_int64_t>(ENTRIES.size()), zip_get_num_entries(data->archive, 0))
            << c.what;
        Names listed;
        for (const FileNode *child : node(UTF8_O)->children) {
            listed.push_back(child->name);
        }
        EXPECT_EQ(oChildren, listed) << c.what;
    }
    // No parent was given a child nor lost one.
    for (const char *dir : {"src", "k" UTF8_E, UTF8_O}) {
        EXPECT_FALSE(node(dir)->isMetadataChanged()) << dir;
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ(ENTRIES, entryNamesInFile(archivePath()));
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(before, indexPaths(*data));
}

TEST_F(EqualNamesTest, TheMovesOwnNamesAreItsToGive) {
    struct Case {
        const char *what;
        const char *from;
        const char *to;
        std::set<std::string> gone;   // entry names
        std::set<std::string> added;  // entry names
    };
    const Case cases[] = {
        // The node's own name in another encoding; libzip would ignore the
        // direct rename and keep the old bytes.
        {"own name", "/caf" CP437_E, "/caf" UTF8_E, {"caf" CP437_E}, {"caf" UTF8_E}},
        {"own names, a directory",
         "/dir" CP437_E,
         "/dir" UTF8_E,
         {"dir" CP437_E "/", "dir" CP437_E "/in"},
         {"dir" UTF8_E "/", "dir" UTF8_E "/in"}},
        // The name of the target, which goes.
        {"a target's name", "/plain", "/utf" UTF8_E, {"plain", "utf" UTF8_E}, {"utf" UTF8_E}},
    };
    std::set<std::string> expected = ENTRIES;
    for (const Case &c : cases) {
        FileNode *moved = node(c.from + 1);
        ASSERT_EQ(0, orvane_rename(c.from, c.to)) << c.what;
        EXPECT_EQ(moved, node(c.to + 1)) << c.what;
        EXPECT_EQ(nullptr, node(c.from + 1)) << c.what;
        for (const std::string &name : c.gone) {
            expected.erase(name);
        }
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(expected, entryNames(data->archive)) << c.what;
    }
    const Names paths = indexPaths(*data);

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(paths, indexPaths(*data));
    // Each under its new name with its own contents.
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_open("/utf" UTF8_E, &fi));
    char buf[16];
    EXPECT_EQ(5, orvane_read("/utf" UTF8_E, buf, sizeof(buf), 0, &fi));
    EXPECT_EQ("plain", std::string(buf, 5));
    orvane_release("/utf" UTF8_E, &fi);
}

// A comment is stored while the entry has its stored name again for a
// moment (see FileNode::saveComment): also when its new name is the stored
// one in another encoding, and when another entry has taken the stored name
// in another encoding meanwhile.
TEST_F(EqualNamesTest, CommentsReachEntriesRenamedBetweenEncodings) {
    ASSERT_EQ(0, orvane_rename("/dir" CP437_E, "/dir" UTF8_E));
    ASSERT_EQ(0, orvane_rename("/caf" CP437_E, "/x"));
    ASSERT_EQ(0, orvane_rename("/plain", "/caf" UTF8_E));
    struct Case {
        const char *path;
        std::string comment;
    };
    const Case cases[] = {
        {"/dir" UTF8_E, "own name"},
        {"/x", "name taken"},
        {"/caf" UTF8_E, "the taker"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_setxattr(c.path, "user.comment", c.comment.data(), c.comment.size(), 0))
            << c.path;
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    std::set<std::string> expected = ENTRIES;
    for (const char *gone : {"dir" CP437_E "/", "dir" CP437_E "/in", "caf" CP437_E, "plain"}) {
        expected.erase(gone);
    }
    expected.insert({"dir" UTF8_E "/", "dir" UTF8_E "/in", "x", "caf" UTF8_E});
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
    ASSERT_NO_FATAL_FAILURE(mount());
    for (const Case &c : cases) {
        char buf[32];
        const int n = orvane_getxattr(c.path, "user.comment", buf, sizeof(buf));
        ASSERT_LT(0, n) << c.path;
        EXPECT_EQ(c.comment, std::string(buf, static_cast<size_t>(n))) << c.path;
    }
}

// New nodes reach libzip only at unmount, and so do directories that only
// paths imply when they become entries: libzip would then refuse the second
// of two names that it takes as one, and the change would be lost. A new
// path that libzip takes for such a node's is refused when it is made.
TEST_F(EqualNamesTest, ANameLibzipTakesForANodeWithoutAnEntrysIsRefused) {
    // libzip reads the names below as this test means them.
    ASSERT_EQ("new" UTF8_E, readByLibzip("new" CP437_E));
    ASSERT_EQ(UTF8_A_AS_CP437 "/" UTF8_E, readByLibzip(UTF8_A "/" CP437_E));
    ASSERT_EQ(UTF8_U_AS_CP437 "/" UTF8_E, readByLibzip(UTF8_U "/" CP437_E));
    ASSERT_EQ(UTF8_U "/" UTF8_E, readByLibzip(UTF8_U "/" UTF8_E));
    // A tab stays a tab in a name read as ASCII, but not in one read as
    // CP437.
    ASSERT_EQ("tab" CP437_TAB UTF8_E, readByLibzip("tab\t" CP437_E));

    // Made first, none with an entry but the directories.
    ASSERT_EQ(0, createFile("/new" UTF8_E));
    ASSERT_EQ(0, createFile("/old" CP437_E));
    ASSERT_EQ(0, createFile("/tab\t" CP437_E));
    // Two names that libzip tells apart while the directory's name is not
    // ASCII, which it reads as CP437 together with the "\x82".
    ASSERT_EQ(0, orvane_mkdir("/" UTF8_U, 0755));
    ASSERT_EQ(0, createFile("/" UTF8_U "/" CP437_E));
    ASSERT_EQ(0, createFile("/" UTF8_U "/" UTF8_E));
    // A new node whose path libzip takes as "p/\x82" moved under "\xc3\xa4".
    ASSERT_EQ(0, orvane_mkdir("/" UTF8_A_AS_CP437, 0755));
    ASSERT_EQ(0, createFile("/" UTF8_A_AS_CP437 "/" UTF8_E));
    ASSERT_EQ(0, orvane_mkdir("/p", 0755));
    ASSERT_EQ(0, createFile("/p/" CP437_E));

    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"create", [] { return createFile("/new" CP437_E); }},
        {"create, the other way", [] { return createFile("/old" UTF8_E); }},
        {"create, a tab read as CP437", [] { return createFile("/tab" CP437_TAB UTF8_E); }},
        {"mknod", [] { return orvane_mknod("/new" CP437_E, S_IFIFO | 0644, 0); }},
        {"mknod, the other way", [] { return orvane_mknod("/old" UTF8_E, S_IFIFO | 0644, 0); }},
        {"symlink", [] { return orvane_symlink("plain", "/new" CP437_E); }},
        {"symlink, the other way", [] { return orvane_symlink("plain", "/old" UTF8_E); }},
        {"rename of a new node", [] { return orvane_rename("/old" CP437_E, "/new" CP437_E); }},
        {"rename of a new node, the other way",
         [] { return orvane_rename("/new" UTF8_E, "/old" UTF8_E); }},
        {"rename of an entry", [] { return orvane_rename("/plain", "/new" CP437_E); }},
        {"mkdir beside an implied directory", [] { return orvane_mkdir("/i" UTF8_E, 0755); }},
        {"mkdir beside an implied directory, the other way",
         [] { return orvane_mkdir("/j" CP437_E, 0755); }},
        // p/\x82 would become the other new node's path.
        {"rename dir, a new descendant", [] { return orvane_rename("/p", "/" UTF8_A); }},
        // Each new descendant would take the other's path.
        {"rename dir, two new descendants alike", [] { return orvane_rename("/" UTF8_U, "/n"); }},
    };
    const Names before = indexPaths(*data);
    const std::set<std::string> entriesBefore = entryNames(data->archive);
    for (const Case &c : cases) {
        EXPECT_EQ(-EEXIST, c.call()) << c.what;
        EXPECT_EQ(before, indexPaths(*data)) << c.what;
        EXPECT_EQ(entriesBefore, entryNames(data->archive)) << c.what;
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(before, indexPaths(*data));
}

TEST_F(EqualNamesTest, ANodeWithoutAnEntryMayTakeWhatTheMoveFrees) {
    for (const char *path : {"/own" CP437_E, "/mine" UTF8_E, "/tgt" CP437_E, "/mv"}) {
        ASSERT_EQ(0, createFile(path)) << path;
    }
    ASSERT_EQ(0, orvane_mkdir("/" UTF8_A, 0755));
    ASSERT_EQ(0, createFile("/" UTF8_A "/x"));
    struct Case {
        const char *what;
        std::function<int()> call;
        Names gone;
        Names added;
    };
    const Case cases[] = {
        {"own name",
         [] { return orvane_rename("/own" CP437_E, "/own" UTF8_E); },
         {"own" CP437_E},
         {"own" UTF8_E}},
        {"own name, the other way",
         [] { return orvane_rename("/mine" UTF8_E, "/mine" CP437_E); },
         {"mine" UTF8_E},
         {"mine" CP437_E}},
        // The new node below leaves the name that its new path is to libzip.
        {"own names, a directory with a new node",
         [] { return orvane_rename("/" UTF8_A, "/" CP437_A); },
         {UTF8_A, UTF8_A "/x"},
         {CP437_A, CP437_A "/x"}},
        {"a target in the way", [] { return orvane_rename("/mv", "/tgt" CP437_E); }, {"mv"}, {}},
        // libzip keeps the kinds apart: "i\x82/" is no file's name.
        {"a file beside an implied directory",
         [] { return createFile("/i" UTF8_E); },
         {},
         {"i" UTF8_E}},
    };
    std::set<std::string> paths;
    for (const std::string &path : indexPaths(*data)) {
        paths.insert(path);
    }
    for (const Case &c : cases) {
        ASSERT_EQ(0, c.call()) << c.what;
        for (const std::string &path : c.gone) {
            paths.erase(path);
        }
        paths.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(Names(paths.begin(), paths.end()), indexPaths(*data)) << c.what;
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(Names(paths.begin(), paths.end()), indexPaths(*data));
}

// Entries that libzip takes as one name: it opens such an archive, keeping
// the first of the two in its table of names. Directories are implied but
// for d/.
std::vector<RawEntry> twinEntries() {
    const uint32_t file = 0100644u << 16;
    return {
        {"d/", "", 0, 040755u << 16},
        {"d/caf" CP437_E, "cp437", 5, file},
        {"d/caf" UTF8_E, "utf-8", 5, file, UTF8_NAME_FLAG},
        // Apart in the mount, where their directories differ: libzip holds
        // s\x82/in under the name, but u\xc3\xa9/in in the other pair.
        {"s" CP437_E "/in", "s", 1, file},
        {"s" UTF8_E "/in", "s", 1, file, UTF8_NAME_FLAG},
        {"u" UTF8_E "/in", "u", 1, file, UTF8_NAME_FLAG},
        {"u" CP437_E "/in", "u", 1, file},
        {"t" CP437_E, "t cp437", 7, file},
        {"t" UTF8_E, "t utf-8", 7, file, UTF8_NAME_FLAG},
        {"other", "other!", 6, file},
    };
}

class TwinEntriesTest : public EqualNamesTest {
protected:
    void SetUp() override {
        std::set<std::string> names;
        for (const RawEntry &entry : twinEntries()) {
            names.insert(entry.name);
        }
        writeFileBytes(archivePath(), rawArchive(twinEntries()));
        original = readFileBytes(archivePath());
        ASSERT_EQ(names, entryNamesInFile(archivePath(), false));
        ASSERT_NO_FATAL_FAILURE(mount());
        // libzip holds one of each pair under the name they share.
        const char *kept = zip_get_name(
            data->archive, zip_name_locate(data->archive, "d/caf" UTF8_E, 0), ZIP_FL_ENC_RAW);
        ASSERT_STREQ("d/caf" CP437_E, kept);
    }

    std::string original;
};

TEST_F(TwinEntriesTest, AMoveOfAnEntryThatLibzipTakesForAnotherIsRefused) {
    struct Case {
        const char *what;
        const char *from;
        const char *to;
    };
    const Case cases[] = {
        // Their new names are one to libzip as well.
        {"both in the moved directory", "/d", "/e"},
        // Their new names are not: "\xc3\xbc/caf\x82" is all CP437.
        {"both in the moved directory, to names apart", "/d", "/" UTF8_U},
        {"one moved, the other stays", "/d/caf" CP437_E, "/d/x"},
        {"the other moved, the one stays", "/d/caf" UTF8_E, "/x"},
        {"split between the moved directory and one that stays", "/s" CP437_E, "/v"},
        {"split, the one that stays in libzip's table", "/u" CP437_E, "/w"},
    };
    const Names before = indexPaths(*data);
    const std::set<std::string> entries = entryNames(data->archive);
    for (const Case &c : cases) {
        EXPECT_EQ(-EEXIST, orvane_rename(c.from, c.to)) << c.what;
        EXPECT_EQ(before, indexPaths(*data)) << c.what;
        EXPECT_EQ(entries, entryNames(data->archive)) << c.what;
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    // Names, flags and all.
    EXPECT_EQ(original, readFileBytes(archivePath()));
}

// The move that replaces one of two such entries by the other leaves one.
TEST_F(TwinEntriesTest, AMoveOntoTheOtherIsKept) {
    ASSERT_EQ(0, orvane_rename("/t" CP437_E, "/t" UTF8_E));
    EXPECT_EQ(nullptr, node("t" CP437_E));

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    std::set<std::string> expected;
    for (const RawEntry &entry : twinEntries()) {
        expected.insert(entry.name);
    }
    expected.erase("t" CP437_E);
    EXPECT_EQ(expected, entryNamesInFile(archivePath(), false));
    ASSERT_NO_FATAL_FAILURE(mount());
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_open("/t" UTF8_E, &fi));
    char buf[16];
    EXPECT_EQ(7, orvane_read("/t" UTF8_E, buf, sizeof(buf), 0, &fi));
    EXPECT_EQ("t cp437", std::string(buf, 7));
    orvane_release("/t" UTF8_E, &fi);
}

}  // namespace
