// The namespace callbacks (unlink, rmdir, mkdir, rename) called directly:
// their errno order, what they do to the tree and its listings and change
// times, and what reaches libzip at once: deleted entries, new directory
// entries, renamed entries (checked in the open archive and, after the
// archive is closed, in the file libzip wrote).
#include "fsops/orvane.h"

#include <time.h>

#include <cerrno>
#include <cstring>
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
#include "tests/support/timespecs.h"
#include "tests/tree/failingAlloc.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

typedef std::vector<std::string> Names;

Names childNames(const FileNode *dir) {
    Names names;
    for (const FileNode *child : dir->children) {
        names.push_back(child->name);
    }
    return names;
}

// Every path in the index and, for each, that the key is the node's own
// path and that the node's parent lists it exactly once; with
// parentsByName, also that the parent is the node that the path names.
Names checkedIndexPaths(const OrvaneData &data, bool parentsByName = true) {
    Names paths;
    for (const auto &entry : data.files) {
        const FileNode *node = entry.second;
        EXPECT_EQ(entry.first, node->full_name.c_str());
        if (node->parent != nullptr) {
            size_t listed = 0;
            for (const FileNode *child : node->parent->children) {
                listed += child == node ? 1 : 0;
            }
            EXPECT_EQ(1u, listed) << node->full_name.c_str();
            if (parentsByName) {
                EXPECT_EQ(node->parent, data.find(node->getParentName().c_str()))
                    << node->full_name.c_str();
            }
        }
        paths.push_back(entry.first);
    }
    return paths;
}

// The whole contents of the file at a FUSE path, through open and read.
std::string contentsOf(const char *path) {
    struct fuse_file_info fi {};
    if (orvane_open(path, &fi) != 0) {
        ADD_FAILURE() << "open " << path;
        return "";
    }
    char buf[256];
    const int n = orvane_read(path, buf, sizeof(buf), 0, &fi);
    orvane_release(path, &fi);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// An archive of nested directories, an implied directory (d/sub/deeper),
// an empty directory and two top-level files.
void writeTreeArchive(const std::string &path) {
    ArchiveBuilder b;
    b.dir("d/").unixMode(040755);
    b.file("d/f", "12345").unixMode(0100644);
    b.dir("d/sub/").unixMode(040700);
    b.file("d/sub/deeper/h", "hhh").unixMode(0100600);
    b.file("d/sub/g", "gg").unixMode(0100644);
    b.file("d/z", "z").unixMode(0100644);
    b.dir("e/").unixMode(040755);
    b.file("e/x", "x").unixMode(0100644);
    b.dir("empty/").unixMode(040755);
    b.file("other", "other!").unixMode(0100644);
    b.file("top", "top!").unixMode(0100644);
    b.write(path);
}

const std::set<std::string> TREE_ENTRIES = {
    "d/", "d/f", "d/sub/", "d/sub/deeper/h", "d/sub/g", "d/z",
    "e/", "e/x", "empty/", "other",          "top",
};

class NamespaceOpsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(mountTree(false)); }
    void TearDown() override { closeArchive(); }

    void mountTree(bool readOnly) {
        closeArchive();
        writeTreeArchive(archivePath());
        data = initOrvane("namespaceOps_test", archivePath().c_str(), readOnly, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    // Closing the archive makes libzip write what reached it.
    void closeArchive() {
        context.reset();
        delete data;
        data = nullptr;
    }
    std::string archivePath() const { return tmp.file("a.zip"); }
    FileNode *node(const char *path) const { return data->find(path); }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(NamespaceOpsTest, RefusalsChangeNothing) {
    struct Case {
        const char *what;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"unlink ''", [] { return orvane_unlink(""); }, -ENOENT},
        {"unlink missing", [] { return orvane_unlink("/missing"); }, -ENOENT},
        {"unlink below a file", [] { return orvane_unlink("/top/x"); }, -ENOENT},
        {"unlink dir", [] { return orvane_unlink("/d"); }, -EISDIR},
        {"unlink empty dir", [] { return orvane_unlink("/empty"); }, -EISDIR},
        {"unlink implied dir", [] { return orvane_unlink("/d/sub/deeper"); }, -EISDIR},
        {"unlink root", [] { return orvane_unlink("/"); }, -EISDIR},
        {"rmdir ''", [] { return orvane_rmdir(""); }, -ENOENT},
        {"rmdir missing", [] { return orvane_rmdir("/missing"); }, -ENOENT},
        {"rmdir file", [] { return orvane_rmdir("/top"); }, -ENOTDIR},
        {"rmdir one child", [] { return orvane_rmdir("/e"); }, -ENOTEMPTY},
        {"rmdir implied with child", [] { return orvane_rmdir("/d/sub/deeper"); }, -ENOTEMPTY},
        {"rmdir root", [] { return orvane_rmdir("/"); }, -ENOTEMPTY},
        {"mkdir ''", [] { return orvane_mkdir("", 0755); }, -ENOENT},
        // libzip already holds "d/".
        {"mkdir over an entry", [] { return orvane_mkdir("/d", 0755); }, -EEXIST},
        {"rename '' ''", [] { return orvane_rename("", ""); }, -ENOENT},
        {"rename '' to new", [] { return orvane_rename("", "/new"); }, -ENOENT},
        {"rename missing", [] { return orvane_rename("/missing", "/new"); }, -ENOENT},
        {"rename to ''", [] { return orvane_rename("/top", ""); }, -EINVAL},
        {"rename dir to ''", [] { return orvane_rename("/d", ""); }, -EINVAL},
        {"rename onto a full dir", [] { return orvane_rename("/top", "/e"); }, -ENOTEMPTY},
        {"rename dir onto a full dir", [] { return orvane_rename("/empty", "/d"); }, -ENOTEMPTY},
    };
    const Names before = checkedIndexPaths(*data);
    const struct timespec dCtime = node("d")->ctime();
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        EXPECT_EQ(before, checkedIndexPaths(*data)) << c.what;
        EXPECT_EQ(TREE_ENTRIES, entryNames(data->archive)) << c.what;
    }
    EXPECT_TRUE(sameTime(dCtime, node("d")->ctime()));
    EXPECT_FALSE(node("e")->isMetadataChanged());
    EXPECT_FALSE(node("d")->isMetadataChanged());

    closeArchive();
    EXPECT_EQ(TREE_ENTRIES, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, RemovalsDeleteNodeAndEntryAtOnce) {
    struct Case {
        const char *path;
        bool dir;
        const char *parent;
        const char *entry;  // the archive entry, null for an implied directory
    };
    const Case cases[] = {
        {"/d/f", false, "d", "d/f"},
        {"/d/sub/deeper/h", false, "d/sub/deeper", "d/sub/deeper/h"},
        // Implied: no archive entry to delete.
        {"/d/sub/deeper", true, "d/sub", nullptr},
        {"/empty", true, "", "empty/"},
        {"/top", false, "", "top"},
    };
    std::set<std::string> expected = TREE_ENTRIES;
    for (const Case &c : cases) {
        FileNode *parent = node(c.parent);
        const std::string base = strrchr(c.path, '/') + 1;
        const struct timespec before = clockNow();
        EXPECT_EQ(0, c.dir ? orvane_rmdir(c.path) : orvane_unlink(c.path)) << c.path;
        const struct timespec after = clockNow();

        EXPECT_EQ(nullptr, node(c.path + 1)) << c.path;
        for (const std::string &name : childNames(parent)) {
            EXPECT_NE(base, name) << c.path;
        }
        EXPECT_TRUE(notBefore(parent->ctime(), before)) << c.path;
        EXPECT_TRUE(notBefore(after, parent->ctime())) << c.path;
        EXPECT_TRUE(parent->isMetadataChanged()) << c.path;
        if (c.entry != nullptr) {
            expected.erase(c.entry);
        }
        EXPECT_EQ(expected, entryNames(data->archive)) << c.path;
        checkedIndexPaths(*data);
    }
    EXPECT_EQ(Names({"sub", "z"}), childNames(node("d")));

    closeArchive();
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, RemovingANodeWithoutEntryTouchesNoEntry) {
    FileNode *made = FileNode::createFile(data->archive, "e/new", 0, 0, S_IFREG | 0644, 0);
    ASSERT_NE(nullptr, made);
    data->insertNode(made);
    const zip_int64_t count = zip_get_num_entries(data->archive, 0);

    EXPECT_EQ(0, orvane_unlink("/e/new"));
    EXPECT_EQ(nullptr, node("e/new"));
    EXPECT_EQ(Names({"x"}), childNames(node("e")));
    EXPECT_EQ(count, zip_get_num_entries(data->archive, 0));
    EXPECT_EQ(TREE_ENTRIES, entryNames(data->archive));
}

TEST_F(NamespaceOpsTest, MkdirAddsTheEntryAndTheCallersDirectory) {
    struct Case {
        const char *path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        mode_t shown;
        const char *parent;
    };
    const Case cases[] = {
        {"/new", 0755, 1234, 5678, 040755, ""},
        // Nested in the directory just made.
        {"/new/inner", 0700, 70000, 80000, 040700, "new"},
        // Special bits and a type already given stay as passed.
        {"/d/sub/deeper/sgid", 02775, 0, 100, 042775, "d/sub/deeper"},
        {"/e/typed", S_IFDIR | 01777, 5, 6, 041777, "e"},
    };
    std::set<std::string> expected = TREE_ENTRIES;
    for (const Case &c : cases) {
        context->setCaller(c.uid, c.gid);
        ASSERT_EQ(0, orvane_mkdir(c.path, c.mode)) << c.path;
        FileNode *made = node(c.path + 1);
        ASSERT_NE(nullptr, made) << c.path;
        EXPECT_EQ(c.shown, made->mode()) << c.path;
        EXPECT_EQ(c.uid, made->uid()) << c.path;
        EXPECT_EQ(c.gid, made->gid()) << c.path;
        EXPECT_TRUE(made->children.empty()) << c.path;

        const std::string entry = std::string(c.path + 1) + "/";
        EXPECT_TRUE(made->present_in_zip()) << c.path;
        EXPECT_EQ(made->id(), zip_name_locate(data->archive, entry.c_str(), 0)) << c.path;
        expected.insert(entry);
        EXPECT_EQ(expected, entryNames(data->archive)) << c.path;

        FileNode *parent = node(c.parent);
        EXPECT_EQ(made, parent->children.back()) << c.path;
        EXPECT_TRUE(sameTime(made->ctime(), parent->ctime())) << c.path;
        EXPECT_TRUE(parent->isMetadataChanged()) << c.path;
    }
    checkedIndexPaths(*data);

    closeArchive();
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, MovingAFileIntoAnotherDirectory) {
    FileNode *moved = node("d/f");
    const zip_int64_t id = moved->id();
    const struct timespec before = clockNow();
    ASSERT_EQ(0, orvane_rename("/d/f", "/e/f2"));
    const struct timespec after = clockNow();

    // The same node, so an open handle on it would stay valid.
    EXPECT_EQ(moved, node("e/f2"));
    EXPECT_EQ(nullptr, node("d/f"));
    EXPECT_STREQ("f2", moved->name);
    EXPECT_EQ(node("e"), moved->parent);
    EXPECT_EQ(Names({"sub", "z"}), childNames(node("d")));
    EXPECT_EQ(Names({"x", "f2"}), childNames(node("e")));
    // Both parents get one reading of the clock.
    EXPECT_TRUE(sameTime(node("d")->ctime(), node("e")->ctime()));
    EXPECT_TRUE(notBefore(node("d")->ctime(), before));
    EXPECT_TRUE(notBefore(after, node("d")->ctime()));
    EXPECT_TRUE(node("d")->isMetadataChanged());
    EXPECT_TRUE(node("e")->isMetadataChanged());
    EXPECT_TRUE(notBefore(moved->ctime(), before));
    EXPECT_STREQ("e/f2", zip_get_name(data->archive, static_cast<zip_uint64_t>(id), 0));
    EXPECT_EQ("12345", contentsOf("/e/f2"));
}

TEST_F(NamespaceOpsTest, MovingWithinADirectoryListsItLastAndLeavesTheDirectory) {
    const struct timespec dCtime = node("d")->ctime();
    ASSERT_EQ(0, orvane_rename("/d/f", "/d/f-renamed"));
    EXPECT_EQ(Names({"sub", "z", "f-renamed"}), childNames(node("d")));
    EXPECT_TRUE(sameTime(dCtime, node("d")->ctime()));
    EXPECT_FALSE(node("d")->isMetadataChanged());
    // A rename marks nothing of the moved node either.
    EXPECT_FALSE(node("d/f-renamed")->isMetadataChanged());
    EXPECT_EQ("12345", contentsOf("/d/f-renamed"));
    checkedIndexPaths(*data);
}

TEST_F(NamespaceOpsTest, MovingANestedTreeRenamesEveryEntry) {
    const Names dChildren = childNames(node("d"));
    const Names subChildren = childNames(node("d/sub"));
    ASSERT_EQ(0, orvane_rename("/d", "/e/moved"));

    const Names expectedPaths = {
        "",
        "e",
        "e/moved",
        "e/moved/f",
        "e/moved/sub",
        "e/moved/sub/deeper",
        "e/moved/sub/deeper/h",
        "e/moved/sub/g",
        "e/moved/z",
        "e/x",
        "empty",
        "other",
        "top",
    };
    EXPECT_EQ(expectedPaths, checkedIndexPaths(*data));
    EXPECT_EQ(dChildren, childNames(node("e/moved")));
    EXPECT_EQ(subChildren, childNames(node("e/moved/sub")));
    EXPECT_EQ(Names({"x", "moved"}), childNames(node("e")));
    EXPECT_EQ("12345", contentsOf("/e/moved/f"));
    EXPECT_EQ("hhh", contentsOf("/e/moved/sub/deeper/h"));

    // Directory entries end in "/"; the implied directory has none.
    const std::set<std::string> renamed = {
        "e/",
        "e/moved/",
        "e/moved/f",
        "e/moved/sub/",
        "e/moved/sub/deeper/h",
        "e/moved/sub/g",
        "e/moved/z",
        "e/x",
        "empty/",
        "other",
        "top",
    };
    EXPECT_EQ(renamed, entryNames(data->archive));

    // Moved again: its stored path now ends in a cut "/", which must not
    // count towards the descendants' paths.
    ASSERT_EQ(0, orvane_rename("/e/moved", "/again"));
    ASSERT_EQ(0, orvane_rename("/again/sub", "/again/s"));
    const std::set<std::string> again = {
        "again/", "again/f", "again/s/", "again/s/deeper/h", "again/s/g", "again/z", "e/", "e/x",
        "empty/", "other",   "top",
    };
    EXPECT_EQ(again, entryNames(data->archive));
    EXPECT_EQ("gg", contentsOf("/again/s/g"));
    EXPECT_EQ(Names({"f", "z", "s"}), childNames(node("again")));
    checkedIndexPaths(*data);

    closeArchive();
    EXPECT_EQ(again, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, MovingADirectoryMadeDuringTheMount) {
    ASSERT_EQ(0, orvane_mkdir("/m", 0755));
    ASSERT_EQ(0, orvane_mkdir("/m/n", 0755));
    ASSERT_EQ(0, orvane_rename("/m", "/e/m2"));
    EXPECT_EQ(Names({"", "d", "d/f", "d/sub", "d/sub/deeper", "d/sub/deeper/h", "d/sub/g", "d/z",
                     "e", "e/m2", "e/m2/n", "e/x", "empty", "other", "top"}),
              checkedIndexPaths(*data));
    std::set<std::string> expected = TREE_ENTRIES;
    expected.insert({"e/m2/", "e/m2/n/"});
    EXPECT_EQ(expected, entryNames(data->archive));

    closeArchive();
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, MovingOntoANodeReplacesIt) {
    struct Case {
        const char *from;
        const char *to;
        std::set<std::string> gone;   // the target's entry, the source's old names
        std::set<std::string> added;  // the source's entries under their new names
    };
    const Case cases[] = {
        {"/top", "/other", {"other", "top"}, {"other"}},
        {"/e/x", "/empty", {"empty/", "e/x"}, {"empty"}},
        // A directory over a file: the kinds are not compared. The implied
        // directory has no entry, its file has.
        {"/d/sub/deeper", "/d/z", {"d/z", "d/sub/deeper/h"}, {"d/z/h"}},
    };
    std::set<std::string> expected = TREE_ENTRIES;
    for (const Case &c : cases) {
        FileNode *source = node(c.from + 1);
        ASSERT_EQ(0, orvane_rename(c.from, c.to)) << c.from;
        EXPECT_EQ(source, node(c.to + 1)) << c.from;
        EXPECT_EQ(nullptr, node(c.from + 1)) << c.from;
        for (const std::string &name : c.gone) {
            expected.erase(name);
        }
        expected.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(expected, entryNames(data->archive)) << c.from;
        checkedIndexPaths(*data);
    }
    EXPECT_EQ("top!", contentsOf("/other"));
    EXPECT_EQ("x", contentsOf("/empty"));
    EXPECT_TRUE(node("d/z")->is_dir());
    EXPECT_EQ("hhh", contentsOf("/d/z/h"));
    EXPECT_EQ(Names({"f", "sub", "z"}), childNames(node("d")));
    EXPECT_EQ(Names({"g"}), childNames(node("d/sub")));

    closeArchive();
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, ReadOnlyMountChangesTheTreeOnly) {
    ASSERT_NO_FATAL_FAILURE(mountTree(true));
    // libzip refuses every change of an archive opened read-only.
    EXPECT_EQ(-ENOMEM, orvane_mkdir("/new", 0755));
    EXPECT_EQ(nullptr, node("new"));
    // The node leaves the tree whatever libzip answers.
    EXPECT_EQ(-ENOENT, orvane_unlink("/top"));
    EXPECT_EQ(nullptr, node("top"));
    EXPECT_EQ(-ENOENT, orvane_rmdir("/empty"));
    EXPECT_EQ(nullptr, node("empty"));
    // Implied directory: no entry, nothing for libzip to refuse.
    ASSERT_EQ(-ENOENT, orvane_unlink("/d/sub/deeper/h"));
    EXPECT_EQ(0, orvane_rmdir("/d/sub/deeper"));
    EXPECT_EQ(nullptr, node("d/sub/deeper"));
    // Moves happen in the tree; a target with an entry leaves the tree and
    // the source stays.
    EXPECT_EQ(0, orvane_rename("/d", "/moved"));
    EXPECT_EQ("12345", contentsOf("/moved/f"));
    EXPECT_EQ(-ENOENT, orvane_rename("/moved/f", "/other"));
    EXPECT_EQ(nullptr, node("other"));
    EXPECT_NE(nullptr, node("moved/f"));
    checkedIndexPaths(*data);
    EXPECT_EQ(TREE_ENTRIES, entryNames(data->archive));

    closeArchive();
    EXPECT_EQ(TREE_ENTRIES, entryNamesInFile(archivePath()));
}

TEST_F(NamespaceOpsTest, RemovingOneHardLinkLeavesTheOther) {
    // Hard links exist only in read-only mounts.
    ArchiveBuilder b;
    b.file("t", "shared").unixMode(0100640);
    b.extra(0x7875, std::string("\x01\x04", 2) + le32(4321) + std::string("\x04", 1) + le32(8765),
            ZIP_FL_LOCAL);
    b.file("h");
    // The hard-link mark in bit 11; the PKWARE Unix field names the target.
    b.attributes(ZIP_OPSYS_UNIX, (0100640u << 16) | 0x800);
    b.extra(0x000d, le32(1600000000) + le32(1600000000) + le16(0) + le16(0) + "t", ZIP_FL_CENTRAL);
    closeArchive();
    b.write(archivePath());
    data = initOrvane("namespaceOps_test", archivePath().c_str(), true, false);
    ASSERT_NE(nullptr, data);
    context.reset(new RequestContext(data));
    ASSERT_NE(nullptr, node("h"));
    ASSERT_EQ(node("t")->data(), node("h")->data());
    const struct timespec mtime = node("t")->mtime();

    EXPECT_EQ(-ENOENT, orvane_unlink("/t"));
    FileNode *left = node("h");
    ASSERT_NE(nullptr, left);
    EXPECT_EQ(nullptr, node("t"));
    EXPECT_EQ("shared", contentsOf("/h"));
    EXPECT_EQ(4321u, left->uid());
    EXPECT_EQ(8765u, left->gid());
    EXPECT_EQ(0100640u, left->mode());
    EXPECT_TRUE(sameTime(mtime, left->mtime()));
}

// Out of memory at every allocation that mkdir makes: each failure answers
// -ENOMEM and leaves neither a node nor an archive entry behind.
TEST_F(NamespaceOpsTest, MkdirOutOfMemoryLeavesNoEntry) {
    const Names before = checkedIndexPaths(*data);
    bool succeeded = false;
    for (long passing = 0; passing < 100 && !succeeded; ++passing) {
        failAllocationAfter(passing);
        const int result = orvane_mkdir("/d/new", 0755);
        if (!stopFailingAllocations()) {
            ASSERT_EQ(0, result) << passing;
            succeeded = true;
            break;
        }
        ASSERT_EQ(-ENOMEM, result) << passing;
        EXPECT_EQ(before, checkedIndexPaths(*data)) << passing;
        EXPECT_EQ(TREE_ENTRIES, entryNames(data->archive)) << passing;
        EXPECT_EQ(Names({"f", "sub", "z"}), childNames(node("d"))) << passing;
    }
    ASSERT_TRUE(succeeded);
    std::set<std::string> expected = TREE_ENTRIES;
    expected.insert("d/new/");
    EXPECT_EQ(expected, entryNames(data->archive));

    closeArchive();
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
}

// Out of memory at every allocation of a move of a directory tree onto an
// empty directory: every path is built before anything changes and the
// moves themselves allocate nothing, so each failure answers -ENOMEM with
// the target still there and no node moved.
TEST_F(NamespaceOpsTest, RenameOutOfMemoryNeverLosesTheTargetFirst) {
    bool succeeded = false;
    int enomem = 0;
    for (long passing = 0; passing < 200 && !succeeded; ++passing) {
        ASSERT_NO_FATAL_FAILURE(mountTree(false));
        const Names before = checkedIndexPaths(*data);
        failAllocationAfter(passing);
        const int result = orvane_rename("/d", "/empty");
        if (!stopFailingAllocations()) {
            ASSERT_EQ(0, result) << passing;
            succeeded = true;
            break;
        }
        ASSERT_EQ(-ENOMEM, result) << passing;
        ++enomem;
        EXPECT_EQ(before, checkedIndexPaths(*data)) << passing;
        EXPECT_EQ(TREE_ENTRIES, entryNames(data->archive)) << passing;
    }
    ASSERT_TRUE(succeeded);
    EXPECT_GT(enomem, 0);
    EXPECT_EQ("gg", contentsOf("/empty/sub/g"));
}

}  // namespace
