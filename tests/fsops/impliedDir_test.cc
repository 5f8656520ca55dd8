// Directories that only their children's paths imply, under a name that
// libzip takes for a stored entry's, called directly. libzip would refuse
// such a directory's entry at unmount: "\xc3\xa9" beside "\x82/", which it
// reads as CP437 "é/", and the other way round "\xff" (read as CP437
// U+00A0 in names without the UTF-8 flag) beside "\xc2\xa0/". A change of
// the directory's own metadata or comment is refused with -EEXIST, and so
// is the leaving of its last child (moved, unlinked or removed), which
// would leave an empty directory that nothing implies; nothing changes, and
// the archive is written as it was. What its children do is saved without
// an entry for it, without a word. A directory whose name libzip takes for
// no other's gets its entry as before.
#include "fsops/orvane.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fsops/mountEnd.h"
#include "tests/fsops/mountedArchive.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveNames.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"
#include "tests/support/timespecs.h"
#include "tests/tree/treeMount.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

typedef std::vector<std::string> Names;

const char PROGRAM[] = "impliedDir_test";

// é in CP437 and in UTF-8; U+00A0 in UTF-8 and in CP437; ü in UTF-8.
#define CP437_E "\x82"
#define UTF8_E "\xc3\xa9"
#define UTF8_NBSP "\xc2\xa0"
#define CP437_NBSP "\xff"
#define UTF8_U "\xc3\xbc"

const uint32_t FILE_ATTRIBUTES = 0100644u << 16;
const uint32_t DIR_ATTRIBUTES = 040755u << 16;

// The two directories that libzip would not add, and ü, which it would.
const std::string E_DIR = UTF8_E;
const std::string NBSP_DIR = CP437_NBSP;
const std::string U_DIR = UTF8_U;

// What the archive's file at `path` holds.
std::string contentsOf(const std::string &path) { return "<" + path + ">"; }

RawEntry fileEntry(const std::string &path, uint16_t flags) {
    const std::string data = contentsOf(path);
    return {path, data, data.size(), FILE_ATTRIBUTES, flags};
}

// The stored directories that libzip takes the implied ones for, each
// implied directory with `children` files, ü with one, a directory "dest"
// and a file "top". Names that are UTF-8 have the flag, but \xff's
// children, which are not; "k\xc3\xa9" (with `withSubdirectory`) holds only
// an empty directory, and "k\x82/" is stored. "m\x82" and "m\xc3\xa9" are
// both implied: libzip would add either, but not both, so neither can count
// on its entry.
std::vector<RawEntry> archiveEntries(const Names &children, bool withSubdirectory) {
    std::vector<RawEntry> entries = {
        {CP437_E "/", "", 0, DIR_ATTRIBUTES},
        {UTF8_NBSP "/", "", 0, DIR_ATTRIBUTES, UTF8_NAME_FLAG},
    };
    for (const std::string &child : children) {
        entries.push_back(fileEntry(E_DIR + "/" + child, UTF8_NAME_FLAG));
        entries.push_back(fileEntry(NBSP_DIR + "/" + child, 0));
    }
    if (withSubdirectory) {
        entries.push_back({"k" CP437_E "/", "", 0, DIR_ATTRIBUTES});
        entries.push_back({"k" UTF8_E "/sub/", "", 0, DIR_ATTRIBUTES, UTF8_NAME_FLAG});
    }
    entries.push_back(fileEntry("m" CP437_E "/f", 0));
    entries.push_back(fileEntry("m" UTF8_E "/g", UTF8_NAME_FLAG));
    entries.push_back(fileEntry(U_DIR + "/f", UTF8_NAME_FLAG));
    entries.push_back({"dest/", "", 0, DIR_ATTRIBUTES});
    entries.push_back(fileEntry("top", 0));
    return entries;
}

std::set<std::string> namesOf(const std::vector<RawEntry> &entries) {
    std::set<std::string> names;
    for (const RawEntry &entry : entries) {
        names.insert(entry.name);
    }
    return names;
}

int createWith(const std::string &path, const std::string &contents) {
    struct fuse_file_info fi {};
    const int res = orvane_create(path.c_str(), S_IFREG | 0644, &fi);
    if (res != 0) {
        return res;
    }
    const int written = orvane_write(path.c_str(), contents.data(), contents.size(), 0, &fi);
    orvane_release(path.c_str(), &fi);
    return written == static_cast<int>(contents.size()) ? 0 : written;
}

// A file's contents through the mount, or "<error N>".
std::string readThrough(const std::string &path) {
    struct fuse_file_info fi {};
    const int opened = orvane_open(path.c_str(), &fi);
    if (opened != 0) {
        return "<error " + std::to_string(-opened) + ">";
    }
    char buf[256];
    const int n = orvane_read(path.c_str(), buf, sizeof(buf), 0, &fi);
    orvane_release(path.c_str(), &fi);
    return n < 0 ? "<error " + std::to_string(-n) + ">" : std::string(buf, static_cast<size_t>(n));
}

class ImpliedDirTest : public MountedArchiveTest {
protected:
    ImpliedDirTest() : MountedArchiveTest(PROGRAM) {}
    void TearDown() override { unmount(); }

    // Writes the archive and mounts it.
    void start(const std::vector<RawEntry> &entries) {
        unmount();
        writeFileBytes(archivePath(), rawArchive(entries));
        original = readFileBytes(archivePath());
        ASSERT_NO_FATAL_FAILURE(mount());
        // libzip reads the stored names as this test means them: "\x82/"
        // as "é/", and "\xff/f" as "\xc2\xa0/f".
        auto storedAs = [this](const char *name) {
            const zip_int64_t i = zip_name_locate(data->archive, name, 0);
            const char *raw =
                i >= 0 ? zip_get_name(data->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW)
                       : nullptr;
            return std::string(raw != nullptr ? raw : "<none>");
        };
        ASSERT_EQ(CP437_E "/", storedAs(UTF8_E "/"));
        ASSERT_EQ(CP437_NBSP "/f", storedAs(UTF8_NBSP "/f"));
        for (const std::string &dir : {E_DIR, NBSP_DIR}) {
            ASSERT_EQ(FileNode::TMP_DIR_INDEX, node(dir)->id()) << dir;
        }
    }
    std::string original;
};

TEST_F(ImpliedDirTest, AChangeOfItsOwnMetadataIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start(archiveEntries({"f"}, false)));
    struct Case {
        const char *what;
        std::function<int(const char *)> call;
        int result;
    };
    const struct timespec given[2] = {{1000000000, 0}, {1000000000, 0}};
    const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    const Case cases[] = {
        {"chmod", [](const char *p) { return orvane_chmod(p, 0700); }, -EEXIST},
        {"chown", [](const char *p) { return orvane_chown(p, 1000, 1000); }, -EEXIST},
        {"chown, the group only",
         [](const char *p) { return orvane_chown(p, static_cast<uid_t>(-1), 1000); }, -EEXIST},
        {"utimens", [&](const char *p) { return orvane_utimens(p, given); }, -EEXIST},
        {"utimens, now", [&](const char *p) { return orvane_utimens(p, now); }, -EEXIST},
        {"utimens, both omitted", [&](const char *p) { return orvane_utimens(p, omit); }, -EEXIST},
        {"setxattr", [](const char *p) { return orvane_setxattr(p, "user.comment", "c", 1, 0); },
         -EEXIST},
        {"setxattr, create",
         [](const char *p) { return orvane_setxattr(p, "user.comment", "c", 1, XATTR_CREATE); },
         -EEXIST},
        {"setxattr, an empty comment",
         [](const char *p) { return orvane_setxattr(p, "user.comment", "", 0, 0); }, -EEXIST},
        // Such a directory never has a comment: there is nothing to remove,
        // and the call says so as for any node without one.
        {"removexattr", [](const char *p) { return orvane_removexattr(p, "user.comment"); },
         -ENODATA},
    };
    for (const std::string &dir :
         {E_DIR, NBSP_DIR, std::string("m" CP437_E), std::string("m" UTF8_E)}) {
        const FileNode *implied = node(dir);
        const struct timespec mtime = implied->mtime();
        const struct timespec atime = implied->atime();
        const struct timespec ctime = implied->ctime();
        const std::string path = "/" + dir;
        for (const Case &c : cases) {
            EXPECT_EQ(c.result, c.call(path.c_str())) << dir << ": " << c.what;
            EXPECT_EQ(static_cast<mode_t>(040755), implied->mode()) << dir << ": " << c.what;
            EXPECT_EQ(0u, implied->uid()) << dir << ": " << c.what;
            EXPECT_EQ(0u, implied->gid()) << dir << ": " << c.what;
            EXPECT_TRUE(sameTime(mtime, implied->mtime())) << dir << ": " << c.what;
            EXPECT_TRUE(sameTime(atime, implied->atime())) << dir << ": " << c.what;
            EXPECT_TRUE(sameTime(ctime, implied->ctime())) << dir << ": " << c.what;
            EXPECT_FALSE(implied->hasComment()) << dir << ": " << c.what;
            EXPECT_FALSE(implied->isMetadataChanged()) << dir << ": " << c.what;
            EXPECT_FALSE(implied->isCommentChanged()) << dir << ": " << c.what;
        }
    }

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    EXPECT_EQ(original, readFileBytes(archivePath()));
}

// Each change in a mount of its own, each unmounted and mounted again.
TEST_F(ImpliedDirTest, WhatItsChildrenDoIsSavedWithoutAnEntryForIt) {
    struct Case {
        const char *what;
        std::string dir;
        std::function<int(const std::string &dir)> change;
        Names gone;
        // New paths (in index form) with their contents.
        std::map<std::string, std::string> added;
        // Whether the directory is to get an entry of its own.
        bool entry;
    };
    std::vector<Case> cases;
    for (const std::string &dir : {E_DIR, NBSP_DIR}) {
        cases.push_back({"a file made in it",
                         dir,
                         [](const std::string &d) { return createWith("/" + d + "/new", "new!"); },
                         {},
                         {{dir + "/new", "new!"}},
                         false});
        cases.push_back(
            {"a file removed from it",
             dir,
             [](const std::string &d) { return orvane_unlink(("/" + d + "/g").c_str()); },
             {dir + "/g"},
             {},
             false});
        cases.push_back(
            {"a file moved into it",
             dir,
             [](const std::string &d) { return orvane_rename("/top", ("/" + d + "/top").c_str()); },
             {"top"},
             {{dir + "/top", contentsOf("top")}},
             false});
        cases.push_back({"a file moved out of it, which keeps one",
                         dir,
                         [](const std::string &d) {
                             return orvane_rename(("/" + d + "/g").c_str(), "/dest/g");
                         },
                         {dir + "/g"},
                         {{"dest/g", contentsOf(dir + "/g")}},
                         false});
    }
    cases.push_back({"a file made in a directory whose name libzip takes for no other",
                     U_DIR,
                     [](const std::string &d) { return createWith("/" + d + "/new", "new!"); },
                     {},
                     {{U_DIR + "/new", "new!"}},
                     true});

    const std::vector<RawEntry> entries = archiveEntries({"f", "g"}, false);
    for (const Case &c : cases) {
        const std::string what = c.dir + ": " + c.what;
        ASSERT_NO_FATAL_FAILURE(start(entries)) << what;
        ASSERT_EQ(0, c.change(c.dir)) << what;
        const Names shown = indexPaths(*data);

        std::string printed;
        EXPECT_TRUE(unmount(&printed)) << what;
        EXPECT_EQ("", printed) << what;
        std::set<std::string> expected = namesOf(entries);
        for (const std::string &path : c.gone) {
            expected.erase(path);
        }
        for (const auto &added : c.added) {
            expected.insert(added.first);
        }
        if (c.entry) {
            expected.insert(c.dir + "/");
        }
        EXPECT_EQ(expected, entryNamesInFile(archivePath())) << what;

        ASSERT_NO_FATAL_FAILURE(mount()) << what;
        EXPECT_EQ(shown, indexPaths(*data)) << what;
        EXPECT_EQ(c.entry, node(c.dir)->present_in_zip()) << what;
        EXPECT_EQ(static_cast<mode_t>(040755), node(c.dir)->mode()) << what;
        for (const auto &added : c.added) {
            EXPECT_EQ(added.second, readThrough("/" + added.first)) << what << ": " << added.first;
        }
    }
}

TEST_F(ImpliedDirTest, TheLeavingOfItsLastChildIsRefused) {
    const std::vector<RawEntry> entries = archiveEntries({"f"}, true);
    ASSERT_NO_FATAL_FAILURE(start(entries));
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"rename out", [] { return orvane_rename("/" UTF8_E "/f", "/out"); }},
        {"rename into another directory", [] { return orvane_rename("/" UTF8_E "/f", "/dest/f"); }},
        {"rename onto a file", [] { return orvane_rename("/" UTF8_E "/f", "/top"); }},
        {"unlink", [] { return orvane_unlink("/" UTF8_E "/f"); }},
        {"rename out, the other way", [] { return orvane_rename("/" CP437_NBSP "/f", "/out"); }},
        {"unlink, the other way", [] { return orvane_unlink("/" CP437_NBSP "/f"); }},
        {"rmdir of an empty directory", [] { return orvane_rmdir("/k" UTF8_E "/sub"); }},
        {"rename of an empty directory", [] { return orvane_rename("/k" UTF8_E "/sub", "/sub"); }},
    };
    const Names before = indexPaths(*data);
    const std::set<std::string> entriesBefore = entryNames(data->archive);
    for (const Case &c : cases) {
        EXPECT_EQ(-EEXIST, c.call()) << c.what;
        EXPECT_EQ(before, indexPaths(*data)) << c.what;
        EXPECT_EQ(entriesBefore, entryNames(data->archive)) << c.what;
        for (const char *dir : {UTF8_E, CP437_NBSP, "k" UTF8_E}) {
            EXPECT_FALSE(node(dir)->isMetadataChanged()) << c.what << ": " << dir;
        }
    }
    EXPECT_EQ(contentsOf("top"), readThrough("/top"));

    // A move within the directory keeps it its child; a directory whose
    // name libzip takes for no other may be left empty, and gets its entry;
    // so does one whose stored namesake is gone, which may then change too.
    ASSERT_EQ(0, orvane_rename("/" UTF8_E "/f", "/" UTF8_E "/f2"));
    ASSERT_EQ(0, orvane_rename("/" UTF8_U "/f", "/uf"));
    ASSERT_EQ(0, orvane_rmdir("/" CP437_E));
    ASSERT_EQ(0, orvane_chmod("/" UTF8_E, 0700));
    ASSERT_EQ(0, orvane_rename("/" UTF8_E "/f2", "/ef"));
    const Names shown = indexPaths(*data);

    std::string printed;
    EXPECT_TRUE(unmount(&printed));
    EXPECT_EQ("", printed);
    std::set<std::string> expected = namesOf(entries);
    for (const char *gone : {CP437_E "/", UTF8_E "/f", UTF8_U "/f"}) {
        expected.erase(gone);
    }
    expected.insert({"uf", UTF8_U "/", "ef", UTF8_E "/"});
    EXPECT_EQ(expected, entryNamesInFile(archivePath()));
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_EQ(shown, indexPaths(*data));
    EXPECT_EQ(static_cast<mode_t>(040700), node(UTF8_E)->mode());
    EXPECT_EQ(contentsOf(UTF8_E "/f"), readThrough("/ef"));
    EXPECT_EQ(contentsOf(CP437_NBSP "/f"), readThrough("/" CP437_NBSP "/f"));
}

}  // namespace
