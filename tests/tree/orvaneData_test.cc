/*
 * Checks the path index and tree links that OrvaneData keeps over a mounted archive: lookup with
 * trailing slashes, insertion, removal, renames with and without re-linking, the assertions that
 * stop the process on a broken caller contract, and the directory the destructor closes the
 * archive from. The fixture writes a small archive of two directories and three files and mounts
 * it through mountArchive, read-only or read-write per test. Parents' change times are set to MARK
 * beforehand, so a test can tell whether an operation left them alone, or bracket the new value
 * between two clock readings.
 */
#include "tree/orvaneData.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/treeMount.h"

// At global scope so that argument-dependent lookup finds them for the
// global struct timespec.
static bool operator==(const timespec &a, const timespec &b) {
    // Exact equality of both fields, so that EXPECT_EQ can compare change times and print them
    // through the operator below.
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
static std::ostream &operator<<(std::ostream &os, const timespec &t) {
    return os << t.tv_sec << "." << t.tv_nsec;
}

namespace {

typedef std::vector<std::string> Names;

// True when a is earlier than or equal to b: {5, 900} against {6, 0} is decided by the seconds
// (true), {6, 1} against {6, 0} by the nanoseconds (false).
bool notAfter(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}
// A change time no clock reading during the test can give.
const timespec MARK = {12345, 678};

class OrvaneDataTest : public ::testing::Test {
protected:
    // d/ with f and g, e/ with k, all archive entries.
    void mount(bool readonly) {
        // The archive is written afresh on each call, so a test can remount an untouched archive
        // after dropping the previous object.
        path = tmp.file("index.zip");
        ArchiveBuilder b;
        b.dir("d/");
        b.file("d/f", "f");
        b.file("d/g", "g");
        b.dir("e/");
        b.file("e/k", "k");
        b.write(path);
        Mount m = mountArchive(path, readonly);
        ASSERT_TRUE(m.data) << m.error;
        data = std::move(m.data);
    }
    // A missing path records a failure but still returns the null, so the test goes on and reports
    // every wrong lookup.
    FileNode *node(const char *p) {
        FileNode *n = data->find(p);
        EXPECT_NE(n, nullptr) << p;
        return n;
    }

    TempDir tmp;
    std::string path;
    std::unique_ptr<OrvaneData> data;
};

TEST_F(OrvaneDataTest, FindIgnoresTrailingSlashes) {
    mount(true);
    EXPECT_EQ(data->find(""), data->root);
    EXPECT_EQ(data->find("d/"), data->find("d"));
    EXPECT_EQ(data->find("d/f/"), data->find("d/f"));
    EXPECT_EQ(pathOf(data->find("d/f")), "d/f");
    EXPECT_EQ(data->find("nope"), nullptr);
    EXPECT_EQ(data->find("d/f/x"), nullptr);
    EXPECT_EQ(data->findParent(node("d/f")), node("d"));
    EXPECT_EQ(data->findParent(node("d")), data->root);
    // Five, matching the archive's entries d/, d/f, d/g, e/ and e/k.
    EXPECT_EQ(data->numFiles(), 5u);
}

TEST_F(OrvaneDataTest, InsertNodeLinksLastAndGivesParentTheNodesChangeTime) {
    mount(false);
    struct Case {
        const char *path;
        const char *parent;
        Names children;  // the parent's, afterwards
    };
    // The cases run in order on one tree; "d/a" landing after "new" shows that children are
    // appended, not sorted.
    const Case cases[] = {
        {"d/new", "d", {"f", "g", "new"}},
        {"d/a", "d", {"f", "g", "new", "a"}},
        {"top", "", {"d", "e", "top"}},
    };
    // An archive entry starts unchanged; the insertion marks it.
    ASSERT_FALSE(node("d")->isMetadataChanged());
    size_t count = data->numFiles();
    // Gives the marks 12346.678, 12347.678 and 12348.678, so each case can see its own node's time
    // reach the parent.
    long tick = 0;
    for (const Case &c : cases) {
        FileNode *parent = node(c.parent);
        FileNode *n = FileNode::createFile(data->archive, c.path, 1000, 1000, 0100644, 0);
        ASSERT_NE(n, nullptr);
        // A distinct change time per case, which no clock reading gives.
        const timespec mark = {MARK.tv_sec + ++tick, MARK.tv_nsec};
        n->setCTime(mark);
        data->insertNode(n);
        EXPECT_EQ(data->find(c.path), n) << c.path;
        EXPECT_EQ(n->parent, parent) << c.path;
        EXPECT_EQ(childNames(parent), c.children) << c.path;
        EXPECT_EQ(parent->ctime(), mark) << c.path;
        EXPECT_TRUE(parent->isMetadataChanged()) << c.path;
        EXPECT_EQ(data->numFiles(), ++count) << c.path;
    }
}

TEST_F(OrvaneDataTest, RemoveNode) {
    struct Case {
        const char *what;
        bool readonly;
        bool created;  // a node made while mounted, or an archive entry
        int result;
    };
    const Case cases[] = {
        {"new node, read-write", false, true, 0},
        {"new node, read-only", true, true, 0},
        {"archive entry, read-write", false, false, 0},
        // libzip refuses to delete in a read-only archive; the node goes
        // all the same.
        {"archive entry, read-only", true, false, ENOENT},
    };
    for (const Case &c : cases) {
        // The old object goes first, so that its close is done before mount rewrites index.zip
        // under it.
        data.reset();
        mount(c.readonly);
        // Kept for the read-only cases, whose archive file must come out of the unmount byte for
        // byte as it went in.
        const std::string before = readFileBytes(path);
        FileNode *d = node("d");
        FileNode *victim = node("d/f");
        if (c.created) {
            victim = FileNode::createFile(data->archive, "d/new", 0, 0, 0100644, 0);
            ASSERT_NE(victim, nullptr);
            data->insertNode(victim);
        }
        Names remaining = childNames(d);
        // The victim must be one of d's children; its name is taken out, and the rest must keep
        // their order.
        remaining.erase(std::find(remaining.begin(), remaining.end(), victim->name));
        size_t count = data->numFiles();
        // Starting from MARK, a change time inside the start–end bracket can only come from the
        // removal.
        d->setCTime(MARK);

        timespec start = currentTime();
        EXPECT_EQ(data->removeNode(victim), c.result) << c.what;
        timespec end = currentTime();

        EXPECT_EQ(data->find(c.created ? "d/new" : "d/f"), nullptr) << c.what;
        EXPECT_EQ(data->numFiles(), count - 1) << c.what;
        EXPECT_EQ(childNames(d), remaining) << c.what;
        EXPECT_TRUE(notAfter(start, d->ctime()) && notAfter(d->ctime(), end))
            << c.what << ": parent's change time " << d->ctime();
        // No archive entry is touched by removing a new node, and a refused
        // deletion leaves the entry where it was.
        bool entryKept = c.created || c.result != 0;
        EXPECT_EQ(zip_name_locate(data->archive, "d/f", 0) >= 0, entryKept) << c.what;
        EXPECT_EQ(zip_name_locate(data->archive, "d/g", 0) >= 0, true) << c.what;
        // Closing the read-only object must write nothing back to the file.
        if (c.readonly) {
            data.reset();
            EXPECT_EQ(readFileBytes(path), before) << c.what;
        }
    }
}

TEST_F(OrvaneDataTest, RenameInsideOneDirectoryMovesToTheEnd) {
    mount(false);
    FileNode *d = node("d");
    FileNode *f = node("d/f");
    d->setCTime(MARK);
    bool metadataChanged = f->isMetadataChanged();
    timespec start = currentTime();
    // The trailing slash is dropped from the stored name, as the two checks below show.
    data->renameNode(f, "d/z/", true);
    EXPECT_EQ(pathOf(f), "d/z");
    EXPECT_STREQ(f->name, "z");
    EXPECT_EQ(data->find("d/z"), f);
    EXPECT_EQ(data->find("d/f"), nullptr);
    EXPECT_EQ(childNames(d), (Names{"g", "z"}));
    EXPECT_EQ(f->parent, d);
    EXPECT_EQ(d->ctime(), MARK) << "a move inside one directory leaves its change time";
    EXPECT_TRUE(notAfter(start, f->ctime()));
    // The rename stamps the node's change time but leaves its metadata flag as it found it.
    EXPECT_EQ(f->isMetadataChanged(), metadataChanged);
    EXPECT_EQ(data->numFiles(), 5u);
}

TEST_F(OrvaneDataTest, RenameBetweenDirectoriesTouchesBothParentsAlike) {
    mount(false);
    FileNode *d = node("d");
    FileNode *e = node("e");
    FileNode *f = node("d/f");
    d->setCTime(MARK);
    e->setCTime(MARK);
    timespec start = currentTime();
    data->renameNode(f, "e/f", true);
    timespec end = currentTime();
    EXPECT_EQ(childNames(d), Names{"g"});
    EXPECT_EQ(childNames(e), (Names{"k", "f"}));
    EXPECT_EQ(f->parent, e);
    EXPECT_EQ(data->find("e/f"), f);
    // Both parents get one and the same reading, taken between start and end.
    EXPECT_EQ(d->ctime(), e->ctime());
    EXPECT_TRUE(notAfter(start, d->ctime()) && notAfter(d->ctime(), end)) << d->ctime();
}

TEST_F(OrvaneDataTest, RenameWithoutReparentKeepsEveryLink) {
    // A directory move: the directory itself is re-linked, its descendants
    // only take new names.
    mount(false);
    FileNode *root = data->root;
    FileNode *d = node("d");
    FileNode *f = node("d/f");
    FileNode *g = node("d/g");
    root->setCTime(MARK);
    data->renameNode(d, "x", true);
    // Without re-linking, f and g only take new names; their parent stays d, which is already
    // named x.
    data->renameNode(f, "x/f", false);
    data->renameNode(g, "x/g", false);
    EXPECT_EQ(indexPaths(*data), (Names{"", "e", "e/k", "x", "x/f", "x/g"}));
    EXPECT_EQ(childNames(root), (Names{"e", "x"}));
    // The move of d stayed inside the root, so the root keeps its change time.
    EXPECT_EQ(root->ctime(), MARK);
    EXPECT_EQ(childNames(d), (Names{"f", "g"}));
    EXPECT_EQ(f->parent, d);
    EXPECT_EQ(g->parent, d);
    EXPECT_EQ(data->find("x/g"), g);
}

TEST_F(OrvaneDataTest, BrokenCallerContractsStopTheProcess) {
    mount(false);
    FileNode *f = node("d/f");
    // Each statement runs in a child process that must die with the quoted assertion text, so the
    // tree in this process stays as it was.
    EXPECT_DEATH(data->renameNode(f, "d/g", true), "holder == files.end\\(\\)");
    EXPECT_DEATH(data->renameNode(data->root, "r", false), "parent1 != NULL");
    EXPECT_DEATH(data->removeNode(data->root), "node->parent != NULL");
    // "d/g/" names the existing file once the trailing slash is dropped.
    EXPECT_DEATH(
        {
            FileNode *dup = FileNode::createFile(data->archive, "d/g/", 0, 0, 0100644, 0);
            data->insertNode(dup);
        },
        "files.find\\(node->full_name.c_str\\(\\)\\) == files.end\\(\\)");
    EXPECT_DEATH(
        {
            FileNode *orphan = FileNode::createFile(data->archive, "no/such", 0, 0, 0100644, 0);
            data->insertNode(orphan);
        },
        "parent != NULL");
    // The contracts held by the survivors: nothing changed here.
    EXPECT_EQ(data->find("d/f"), f);
}

// ---- destructor --------------------------------------------------------------

// Restores the process's working directory and TMP, whatever the test does.
class ProcessStateGuard {
public:
    ProcessStateGuard() {
        char buf[PATH_MAX];
        // With no readable working directory the destructor restores "/", so a later test still
        // has one.
        cwd_ = getcwd(buf, sizeof buf) != NULL ? buf : "/";
        const char *tmp = getenv("TMP");
        // Kept apart from the value, so that an unset TMP is unset again rather than set to empty.
        hadTmp_ = tmp != NULL;
        tmp_ = hadTmp_ ? tmp : "";
    }
    ~ProcessStateGuard() {
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        if (hadTmp_) {
            setenv("TMP", tmp_.c_str(), 1);
        } else {
            unsetenv("TMP");
        }
    }

private:
    std::string cwd_;
    bool hadTmp_;
    std::string tmp_;
};

std::string currentDir() {
    char buf[PATH_MAX];
    // An empty result never equals an expected directory, so a failed getcwd fails the comparison.
    return getcwd(buf, sizeof buf) != NULL ? buf : "";
}

std::string realDir(const std::string &p) {
    char buf[PATH_MAX];
    // getcwd reports the resolved path, so expected paths are resolved too; on failure p is
    // returned as it is.
    return realpath(p.c_str(), buf) != NULL ? buf : p;
}

TEST(OrvaneDataDestructorTest, ClosesFromTheMountDirectoryOrItsFallbacks) {
    enum Where { MOUNT_DIR, TMP_DIR, SLASH_TMP };
    struct Case {
        const char *what;
        bool cwdExists;
        const char *tmp;  // "set", "missing" or null (unset)
        Where expected;
    };
    // Each case removes one more fallback: the working directory, then TMP, then whether TMP can
    // be entered.
    const Case cases[] = {
        {"working directory", true, "set", MOUNT_DIR},
        {"TMP when the working directory is gone", false, "set", TMP_DIR},
        {"/tmp when TMP is unset", false, nullptr, SLASH_TMP},
        {"/tmp when TMP cannot be entered", false, "missing", SLASH_TMP},
    };
    for (const Case &c : cases) {
        ProcessStateGuard guard;
        TempDir work;
        const std::string mountDir = realDir(work.path()) + "/mount";
        const std::string tmpDir = realDir(work.path()) + "/tmpdir";
        ASSERT_EQ(mkdir(mountDir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(tmpDir.c_str(), 0700), 0);
        if (c.tmp == nullptr) {
            unsetenv("TMP");
        } else {
            // "missing" points TMP at a directory that was never made.
            std::string t = std::string(c.tmp) == "set" ? tmpDir : work.path() + "/missing";
            setenv("TMP", t.c_str(), 1);
        }

        // A relative archive path: libzip writes it against the directory
        // that the destructor enters. Nothing is written into /tmp itself.
        ASSERT_EQ(chdir(mountDir.c_str()), 0);
        int err = 0;
        struct zip *za = zip_open("a.zip", ZIP_CREATE, &err);
        ASSERT_NE(za, nullptr) << err;
        // Only the cases that expect a file add an entry; in the /tmp cases the archive stays
        // empty.
        if (c.expected != SLASH_TMP) {
            ASSERT_GE(zip_dir_add(za, "made/", 0), 0);
        }
        // Leaving mountDir means the working directory afterwards shows where the destructor went.
        ASSERT_EQ(chdir(work.path().c_str()), 0);

        std::string cwd = c.cwdExists ? mountDir : work.path() + "/gone";
        // Built and deleted at once: the destructor alone picks the directory and closes the
        // archive there.
        delete new OrvaneData("a.zip", za, cwd.c_str(), false);

        const std::string expected = c.expected == MOUNT_DIR ? mountDir
                                     : c.expected == TMP_DIR ? tmpDir
                                                             : realDir("/tmp");
        EXPECT_EQ(currentDir(), expected) << c.what;
        // The archive turning up under the expected directory shows that libzip resolved "a.zip"
        // against it.
        if (c.expected != SLASH_TMP) {
            struct stat st;
            EXPECT_EQ(stat((expected + "/a.zip").c_str(), &st), 0) << c.what;
        }
    }
}

TEST(OrvaneDataDestructorTest, FailedCloseReleasesTheHandle) {
    // libzip writes a temporary file beside the archive; with the directory
    // gone the close fails. The handle must still be freed (the sanitizer
    // build's leak check sees it) and nothing may be written.
    ProcessStateGuard guard;
    TempDir work;
    const std::string dir = work.path() + "/vanishing";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string archive = dir + "/a.zip";
    int err = 0;
    struct zip *za = zip_open(archive.c_str(), ZIP_CREATE, &err);
    ASSERT_NE(za, nullptr) << err;
    ASSERT_GE(zip_dir_add(za, "made/", 0), 0);
    // The archive is only in memory so far, so the directory is empty and rmdir succeeds.
    ASSERT_EQ(rmdir(dir.c_str()), 0);

    delete new OrvaneData(archive.c_str(), za, work.path().c_str(), false);
    struct stat st;
    EXPECT_NE(stat(archive.c_str(), &st), 0);
    // The destructor entered the directory it was given, even though the close failed.
    EXPECT_EQ(currentDir(), realDir(work.path()));
}

}  // namespace
