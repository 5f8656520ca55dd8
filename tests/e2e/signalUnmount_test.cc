// A signal (a service stop, Ctrl-C) ends root's host, which then unmounts
// by itself. It must detach the mount that it made, wherever that mount's
// path leads by then: a user who owns a directory above the mount point can
// move it away and put links in its place that lead to another mount. And
// when it cannot detach its mount safely, because another mount lies over
// it, it must leave both, say so (in the background, in syslog) and exit
// with 1.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/hostRun.h"
#include "tests/e2e/mountFixture.h"
#include "tests/e2e/smallTmpfs.h"
#include "tests/e2e/syslogReceiver.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveEntries.h"

namespace {

std::string errorText() { return strerror(errno); }

// Detaches whatever is left mounted at path when the object goes: the
// host's own mount, when a host detached something else in its place.
class LeftMount {
public:
    LeftMount(std::string path, std::string workDir)
        : path_(std::move(path)), workDir_(std::move(workDir)) {}
    ~LeftMount() { detachMount(path_, workDir_); }
    LeftMount(const LeftMount &) = delete;
    LeftMount &operator=(const LeftMount &) = delete;

private:
    std::string path_;
    std::string workDir_;
};

// What the user does while root's mount runs, done as that user in a
// child: home/zips goes aside to home/zips.old, and home/zips becomes a link
// to home/evil, whose mnt is a link to target. The old path home/zips/mnt
// then leads to target.
::testing::AssertionResult swapAsUser(const User &user, const std::string &home,
                                      const std::string &target) {
    const std::string zips = home + "/zips";
    const std::string aside = home + "/zips.old";
    const std::string evil = home + "/evil";
    const std::string evilMnt = evil + "/mnt";
    const pid_t child = fork();
    if (child < 0) {
        return ::testing::AssertionFailure() << "fork failed: " << errorText();
    }
    if (child == 0) {
        const bool done = setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 &&
                          setuid(user.uid) == 0 && rename(zips.c_str(), aside.c_str()) == 0 &&
                          mkdir(evil.c_str(), 0755) == 0 && symlink("evil", zips.c_str()) == 0 &&
                          symlink(target.c_str(), evilMnt.c_str()) == 0;
        _exit(done ? 0 : errno);
    }
    int status = -1;
    if (!waitExit(child, std::chrono::seconds(30), status)) {
        endChild(child);
        return ::testing::AssertionFailure() << "the user's moves did not end";
    }
    if (status != 0) {
        return ::testing::AssertionFailure() << "the user's moves failed: " << strerror(status);
    }
    return ::testing::AssertionSuccess();
}

// An archive at path with one file "f".
void writeArchive(const std::string &path, const std::string &contents) {
    ArchiveBuilder b;
    b.file("f", contents).unixMode(0100644);
    b.write(path);
}

class SignalUnmountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (geteuid() != 0) {
            ORVANE_REQUIREMENT_MISSING("a mount of root's needs root");
        }
    }
};

// The victim: a tmpfs, or another user's FUSE mount (an orvane mount of
// root's stands in for it here).
enum class Victim { Tmpfs, FuseMount };

const char *victimName(Victim victim) { return victim == Victim::Tmpfs ? "tmpfs" : "FUSE mount"; }

TEST_F(SignalUnmountTest, RootDetachesItsOwnMountWhereverItsPathNowLeads) {
    const User user = nobody();
    // The user must reach the directories below.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755)) << errorText();
    for (Victim victim : {Victim::Tmpfs, Victim::FuseMount}) {
        SCOPED_TRACE(victimName(victim));
        const std::string top = realPath(dir.file(victim == Victim::Tmpfs ? "tmpfs" : "fuse"));
        const std::string home = top + "/home";
        for (const std::string &d :
             {top, home, home + "/zips", home + "/zips/mnt", top + "/victim"}) {
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d << ": " << errorText();
        }
        for (const std::string &d : {home, home + "/zips"}) {
            ASSERT_EQ(0, chown(d.c_str(), user.uid, user.gid)) << errorText();
        }
        const std::string victimPoint = top + "/victim/mnt";
        std::unique_ptr<SmallTmpfs> tmpfs;
        std::unique_ptr<Mount> victimMount;
        if (victim == Victim::Tmpfs) {
            tmpfs.reset(new SmallTmpfs(victimPoint, 1 << 20));
            ASSERT_TRUE(tmpfs->mounted()) << tmpfs->error();
            writeFileBytes(victimPoint + "/f", "victim's");
        } else {
            ASSERT_EQ(0, mkdir(victimPoint.c_str(), 0755)) << errorText();
            writeArchive(top + "/victim.zip", "victim's");
            victimMount.reset(new Mount(top, victimPoint));
            ASSERT_TRUE(victimMount->start(top + "/victim.zip", {}));
        }
        MountEntry victimBefore;
        ASSERT_TRUE(findMount(victimPoint, &victimBefore));

        const std::string archive = top + "/a.zip";
        writeArchive(archive, "old");
        HostRun host(top, home + "/zips/mnt");
        ASSERT_TRUE(host.start(archive, {}, false));
        writeFileBytes(home + "/zips/mnt/new", "changed");
        ASSERT_TRUE(waitUntilIdle(home + "/zips/mnt"));
        ASSERT_TRUE(swapAsUser(user, home, victimPoint));
        const std::string moved = home + "/zips.old/mnt";
        const LeftMount left(moved, top);
        ASSERT_TRUE(findMount(moved));

        ASSERT_EQ(0, kill(host.pid(), SIGTERM)) << errorText();
        int status = -1;
        ASSERT_TRUE(host.waitForExit(status));
        EXPECT_EQ(0, status) << host.errors();
        EXPECT_EQ("", host.errors());

        MountEntry victimAfter;
        EXPECT_TRUE(findMount(victimPoint, &victimAfter)) << "the victim was detached";
        EXPECT_EQ(victimBefore.fsType, victimAfter.fsType);
        EXPECT_EQ(victimBefore.source, victimAfter.source);
        EXPECT_EQ("victim's", readFileBytes(victimPoint + "/f"));
        EXPECT_FALSE(findMount(moved)) << "the host's own mount was left at " << moved;
        std::string got;
        EXPECT_TRUE(readEntry(archive, "new", got)) << "the change was lost";
        EXPECT_EQ("changed", got);
        if (victimMount) {
            EXPECT_TRUE(victimMount->unmount());
        }
    }
}

// Root lays a tmpfs over the mount point while the host runs. The host
// must leave it (it would detach the tmpfs instead of its own mount), say
// so in one line and exit with 1; the archive is still saved. In the
// background the line goes to syslog, with error priority.
TEST_F(SignalUnmountTest, AMountLaidOverItIsLeftAndTheFailureReported) {
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "in the background" : "with -f");
        std::unique_ptr<SyslogReceiver> log;
        if (background) {
            log.reset(new SyslogReceiver);
            if (!log->listening()) {
                // A syslog daemon of the machine's own listens at /dev/log.
                if (log->foreign()) {
                    GTEST_SKIP() << "no syslog receiver: " << log->error();
                }
                ORVANE_REQUIREMENT_MISSING("no syslog receiver (it needs root): " + log->error());
            }
        }
        const std::string top = realPath(dir.file(background ? "background" : "foreground"));
        const std::string point = top + "/mnt";
        for (const std::string &d : {top, point}) {
            ASSERT_EQ(0, mkdir(d.c_str(), 0755)) << d << ": " << errorText();
        }
        const std::string archive = top + "/a.zip";
        writeArchive(archive, "old");
        HostRun host(top, point);
        ASSERT_TRUE(host.start(archive, {}, background));
        const pid_t pid = host.pid();
        writeFileBytes(point + "/new", "changed");
        ASSERT_TRUE(waitUntilIdle(point));
        const SmallTmpfs over(point, 1 << 20, false);
        ASSERT_TRUE(over.mounted()) << over.error();
        writeFileBytes(point + "/over", "tmpfs");

        ASSERT_EQ(0, kill(pid, SIGTERM)) << errorText();
        int status = -1;
        ASSERT_TRUE(host.waitForExit(status));
        EXPECT_EQ(1, status);

        const std::string start = std::string(hostProgram()) + ": cannot unmount " + point + ": ";
        std::vector<std::string> lines;
        if (background) {
            // Nothing was printed before the host left the foreground.
            EXPECT_EQ("", host.errors());
            for (const std::string &m : log->take()) {
                if (m.find("[" + std::to_string(pid) + "]: ") == std::string::npos) {
                    continue;
                }
                lines.push_back(syslogText(m));
                // "<priority>...": facility * 8 + severity.
                EXPECT_EQ('<', m[0]) << m;
                EXPECT_EQ(LOG_ERR, std::atoi(m.c_str() + 1) & 7) << m;
            }
        } else {
            const std::string errors = host.errors();
            EXPECT_EQ(1u, lineCount(errors)) << errors;
            lines.push_back(errors.substr(0, errors.find('\n')));
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find(start)) << lines[0];
        EXPECT_GT(lines[0].size(), start.size()) << "no reason given: " << lines[0];

        MountEntry topmost;
        EXPECT_TRUE(findMount(point, &topmost));
        EXPECT_EQ("tmpfs", topmost.fsType) << "the tmpfs was detached";
        EXPECT_EQ("tmpfs", readFileBytes(point + "/over"));
        std::string got;
        EXPECT_TRUE(readEntry(archive, "new", got)) << "the change was lost";
        EXPECT_EQ("changed", got);
    }
}

}  // namespace
