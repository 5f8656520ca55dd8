// The command line of orvane-mount: help, refused command lines, refused
// FUSE options and read-write mounts of archives that could never be
// written, by exit status and output stream. None of these reaches a mount,
// so they need no /dev/fuse.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/e2e/hostProcess.h"
#include "tests/e2e/smallTmpfs.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"

namespace {

struct CommandLineCase {
    std::vector<std::string> args;
    int exitStatus;
    bool usageOnStdout;        // else, for a refusal, the usage (if any) is on stderr
    std::string errorMention;  // text standard error must hold ("" = none)
};

std::ostream &operator<<(std::ostream &os, const CommandLineCase &c) {
    os << "orvane-mount";
    for (const std::string &a : c.args) {
        os << " '" << a << "'";
    }
    return os;
}

const std::string usagePrefix = std::string("usage: ");

TEST(HostCommandLine, HelpAndRefusals) {
    const CommandLineCase cases[] = {
        {{"-h"}, 0, true, ""},
        {{"-r", "-t", "-h"}, 0, true, ""},
        {{"-h", "archive.zip", "mnt"}, 0, true, ""},
        {{}, 1, false, usagePrefix},
        {{"archive.zip"}, 1, false, usagePrefix},
        {{"-r", "archive.zip"}, 1, false, usagePrefix},
        {{"archive.zip", "mnt", "extra"}, 1, false, usagePrefix},
        {{"-x", "archive.zip", "mnt"}, 1, false, usagePrefix},
        {{"-o"}, 1, false, usagePrefix},
        {{"archive.zip", "mnt", "-o"}, 1, false, usagePrefix},
        // Options the host will not pass on, also hidden in a group.
        {{"-o", "hard_remove", "archive.zip", "mnt"}, 1, false, "hard_remove"},
        {{"-o", "ro,suid", "archive.zip", "mnt"}, 1, false, "suid"},
        {{"-o", "dev", "-o", "ro", "archive.zip", "mnt"}, 1, false, "dev"},
        // libfuse reads a backslash and three octal digits as one byte and
        // ends an option at a NUL byte, so these are the same options. -f
        // keeps a host that mounts after all where the loop below finds it.
        {{"-f", "-o", "\\163uid", "archive.zip", "mnt"}, 1, false, "suid"},
        {{"-f", "-o", "ro,\\144ev", "archive.zip", "mnt"}, 1, false, "dev"},
        {{"-f", "-o", "\\150ard_remove", "archive.zip", "mnt"}, 1, false, "hard_remove"},
        {{"-f", "-o", "suid\\000ignored", "archive.zip", "mnt"}, 1, false, "suid"},
    };
    for (const CommandLineCase &c : cases) {
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("mnt").c_str(), 0755));
        const ProcessResult r = runProgram(hostProgram(), c.args, dir.path());
        // A host that mounted after all is ended by runProgram; whatever
        // it left mounted goes before the directory is removed.
        if (findMount(dir.file("mnt"))) {
            ADD_FAILURE() << c << ": mounted";
            runProgram("fusermount", {"-u", "-z", dir.file("mnt")}, dir.path());
        }
        EXPECT_EQ(c.exitStatus, r.exitStatus) << c << "\nstderr: " << r.err;
        if (c.usageOnStdout) {
            EXPECT_EQ(0u, r.out.find(usagePrefix + hostProgram() + " "))
                << c << "\nstdout: " << r.out;
            EXPECT_EQ("", r.err) << c;
        } else {
            EXPECT_EQ("", r.out) << c;
            EXPECT_NE(std::string::npos, r.err.find(c.errorMention)) << c << "\nstderr: " << r.err;
        }
        // Nothing was opened or created for a command line that goes
        // nowhere.
        struct stat st;
        EXPECT_NE(0, stat(dir.file("archive.zip").c_str(), &st)) << c;
    }
}

// libfuse mounts over an empty file, and such a mount answers every request
// with EIO; a mount point that is not a directory is refused before
// anything is opened.
TEST(HostCommandLine, MountPointMustBeADirectory) {
    struct Case {
        std::string label;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"file", {"-f"}},
        {"file", {"-f", "-r"}},
        {"link-to-file", {"-f"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        writeFileBytes(dir.file("file"), "");
        ASSERT_EQ(0, symlink("file", dir.file("link-to-file").c_str()));
        ArchiveBuilder().file("f", "f").write(dir.file("present.zip"));
        const std::string before = readFileBytes(dir.file("present.zip"));
        for (const std::string archive : {"present.zip", "archive.zip"}) {
            std::vector<std::string> args = c.options;
            args.push_back(archive);
            args.push_back(dir.file(c.label));
            const ProcessResult r = runProgram(hostProgram(), args, dir.path());
            if (findMount(dir.file(c.label))) {
                ADD_FAILURE() << c.label << " " << archive << ": mounted";
                runProgram("fusermount", {"-u", "-z", dir.file(c.label)}, dir.path());
            }
            EXPECT_EQ(1, r.exitStatus) << c.label << " " << archive;
            EXPECT_EQ(1u, lineCount(r.err)) << c.label << " " << archive << "\nstderr: " << r.err;
            EXPECT_EQ(std::string(hostProgram()) + ": bad mount point " + dir.file(c.label) + ": " +
                          strerror(ENOTDIR) + "\n",
                      r.err)
                << c.label << " " << archive;
            EXPECT_EQ("", r.out) << c.label << " " << archive;
        }
        EXPECT_TRUE(before == readFileBytes(dir.file("present.zip"))) << c.label;
        EXPECT_EQ("", readFileBytes(dir.file("file"))) << c.label;
        struct stat st;
        EXPECT_NE(0, stat(dir.file("archive.zip").c_str(), &st)) << c.label;
    }
}

// A read-write mount whose archive could not be written at unmount would
// lose every change made through it: it is refused at once, in one line in
// the form of the other open failures, and nothing is made.
void expectRefusedBeforeMounting(const TempDir &dir, const std::string &given, int error) {
    const ProcessResult r = runProgram(hostProgram(), {given, "mnt"}, dir.path());
    if (findMount(dir.file("mnt"))) {
        ADD_FAILURE() << given << ": mounted";
        runProgram("fusermount", {"-u", "-z", dir.file("mnt")}, dir.path());
    }
    EXPECT_EQ(1, r.exitStatus) << given;
    EXPECT_EQ(std::string(hostProgram()) + ": cannot open ZIP archive " + given + ": " +
                  strerror(error) + "\n",
              r.err);
    EXPECT_EQ("", r.out) << given;
}

TEST(HostCommandLine, ReadWriteMountInAMissingDirectoryIsRefused) {
    struct Case {
        std::string given;
        int error;
    };
    const Case cases[] = {
        {"missing/a.zip", ENOENT},
        {"missing/deeper/a.zip", ENOENT},
        // A link to where no archive is yet names the place of the new one.
        {"dangling.zip", ENOENT},
        {"file/a.zip", ENOTDIR},
        // A directory, not a file that can be made.
        {"missing/", ENOENT},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("mnt").c_str(), 0755));
        writeFileBytes(dir.file("file"), "");
        ASSERT_EQ(0, symlink("missing/a.zip", dir.file("dangling.zip").c_str()));
        expectRefusedBeforeMounting(dir, c.given, c.error);
        struct stat st;
        EXPECT_NE(0, lstat(dir.file("missing").c_str(), &st)) << c.given;
        EXPECT_EQ("", readFileBytes(dir.file("file"))) << c.given;
    }
}

TEST(HostCommandLine, ReadWriteMountOnAReadOnlyFileSystemIsRefused) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("mnt").c_str(), 0755));
    SmallTmpfs fs(dir.file("ro"), 1 << 20);
    if (!fs.mounted()) {
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("mounting a tmpfs needs root");
        }
        GTEST_SKIP() << fs.error();
    }
    ArchiveBuilder().file("f", "f").write(dir.file("ro/a.zip"));
    ASSERT_TRUE(fs.remount(true));
    const std::string before = readFileBytes(dir.file("ro/a.zip"));
    // An archive there, and the place of a new one.
    for (const std::string given : {"ro/a.zip", "ro/new.zip"}) {
        expectRefusedBeforeMounting(dir, given, EROFS);
    }
    EXPECT_TRUE(before == readFileBytes(dir.file("ro/a.zip")));
}

}  // namespace
