// After the unmount the host still holds every change in memory and writes
// the archive; a signal that ends it then would lose them all and leave
// libzip's temporary file beside the archive. SIGTERM, SIGINT and SIGHUP
// sent while it writes must let the save finish.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/hostRun.h"
#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

// Large and random, so that deflating it keeps libzip busy long enough for
// its temporary file to be seen.
constexpr size_t BIG = 48 << 20;

// libzip writes the new archive to "<archive>.XXXXXX" and renames it.
bool hasTemporaryFile(const std::string &dir, const std::string &archiveName) {
    for (const std::string &n : listDirectory(dir)) {
        if (n.size() > archiveName.size() + 1 &&
            n.compare(0, archiveName.size() + 1, archiveName + ".") == 0) {
            return true;
        }
    }
    return false;
}

class SaveSignalsTest : public MountTest {};

TEST_F(SaveSignalsTest, ASignalDuringTheSaveLetsItFinish) {
    struct Case {
        int signal;
        const char *name;
    };
    const Case cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    const std::string big = pseudoRandomBytes(BIG, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archiveDir = dir.file(std::string("archive-") + c.name);
        ASSERT_EQ(0, mkdir(archiveDir.c_str(), 0755));
        const std::string archive = archiveDir + "/a.zip";
        ArchiveBuilder b;
        b.file("f", "old").unixMode(0100644);
        b.write(archive);

        HostRun host(dir.path(), dir.file("mnt"));
        ASSERT_TRUE(host.start(archive, {}, false));
        writeFileBytes(mount.path("big"), big);
        ASSERT_TRUE(host.requestUnmount());

        // The moment: libzip has begun to write.
        int status = -1;
        bool exited = false;
        while (!hasTemporaryFile(archiveDir, "a.zip") && !(exited = host.exited(status))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (exited) {
            GTEST_SKIP() << "the save ended before a signal could be sent into it";
        }
        ASSERT_EQ(0, kill(host.pid(), c.signal));
        ASSERT_TRUE(host.waitForExit(status));

        EXPECT_EQ(0, status) << host.errors();
        EXPECT_EQ("", host.errors());
        EXPECT_FALSE(hasTemporaryFile(archiveDir, "a.zip")) << "libzip's temporary file was left";
        std::string got;
        EXPECT_TRUE(readEntry(archive, "big", got)) << "the change was lost";
        EXPECT_TRUE(got == big) << "other contents saved";
        EXPECT_TRUE(readEntry(archive, "f", got));
        EXPECT_EQ("old", got);
    }
}

}  // namespace
