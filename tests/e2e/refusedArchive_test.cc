// Archives the mount refuses: orvane-mount exits 1 after exactly one line on
// standard error, mounts nothing, and leaves the file as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"

namespace {

constexpr zip_uint32_t HARDLINK_MARK = 0x800;

struct RefusalCase {
    std::string label;
    // Writes the file to refuse at the given path (or leaves it missing).
    std::function<void(const std::string &)> make;
    std::vector<std::string> options;
    // The line after the program name, without its '\n'.
    std::string message;
};

std::ostream &operator<<(std::ostream &os, const RefusalCase &c) {
    os << c.label;
    for (const std::string &o : c.options) {
        os << " " << o;
    }
    return os;
}

std::function<void(const std::string &)> archiveOf(std::function<void(ArchiveBuilder &)> fill) {
    return [fill](const std::string &path) {
        ArchiveBuilder b;
        fill(b);
        b.write(path);
    };
}

const char ARCHIVE[] = "refused.zip";

TEST_F(MountTest, RefusedArchivesExitWithOneLineAndLeaveTheFile) {
    const auto duplicate = archiveOf([](ArchiveBuilder &b) {
        b.file("a", "file");
        b.dir("a/");
    });
    const auto fileAsParent = archiveOf([](ArchiveBuilder &b) {
        b.file("a", "file");
        b.file("a/b", "below a file");
    });
    const auto absolute = archiveOf([](ArchiveBuilder &b) { b.file("/etc/x", "x"); });
    const auto parentRelative = archiveOf([](ArchiveBuilder &b) { b.file("../x", "x"); });
    const auto twoSlashes = archiveOf([](ArchiveBuilder &b) { b.file("a//b", "x"); });
    const auto dotDot = archiveOf([](ArchiveBuilder &b) { b.file("a/../b", "x"); });
    const auto hardLink = archiveOf([](ArchiveBuilder &b) {
        b.file("target", "data").unixMode(0100644);
        b.file("link")
            .attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | HARDLINK_MARK)
            .extra(0x000d, le32(0) + le32(0) + le16(0) + le16(0) + "target", ZIP_FL_CENTRAL);
    });
    const auto notAnArchive = [](const std::string &path) {
        writeFileBytes(path, "This is plain text, not a ZIP archive.\n");
    };
    const auto missing = [](const std::string &) {};

    const std::string cannotOpen = std::string("cannot open ZIP archive ") + ARCHIVE + ": ";
    const RefusalCase cases[] = {
        {"duplicate", duplicate, {"-r"}, "unable to open ZIP file: duplicate file names"},
        {"duplicate", duplicate, {}, "unable to open ZIP file: duplicate file names"},
        {"file as parent", fileAsParent, {"-r"}, "unable to open ZIP file: bad archive structure"},
        {"absolute",
         absolute,
         {},
         "unable to open ZIP file: absolute paths are not supported in read-write mode"},
        {"parent-relative",
         parentRelative,
         {},
         "unable to open ZIP file: paths relative to parent directory are not supported "
         "in read-write mode"},
        {"two slashes",
         twoSlashes,
         {"-r"},
         "unable to open ZIP file: bad file name (two slashes): a//b"},
        {"dot-dot component", dotDot, {"-r"}, "unable to open ZIP file: bad file name: a/../b"},
        {"hard link",
         hardLink,
         {},
         "unable to open ZIP file: hard links are supported only in read-only mode"},
        {"not an archive", notAnArchive, {"-r"}, cannotOpen},
        {"not an archive", notAnArchive, {}, cannotOpen},
        {"missing", missing, {"-r"}, cannotOpen},
    };
    for (const RefusalCase &c : cases) {
        const std::string path = dir.file(ARCHIVE);
        unlink(path.c_str());
        c.make(path);
        struct stat before;
        const bool existed = stat(path.c_str(), &before) == 0;
        const std::string bytesBefore = existed ? readFileBytes(path) : "";

        std::vector<std::string> args{"-f"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Relative, as a user would type it: the message shows it so.
        args.push_back(ARCHIVE);
        args.push_back(dir.file("mnt"));
        const ProcessResult r = runProgram(hostProgram(), args, dir.path());

        EXPECT_EQ(1, r.exitStatus) << c << "\nstderr: " << r.err;
        EXPECT_EQ(1u, lineCount(r.err)) << c << "\nstderr: " << r.err;
        const std::string prefix = std::string(hostProgram()) + ": " + c.message;
        EXPECT_EQ(0u, r.err.find(prefix)) << c << "\nstderr: " << r.err;
        if (c.message != cannotOpen) {
            EXPECT_EQ(prefix + "\n", r.err) << c;
        }
        EXPECT_EQ("", r.out) << c;
        EXPECT_FALSE(findMount(dir.file("mnt"))) << c;

        struct stat after;
        if (existed) {
            ASSERT_EQ(0, stat(path.c_str(), &after)) << c;
            EXPECT_TRUE(bytesBefore == readFileBytes(path)) << c << ": file changed";
            EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec) << c;
            EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << c;
        } else {
            EXPECT_NE(0, stat(path.c_str(), &after)) << c << ": file created";
        }
    }
}

// A read-write mount of a path that holds no file yet shows an empty root
// and, with nothing changed, leaves no file behind.
TEST_F(MountTest, ReadWriteMountOfMissingArchiveIsEmpty) {
    ASSERT_TRUE(mount.start("new.zip", {}));
    EXPECT_EQ((std::vector<std::string>{".", ".."}), listDirectory(mount.mountPoint()));
    struct stat root;
    ASSERT_EQ(0, stat(mount.mountPoint().c_str(), &root));
    EXPECT_EQ(040755u, root.st_mode);
    EXPECT_EQ(2u, root.st_nlink);
    EXPECT_TRUE(mount.unmount());
    struct stat st;
    EXPECT_NE(0, stat(dir.file("new.zip").c_str(), &st));
}

}  // namespace
