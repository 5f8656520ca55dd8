// New paths that the archive could not give back, called directly: a last
// component longer than a listing shows, and a path that the next mount
// would refuse as an entry name (the whole path, or, for a moved directory,
// a descendant's). create, mknod, mkdir, symlink and rename refuse them
// with -ENAMETOOLONG and change neither the tree nor the archive; the
// longest accepted names are made, saved and mounted again.
#include "fsops/orvane.h"

#include <limits.h>
#include <sys/stat.h>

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

// The longest name a listing shows.
constexpr size_t LONGEST_NAME = 255;

std::string repeated(char c, size_t n) { return std::string(n, c); }

// A directory path (no trailing '/') of 3999 bytes: fifteen components of
// 250 bytes and one of 234, so that a child of 95 bytes ends exactly one
// byte below PATH_MAX and one of 96 reaches it.
std::string deepDir() {
    std::string path;
    for (int i = 0; i < 15; ++i) {
        path += repeated('x', 250) + "/";
    }
    return path + repeated('z', 234);
}
const std::string DEEP = deepDir();
// The longest name a child of DEEP can have.
const size_t ROOM = PATH_MAX - 1 - DEEP.size() - 1;

// A top-level file that the archive already holds under a name longer than
// a listing shows.
const std::string LONG_EXISTING = repeated('L', LONGEST_NAME + 1);
// Below "src/": a name that fits in DEEP + "/s" only as long as the source
// does, not with it.
const std::string SRC_CHILD = repeated('y', 100);

Names indexPaths(const OrvaneData &data) {
    Names paths;
    for (const auto &entry : data.files) {
        paths.push_back(entry.first);
    }
    return paths;
}

int collectName(void *buf, const char *name, const struct stat *, off_t) {
    static_cast<Names *>(buf)->push_back(name);
    return 0;
}

// What readdir lists in a directory, "." and ".." left out.
Names listing(const std::string &dir) {
    Names names;
    EXPECT_EQ(0, orvane_readdir(dir.c_str(), &names, collectName, 0, nullptr)) << dir;
    Names children;
    for (const std::string &name : names) {
        if (name != "." && name != "..") {
            children.push_back(name);
        }
    }
    return children;
}

bool lists(const std::string &dir, const std::string &name) {
    for (const std::string &child : listing(dir)) {
        if (child == name) {
            return true;
        }
    }
    return false;
}

int createFile(const std::string &path) {
    struct fuse_file_info fi {};
    const int res = orvane_create(path.c_str(), S_IFREG | 0644, &fi);
    if (res == 0) {
        orvane_release(path.c_str(), &fi);
    }
    return res;
}

int makeFifo(const std::string &path) { return orvane_mknod(path.c_str(), S_IFIFO | 0640, 0); }

int makeDir(const std::string &path) { return orvane_mkdir(path.c_str(), 0750); }

int makeLink(const std::string &path) { return orvane_symlink("top", path.c_str()); }

// Writes the archive and returns the names of its entries.
std::set<std::string> writeArchive(const std::string &path) {
    ArchiveBuilder b;
    b.dir("d/").unixMode(040755);
    b.file("d/f", "f").unixMode(0100644);
    b.file("top", "top!").unixMode(0100644);
    b.dir("src/").unixMode(040755);
    b.file("src/" + SRC_CHILD, "child").unixMode(0100644);
    b.file(LONG_EXISTING, "long").unixMode(0100644);
    b.dir(DEEP + "/").unixMode(040755);
    b.dir(DEEP + "/s/").unixMode(040755);
    b.write(path);
    std::set<std::string> names;
    for (const ArchiveBuilder::Entry &e : b.entries()) {
        names.insert(e.name);
    }
    return names;
}

class NewPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        archiveEntries = writeArchive(archivePath());
        ASSERT_NO_FATAL_FAILURE(mount());
    }
    void TearDown() override { unmount(); }

    void mount() {
        data = initOrvane("newPaths_test", archivePath().c_str(), false, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data, 1000, 100));
    }
    // Saves every change into the archive file, as the end of a mount does.
    void unmount() {
        context.reset();
        if (data != nullptr) {
            orvane_destroy(data);
            data = nullptr;
        }
    }
    std::string archivePath() const { return tmp.file("a.zip"); }
    FileNode *node(const std::string &path) const { return data->find(path.c_str()); }

    TempDir tmp;
    std::set<std::string> archiveEntries;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(NewPathsTest, RefusedNamesChangeNothing) {
    ASSERT_EQ(static_cast<size_t>(PATH_MAX) - 1, DEEP.size() + 1 + ROOM);
    struct Case {
        std::string what;
        std::function<int()> call;
        int result;
    };
    struct Maker {
        const char *what;
        std::function<int(const std::string &)> make;
        char letter;  // so that no two makers name the same path
    };
    const Maker makers[] = {
        {"create", createFile, 'c'},
        {"mknod", makeFifo, 'm'},
        {"mkdir", makeDir, 'k'},
        {"symlink", makeLink, 's'},
        {"rename file", [](const std::string &to) { return orvane_rename("/top", to.c_str()); },
         'r'},
        {"rename dir", [](const std::string &to) { return orvane_rename("/d", to.c_str()); }, 'q'},
    };
    std::vector<Case> cases;
    for (const Maker &m : makers) {
        const std::string paths[] = {
            "/" + repeated(m.letter, LONGEST_NAME + 1),
            "/src/" + repeated(m.letter, 1024),
            // Every component short enough, the whole path not.
            "/" + DEEP + "/" + repeated(m.letter, ROOM + 1),
        };
        for (const std::string &path : paths) {
            cases.push_back({std::string(m.what) + ", " + std::to_string(path.size()) + " bytes",
                             [m, path] { return m.make(path); }, -ENAMETOOLONG});
        }
    }
    const std::string existing = "/" + LONG_EXISTING;
    const std::vector<Case> others = {
        // The directory itself would fit, its child not; the empty
        // directory in the way stays.
        {"rename dir, a descendant past the limit",
         [&] { return orvane_rename("/src", ("/" + DEEP + "/s").c_str()); }, -ENAMETOOLONG},
        // The file in the way has the name already; it stays all the same.
        {"rename onto a long name", [&] { return orvane_rename("/top", existing.c_str()); },
         -ENAMETOOLONG},
        // A node at the path still answers first.
        {"create over a long name", [&] { return createFile(existing); }, -EEXIST},
        {"mknod over a long name", [&] { return makeFifo(existing); }, -EEXIST},
        {"symlink over a long name", [&] { return makeLink(existing); }, -EEXIST},
    };
    cases.insert(cases.end(), others.begin(), others.end());

    const Names before = indexPaths(*data);
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        // Compared whole: the paths are too long to be worth printing.
        EXPECT_TRUE(before == indexPaths(*data)) << c.what;
        EXPECT_TRUE(archiveEntries == entryNames(data->archive)) << c.what;
        EXPECT_EQ(static_cast<zip_int64_t>(archiveEntries.size()),
                  zip_get_num_entries(data->archive, 0))
            << c.what;
    }
    // No parent was given a child, so none was marked changed (the root
    // always is).
    for (const std::string &dir : {std::string("d"), std::string("src"), DEEP, DEEP + "/s"}) {
        EXPECT_FALSE(node(dir)->isMetadataChanged()) << dir;
    }
    EXPECT_EQ(Names({SRC_CHILD}), listing("/src"));

    unmount();
    EXPECT_TRUE(archiveEntries == entryNamesInFile(archivePath()));
    ASSERT_NO_FATAL_FAILURE(mount());
    EXPECT_TRUE(before == indexPaths(*data));
}

TEST_F(NewPathsTest, TheLongestNamesAreMadeAndComeBack) {
    struct Case {
        std::string what;
        std::function<int(const std::string &)> make;
        std::string path;  // without the leading '/'
        mode_t type;
    };
    const std::string longest = repeated('a', LONGEST_NAME);
    const std::vector<Case> cases = {
        {"create", createFile, longest, S_IFREG},
        {"mknod", makeFifo, "src/" + longest, S_IFIFO},
        {"mkdir", makeDir, repeated('k', LONGEST_NAME), S_IFDIR},
        {"symlink", makeLink, repeated('s', LONGEST_NAME), S_IFLNK},
        {"rename", [](const std::string &to) { return orvane_rename("/top", to.c_str()); },
         repeated('r', LONGEST_NAME), S_IFREG},
        // One byte below PATH_MAX, the longest path there is.
        {"create at the limit", createFile, DEEP + "/" + repeated('c', ROOM), S_IFREG},
        {"mkdir at the limit", makeDir, DEEP + "/" + repeated('k', ROOM), S_IFDIR},
        // d/f then ends exactly at the limit.
        {"rename dir, a descendant at the limit",
         [](const std::string &to) { return orvane_rename("/d", to.c_str()); },
         DEEP + "/" + repeated('m', ROOM - 2), S_IFDIR},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, c.make("/" + c.path)) << c.what;
        const FileNode *made = node(c.path);
        ASSERT_NE(nullptr, made) << c.what;
        EXPECT_EQ(c.type, made->mode() & S_IFMT) << c.what;
        EXPECT_TRUE(lists("/" + made->getParentName(), made->name)) << c.what;
    }
    const std::string movedChild = DEEP + "/" + repeated('m', ROOM - 2) + "/f";
    ASSERT_EQ(static_cast<size_t>(PATH_MAX) - 1, movedChild.size());
    ASSERT_NE(nullptr, node(movedChild));

    unmount();
    // The next mount takes the archive and finds each at its path.
    ASSERT_NO_FATAL_FAILURE(mount());
    for (const Case &c : cases) {
        const FileNode *back = node(c.path);
        ASSERT_NE(nullptr, back) << c.what;
        EXPECT_EQ(c.type, back->mode() & S_IFMT) << c.what;
        EXPECT_TRUE(lists("/" + back->getParentName(), back->name)) << c.what;
    }
    EXPECT_NE(nullptr, node(movedChild));
    EXPECT_EQ(nullptr, node("top"));
    EXPECT_EQ(nullptr, node("d"));
}

}  // namespace
