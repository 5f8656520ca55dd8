// The save's new archive is on disk before it takes the archive's name. A
// file system that reports a failed write-back only at fsync or at close
// (NFS and SMB with a full disk, a failing disk, thin storage), or a write
// that takes nothing, fails the save before the rename: one line with
// libzip's "Write error", the old archive byte for byte as it was, nothing
// left beside it, and a false answer. A directory that cannot be put on
// disk once the new archive has the name is reported, and the save counts
// as failed, though the archive is in place.
#include "fsops/orvane.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/fsops/mountEnd.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"
#include "tests/support/systemCallFaults.h"
#include "tests/support/tempDir.h"
#include "tree/orvaneData.h"

namespace {

const char PROGRAM[] = "durableSave_test";

std::string realPathOf(const std::string &path) {
    char real[PATH_MAX];
    EXPECT_NE(nullptr, realpath(path.c_str(), real)) << path;
    return real;
}

class DurableSaveTest : public ::testing::Test {
protected:
    void TearDown() override { stopFailingCalls(); }
};

TEST_F(DurableSaveTest, AWriteBackThatFailsKeepsTheOldArchive) {
    struct Case {
        const char *label;
        FaultyCall call;
        int error;     // what the call fails with; 0: a write that takes nothing
        int reported;  // what the line says
    };
    const Case cases[] = {
        {"fsync", FaultyCall::Fsync, ENOSPC, ENOSPC},
        {"fsync", FaultyCall::Fsync, EIO, EIO},
        {"close", FaultyCall::Close, ENOSPC, ENOSPC},
        {"close", FaultyCall::Close, EDQUOT, EDQUOT},
        {"a write that takes nothing", FaultyCall::Pwrite, 0, EIO},
    };
    for (const Case &c : cases) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + ", " + strerror(c.reported) +
                         (existing ? ", existing archive" : ", new archive"));
            TempDir tmp;
            const std::string dir = realPathOf(tmp.path()) + "/d";
            ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
            const std::string path = dir + "/a.zip";
            if (existing) {
                ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
            }
            const std::string before = existing ? readFileBytes(path) : "";
            OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
            ASSERT_NE(nullptr, data);
            {
                const RequestContext context(data);
                writeThrough("/f", "changed");
            }
            // The new archive's file, whatever its fresh name.
            failCall(c.call, path + ".", true, c.error);
            std::string printed;
            EXPECT_FALSE(finishCapturing(data, &printed));
            EXPECT_GE(failedCalls(), 1);
            stopFailingCalls();

            EXPECT_EQ(std::string(PROGRAM) + ": cannot save ZIP archive " + path +
                          ": Write error: " + strerror(c.reported) + "\n",
                      printed);
            if (existing) {
                EXPECT_EQ(std::set<std::string>{"a.zip"}, namesIn(dir));
                EXPECT_TRUE(before == readFileBytes(path)) << "the old archive changed";
            } else {
                // Not even the empty file made for the new archive is left.
                EXPECT_EQ(std::set<std::string>{}, namesIn(dir));
            }
        }
    }
}

TEST_F(DurableSaveTest, ADirectoryThatCannotBePutOnDiskIsReported) {
    TempDir tmp;
    const std::string dir = realPathOf(tmp.path());
    const std::string path = dir + "/a.zip";
    ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
    OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
    ASSERT_NE(nullptr, data);
    {
        const RequestContext context(data);
        writeThrough("/f", "changed");
    }
    failCall(FaultyCall::Fsync, dir, false, EIO);
    std::string printed;
    EXPECT_FALSE(finishCapturing(data, &printed));
    EXPECT_EQ(1, failedCalls());
    stopFailingCalls();
    EXPECT_EQ(std::string(PROGRAM) + ": cannot save ZIP archive " + path +
                  ": the new archive took its name, but its directory could not be written to "
                  "disk: " +
                  strerror(EIO) + "\n",
              printed);
    std::string got;
    EXPECT_TRUE(readEntry(path, "f", got));
    EXPECT_EQ("changed", got);
    EXPECT_EQ(std::set<std::string>{"a.zip"}, namesIn(dir));
}

}  // namespace
