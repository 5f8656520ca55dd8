// Moving, removing and making nodes and changing their metadata through a
// live read-write mount, with the system calls and the tools (mv, rm,
// rmdir, mkdir -p, chmod, chown, touch) that users reach it with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/mountFixture.h"
#include "tests/e2e/treeCompare.h"
#include "tests/support/archiveBuilder.h"

namespace {

typedef std::vector<std::string> Names;

// The names in a directory in readdir order, without "." and "..".
Names entriesOf(const std::string &path) {
    Names names;
    for (const std::string &name : listDirectory(path)) {
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

struct stat lstatOf(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << strerror(errno);
    return st;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a command in the work directory and expects exit status 0.
void runOk(const std::string &program, const std::vector<std::string> &args,
           const std::string &workDir) {
    const ProcessResult r = runProgram(program, args, workDir);
    EXPECT_EQ(0, r.exitStatus) << program << ": " << r.err;
}

class NamespaceMountTest : public MountTest {
protected:
    // d/ with nested sub/ and files, an empty directory and two files.
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        b.file("d/f", "12345").unixMode(0100644);
        b.dir("d/sub/").unixMode(040750);
        b.file("d/sub/g", "gg").unixMode(0100600);
        b.file("d/sub/deep/h", "hhh").unixMode(0100644);
        b.dir("e/").unixMode(040755);
        b.dir("empty/").unixMode(040755);
        b.file("other", "other!").unixMode(0100644);
        b.file("top", "top!").unixMode(0100644).mtime(1300000000);
        b.write(dir.file("a.zip"));
        ASSERT_TRUE(mount.start("a.zip", {}));
    }
};

TEST_F(NamespaceMountTest, MovesWithinAndAcrossDirectories) {
    const std::string m = mount.mountPoint();
    // Within a directory, with rename(2).
    ASSERT_EQ(0, rename((m + "/d/f").c_str(), (m + "/d/f2").c_str())) << strerror(errno);
    EXPECT_EQ(Names({"sub", "f2"}), entriesOf(m + "/d"));
    // Across directories, with mv.
    runOk("mv", {"mnt/d/f2", "mnt/e/f3"}, dir.path());
    EXPECT_EQ(Names({"sub"}), entriesOf(m + "/d"));
    EXPECT_EQ(Names({"f3"}), entriesOf(m + "/e"));
    EXPECT_EQ("12345", readFileBytes(m + "/e/f3"));
    EXPECT_FALSE(exists(m + "/d/f"));
    EXPECT_FALSE(exists(m + "/d/f2"));

    // A nested tree, its files still readable below the new path.
    runOk("mv", {"mnt/d/sub", "mnt/e/moved"}, dir.path());
    EXPECT_EQ(Names({"f3", "moved"}), entriesOf(m + "/e"));
    EXPECT_EQ(Names({"deep", "g"}), entriesOf(m + "/e/moved"));
    EXPECT_EQ("gg", readFileBytes(m + "/e/moved/g"));
    EXPECT_EQ("hhh", readFileBytes(m + "/e/moved/deep/h"));
    EXPECT_EQ(040750u, lstatOf(m + "/e/moved").st_mode);
    EXPECT_FALSE(exists(m + "/d/sub"));
    // And back to the top, while a file below is open: the handle follows.
    const int fd = open((m + "/e/moved/deep/h").c_str(), O_RDWR);
    ASSERT_LE(0, fd) << strerror(errno);
    runOk("mv", {"mnt/e", "mnt/e-top"}, dir.path());
    EXPECT_EQ(1, pwrite(fd, "H", 1, 0)) << strerror(errno);
    EXPECT_EQ(0, close(fd));
    EXPECT_EQ("Hhh", readFileBytes(m + "/e-top/moved/deep/h"));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(NamespaceMountTest, MovesOntoAFileAndAnEmptyDirectory) {
    const std::string m = mount.mountPoint();
    const ino_t topIno = lstatOf(m + "/top").st_ino;
    runOk("mv", {"-f", "mnt/top", "mnt/other"}, dir.path());
    EXPECT_EQ("top!", readFileBytes(m + "/other"));
    EXPECT_EQ(topIno, lstatOf(m + "/other").st_ino);
    EXPECT_FALSE(exists(m + "/top"));

    // rename(2) replaces an empty directory by a directory.
    ASSERT_EQ(0, rename((m + "/d/sub").c_str(), (m + "/empty").c_str())) << strerror(errno);
    EXPECT_EQ("gg", readFileBytes(m + "/empty/g"));
    EXPECT_EQ(Names({"f"}), entriesOf(m + "/d"));

    // Onto a directory with children: refused, nothing moves.
    EXPECT_NE(0, rename((m + "/d").c_str(), (m + "/empty").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ("12345", readFileBytes(m + "/d/f"));
    EXPECT_EQ("gg", readFileBytes(m + "/empty/g"));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(NamespaceMountTest, RemovesAndMakes) {
    const std::string m = mount.mountPoint();
    EXPECT_NE(0, rmdir((m + "/d").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_NE(0, unlink((m + "/d").c_str()));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_NE(0, rmdir((m + "/top").c_str()));
    EXPECT_EQ(ENOTDIR, errno);
    const ProcessResult r = runProgram("rmdir", {"mnt/d"}, dir.path());
    EXPECT_NE(0, r.exitStatus);
    EXPECT_NE(std::string::npos, r.err.find("not empty")) << r.err;

    runOk("rm", {"mnt/top", "mnt/d/f"}, dir.path());
    EXPECT_FALSE(exists(m + "/top"));
    EXPECT_EQ(Names({"sub"}), entriesOf(m + "/d"));
    runOk("rmdir", {"mnt/empty"}, dir.path());
    runOk("rm", {"-r", "mnt/d"}, dir.path());
    EXPECT_EQ(Names({"e", "other"}), entriesOf(m));

    // mkdir -p, through directories that already exist and new ones; a
    // removed directory's name can be used again.
    runOk("mkdir", {"-p", "mnt/e/x/y/z", "mnt/d/sub"}, dir.path());
    EXPECT_EQ(Names({"x"}), entriesOf(m + "/e"));
    EXPECT_EQ(Names({"z"}), entriesOf(m + "/e/x/y"));
    EXPECT_EQ(Names({"sub"}), entriesOf(m + "/d"));
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(0, mkdir((m + "/e/x/mode").c_str(), 01751)) << strerror(errno);
    const struct stat made = lstatOf(m + "/e/x/mode");
    // The kernel applies the umask; the rest comes as asked.
    EXPECT_EQ(041751u & ~mask, made.st_mode);
    EXPECT_EQ(getuid(), made.st_uid);
    EXPECT_EQ(getgid(), made.st_gid);
    EXPECT_NE(0, mkdir((m + "/e/x").c_str(), 0755));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_TRUE(mount.unmount());
}

TEST_F(NamespaceMountTest, ModesOwnersAndTimes) {
    const std::string m = mount.mountPoint();
    ASSERT_EQ(0, chmod((m + "/d").c_str(), 02750)) << strerror(errno);
    EXPECT_EQ(042750u, lstatOf(m + "/d").st_mode);
    runOk("chmod", {"u+s,o+w", "mnt/top"}, dir.path());
    EXPECT_EQ(0104646u, lstatOf(m + "/top").st_mode);
    const time_t beforeChmod = time(nullptr);
    runOk("chmod", {"0", "mnt/d/f"}, dir.path());
    EXPECT_EQ(0100000u, lstatOf(m + "/d/f").st_mode);
    EXPECT_GE(lstatOf(m + "/d/f").st_ctime, beforeChmod);

    runOk("chown", {"70000:80000", "mnt/top"}, dir.path());
    EXPECT_EQ(70000u, lstatOf(m + "/top").st_uid);
    EXPECT_EQ(80000u, lstatOf(m + "/top").st_gid);
    runOk("chown", {":123", "mnt/d"}, dir.path());
    EXPECT_EQ(0u, lstatOf(m + "/d").st_uid);
    EXPECT_EQ(123u, lstatOf(m + "/d").st_gid);

    // These entries have no NTFS field, and the mount no -t: their times are
    // saved in the 32-bit fields, whole seconds from 1970 on, and shown so.
    runOk("touch", {"-d", "2001-02-03 04:05:06.123456789 UTC", "mnt/d/sub/g"}, dir.path());
    struct stat st = lstatOf(m + "/d/sub/g");
    EXPECT_EQ(981173106, st.st_mtim.tv_sec);
    EXPECT_EQ(0, st.st_mtim.tv_nsec);
    EXPECT_EQ(981173106, st.st_atim.tv_sec);
    EXPECT_EQ(0, st.st_atim.tv_nsec);

    // Only the access time: the modification time stays. A time before 1970
    // becomes the first one that the fields hold.
    const struct timespec accessOnly[2] = {{-86400, 5}, {0, UTIME_OMIT}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, (m + "/top").c_str(), accessOnly, 0)) << strerror(errno);
    st = lstatOf(m + "/top");
    EXPECT_EQ(0, st.st_atim.tv_sec);
    EXPECT_EQ(0, st.st_atim.tv_nsec);
    EXPECT_EQ(1300000000, st.st_mtim.tv_sec);
    // After 2038.
    runOk("touch", {"-m", "-d", "2100-01-01 00:00:00 UTC", "mnt/other"}, dir.path());
    EXPECT_EQ(4102444800, lstatOf(m + "/other").st_mtime);
    EXPECT_TRUE(mount.unmount());
}

// A tree for zip -r -y: nested directories, files, a symbolic link, owners
// and modes; times in whole seconds, the precision the archive's own time
// fields keep.
void makeZipSource(const std::string &root) {
    struct Node {
        const char *path;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    };
    const Node nodes[] = {
        {"a", S_IFDIR | 0755, 0, 0},
        {"a/nested", S_IFDIR | 0750, 1234, 5678},
        {"a/nested/inner", S_IFDIR | 0700, 0, 0},
        {"b", S_IFDIR | 0755, 0, 0},
        {"c", S_IFDIR | 0755, 0, 0},
        {"emptyTarget", S_IFDIR | 0755, 0, 0},
        {"z", S_IFDIR | 0711, 0, 0},
        {"a/f1", S_IFREG | 0644, 0, 0},
        {"a/f2", S_IFREG | 0640, 1000, 1000},
        {"a/nested/n1", S_IFREG | 0644, 1234, 5678},
        {"a/nested/inner/i1", S_IFREG | 0600, 0, 0},
        {"b/keep", S_IFREG | 0644, 0, 0},
        {"x", S_IFREG | 0644, 0, 0},
        {"y", S_IFREG | 0600, 0, 0},
        {"gone", S_IFREG | 0644, 0, 0},
        {"c/chmodme", S_IFREG | 0644, 0, 0},
        {"c/chownme", S_IFREG | 0644, 0, 0},
        {"c/touchme", S_IFREG | 0644, 0, 0},
        {"c/replaceme", S_IFREG | 0644, 0, 0},
        {"z/zf", S_IFREG | 0644, 0, 0},
        {"a/link", S_IFLNK | 0777, 0, 0},
    };
    time_t t = 1200000000;
    std::vector<std::string> dirs;
    for (const Node &n : nodes) {
        const std::string path = root + "/" + n.path;
        if (S_ISDIR(n.mode)) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << n.path;
            dirs.insert(dirs.begin(), path);
        } else if (S_ISLNK(n.mode)) {
            ASSERT_EQ(0, symlink("f1", path.c_str())) << n.path;
        } else {
            writeFileBytes(path, pseudoRandomBytes(100 + 5000 * (t % 3), t % 1000));
        }
        ASSERT_EQ(0, lchown(path.c_str(), n.uid, n.gid)) << n.path;
        if (!S_ISLNK(n.mode)) {
            ASSERT_EQ(0, chmod(path.c_str(), n.mode & 07777)) << n.path;
        }
        if (!S_ISDIR(n.mode)) {
            t += 3607;
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
        }
    }
    for (const std::string &path : dirs) {
        t += 3607;
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
    }
}

// The same commands, run on the mount and on a plain directory; each must
// succeed on both, or fail on both when its program is marked with a
// leading "!".
void runOnBoth(const std::vector<std::vector<std::string>> &commands, const std::string &workDir) {
    for (std::vector<std::string> command : commands) {
        const bool mustFail = command[0][0] == '!';
        if (mustFail) {
            command[0].erase(0, 1);
        }
        int status[2];
        std::string err[2];
        const char *trees[2] = {"mnt", "plain"};
        for (int i = 0; i < 2; ++i) {
            std::vector<std::string> args;
            for (size_t k = 1; k < command.size(); ++k) {
                std::string arg = command[k];
                const size_t at = arg.find("@/");
                if (at != std::string::npos) {
                    arg.replace(at, 1, trees[i]);
                }
                args.push_back(arg);
            }
            const ProcessResult r = runProgram(command[0], args, workDir);
            status[i] = r.exitStatus;
            err[i] = r.err;
        }
        std::string line;
        for (const std::string &word : command) {
            line += word + " ";
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(mustFail, status[i] != 0)
                << trees[i] << ": " << line << "exit status " << status[i] << ": " << err[i];
        }
    }
}

}  // namespace

// An archive made by Info-ZIP zip is changed through a mount; unzip of the
// written archive and a read-only mount of it both show what the same
// commands made of a plain directory.
TEST_F(MountTest, ChangesReachTheArchive) {
    if (geteuid() != 0) {
        ORVANE_REQUIREMENT_MISSING("making the source tree needs root");
    }
    const std::string src = dir.file("src");
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(makeZipSource(src));
    const ProcessResult zip = runProgram("zip", {"-q", "-r", "-y", dir.file("tree.zip"), "."}, src);
    if (zip.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
    }
    ASSERT_EQ(0, zip.exitStatus) << zip.err;
    const ProcessResult copy = runProgram("cp", {"-a", "src", "plain"}, dir.path());
    ASSERT_EQ(0, copy.exitStatus) << copy.err;

    ASSERT_TRUE(mount.start("tree.zip", {}));
    // "@/" stands for the tree: mnt/ or plain/.
    runOnBoth(
        {
            {"mv", "@/a/f1", "@/a/f1-renamed"},
            {"mv", "@/a/f2", "@/b/"},
            {"mv", "@/a/nested", "@/c/nested-moved"},
            {"mv", "-f", "@/x", "@/y"},
            {"mv", "-T", "@/b", "@/emptyTarget"},
            {"!rmdir", "@/a"},
            {"rm", "@/gone"},
            {"mkdir", "-p", "@/new/deep/er"},
            {"mv", "@/new/deep", "@/a/deep-moved"},
            // A new file over an entry, and a name used again.
            {"cp", "-p", "@/emptyTarget/keep", "@/newcopy"},
            {"mv", "-f", "@/newcopy", "@/c/replaceme"},
            {"rm", "-r", "@/z"},
            {"mkdir", "@/z"},
            {"chmod", "2755", "@/c"},
            {"chmod", "0600", "@/c/chmodme"},
            {"chown", "70000:80000", "@/c/chownme"},
            {"touch", "-d", "2011-11-11 11:11:11.5 UTC", "@/c/touchme"},
            {"ln", "-s", "../c/touchme", "@/a/newlink"},
            {"touch", "-h", "-d", "2012-01-01 00:00:00 UTC", "@/a/newlink"},
        },
        dir.path());
    // The rmdir above failed for the right reason.
    EXPECT_NE(0, rmdir(mount.path("a").c_str()));
    EXPECT_EQ(ENOTEMPTY, errno);

    // What the mount shows before the archive is written.
    TreeComparison live;
    live.directoryTimes = false;
    expectSameTree(dir.file("plain"), mount.mountPoint(), live);
    ASSERT_TRUE(mount.unmount());

    // -X restores owners, -K the set-ID bits.
    const ProcessResult unzip =
        runProgram("unzip", {"-q", "-X", "-K", "tree.zip", "-d", "out"}, dir.path());
    if (unzip.exitStatus == 127) {
        ORVANE_REQUIREMENT_MISSING("Info-ZIP unzip is not installed");
    }
    ASSERT_EQ(0, unzip.exitStatus) << unzip.out << unzip.err;
    // A directory's time follows what was made and removed in it on the
    // plain side only; unzip sets no time on links.
    TreeComparison extracted;
    extracted.directoryTimes = false;
    extracted.linkTimes = false;
    expectSameTree(dir.file("plain"), dir.file("out"), extracted);

    ASSERT_TRUE(mount.start("tree.zip", {"-r"}));
    TreeComparison remounted;
    remounted.directoryTimes = false;
    expectSameTree(dir.file("plain"), mount.mountPoint(), remounted);
    EXPECT_TRUE(mount.unmount());
}
