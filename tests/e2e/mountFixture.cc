/*
 * Shared helpers for the mount tests. SetUp makes the empty mount point, listTree and
 * listDirectory read a mounted tree through ordinary system calls, and asUser runs a check in a
 * forked child under other IDs. The remaining helpers build host error lines and small archives.
 * Refused mounts are run through runRefused.
 */
#include "tests/e2e/mountFixture.h"

#include <cerrno>
#include <cstring>
#include <random>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/support/archiveBuilder.h"

void MountTest::SetUp() {
    ORVANE_SKIP_WITHOUT_FUSE();
    // Fails the test if "mnt" already exists, since mkdir refuses an existing path.
    ASSERT_EQ(0, mkdir(dir.file("mnt").c_str(), 0755)) << strerror(errno);
}

namespace {

// Depth-first and recursive: relative is "" only for the root itself. Keys are paths relative to
// root, such as "d" and then "d/sub".
void walk(const std::string &root, const std::string &relative,
          std::map<std::string, struct stat> &out) {
    const std::string here = relative.empty() ? root : root + "/" + relative;
    for (const std::string &name : listDirectory(here)) {
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat rather than stat, so a link to a directory is recorded as a link and never walked
        // into. A path that cannot be read adds a failure and is skipped, and the rest of the walk
        // goes on.
        if (lstat((root + "/" + path).c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << path << ": " << strerror(errno);
            continue;
        }
        out[path] = st;
        if (S_ISDIR(st.st_mode)) {
            walk(root, path, out);
        }
    }
}

}  // namespace

std::map<std::string, struct stat> listTree(const std::string &root) {
    std::map<std::string, struct stat> out;
    walk(root, "", out);
    return out;
}

std::vector<std::string> listDirectory(const std::string &path) {
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "opendir " << path << ": " << strerror(errno);
        return names;
    }
    while (const struct dirent *e = readdir(d)) {
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

User nobody() {
    const struct passwd *pw = getpwnam("nobody");
    return pw != nullptr ? User{pw->pw_uid, pw->pw_gid} : User{65534, 65534};
}

int asUser(const User &user, const std::function<int()> &action) {
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    if (pid == 0) {
        // Order matters: groups must be dropped while the child still has root's user ID, because
        // after setresuid it can no longer change them.
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0) {
            _exit(NOT_BECOME);
        }
        // _exit, not exit, so the child runs none of the parent's exit handlers. Only the low 8
        // bits of action's result reach the parent.
        _exit(action());
    }
    int status = 0;
    // Death by a signal, or a failed waitpid, gives -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string pseudoRandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char &c : out) {
        // Keeps only the low byte of each 32-bit output of the generator.
        c = static_cast<char>(gen() & 0xFF);
    }
    return out;
}

std::string commentAt(const std::string &path) {
    // A first call with a null buffer asks only for the length. If the value changes before the
    // second call, the EXPECT_EQ below reports it.
    const ssize_t length = getxattr(path.c_str(), "user.comment", nullptr, 0);
    if (length < 0) {
        return "<errno " + std::to_string(errno) + ">";
    }
    std::string value(static_cast<size_t>(length), '\0');
    const ssize_t got = getxattr(path.c_str(), "user.comment", &value[0], value.size());
    EXPECT_EQ(length, got) << path;
    return value;
}

ProcessResult runRefused(std::vector<std::string> args, const std::string &mountPoint,
                         const std::string &workDir) {
    args.push_back(mountPoint);
    const ProcessResult r = runProgram(hostProgram(), args, workDir);
    if (findMount(mountPoint)) {
        ADD_FAILURE() << "mounted " << mountPoint;
        // Lazy unmount, so a mount that is still busy is detached anyway.
        runProgram("fusermount", {"-u", "-z", mountPoint}, workDir);
    }
    return r;
}

std::string openFailure(const std::string &given, const std::string &reason) {
    return std::string(hostProgram()) + ": cannot open ZIP archive " + given + ": " + reason + "\n";
}

void writeTwoFileArchive(const std::string &path) {
    ArchiveBuilder b;
    b.file("f", "old").unixMode(0100644);
    b.file("g", "untouched").unixMode(0100644);
    b.write(path);
}
