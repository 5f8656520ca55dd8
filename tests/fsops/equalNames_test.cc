// Names that libzip takes as one, called directly. libzip reads a name
// stored without the UTF-8 flag that is not valid UTF-8 as CP437, so to it
// "caf\x82" is "café", while the mount shows and compares the bytes. A new
// name that libzip would take for another entry's is refused with -EEXIST
// by create, mknod, symlink, mkdir and rename (a moved directory's
// descendants included), and tree, index and archive stay as they were, also
// when libzip refuses a move part-way; a name libzip takes for the moved
// node's own, or for a target that the move replaces, is the move's to give.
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

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveNames.h"
#include "tests/support/tempDir.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

typedef std::vector<std::string> Names;

const char PROGRAM[] = "equalNames_test";

// é in CP437, as an archiver without UTF-8 stores it, and in UTF-8; ö in
// UTF-8.
#define CP437_E "\x82"
#define UTF8_E "\xc3\xa9"
#define UTF8_O "\xc3\xb6"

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
};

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

Names indexPaths(const OrvaneData &data) {
    Names paths;
    for (const auto &entry : data.files) {
        paths.push_back(entry.first);
    }
    return paths;
}

int createFile(const char *path) {
    struct fuse_file_info fi {};
    const int res = orvane_create(path, S_IFREG | 0644, &fi);
    if (res == 0) {
        orvane_release(path, &fi);
    }
    return res;
}

class EqualNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeArchive(archivePath());
        ASSERT_NO_FATAL_FAILURE(mount());
    }
    void TearDown() override { unmount(); }

    void mount() {
        data = initOrvane(PROGRAM, archivePath().c_str(), false, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    // Saves every change into the archive file, as the end of a mount does;
    // returns finishOrvane's answer and what it printed.
    bool unmount(std::string *printed = nullptr) {
        context.reset();
        if (data == nullptr) {
            return true;
        }
        ::testing::internal::CaptureStderr();
        const bool saved = finishOrvane(data);
        const std::string err = ::testing::internal::GetCapturedStderr();
        data = nullptr;
        if (printed != nullptr) {
            *printed = err;
        }
        return saved;
    }
    std::string archivePath() const { return tmp.file("a.zip"); }
    FileNode *node(const std::string &path) const { return data->find(path.c_str()); }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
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

// New nodes reach libzip only at unmount, so two of them that libzip takes
// as one are both made; the save then refuses the second, in one line.
TEST_F(EqualNamesTest, TwoNewNamesAlikeAreReportedAtTheSave) {
    ASSERT_EQ(0, createFile("/new" UTF8_E));
    ASSERT_EQ(0, createFile("/new" CP437_E));

    std::string printed;
    EXPECT_FALSE(unmount(&printed));
    EXPECT_EQ(1, std::count(printed.begin(), printed.end(), '\n')) << printed;
    EXPECT_EQ(0u, printed.find(std::string(PROGRAM) + ": cannot save new")) << printed;
    std::set<std::string> expected = ENTRIES;
    // The index puts the byte 0x82 before 0xc3: the CP437 name comes first.
    expected.insert("new" CP437_E);
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

}  // namespace
