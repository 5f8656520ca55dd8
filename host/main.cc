// orvane-mount: mounts a ZIP archive as a file system through liborvane.
//
//   orvane-mount [-r] [-t] [-f] [-o FUSE_OPTIONS] ARCHIVE MOUNTPOINT
//
// Exits 0 after an unmount that saved every change, 1 when the command line
// is bad, the archive is refused, the mount fails or a change could not be
// saved. Changes reach the archive when the mount ends; when they cannot,
// the library says so in a line on standard error, which a program in the
// background no longer has, so there each such line also goes to syslog.
// Read-write mounts are refused when the archive could never be written
// (its directory is missing or cannot be written) or another read-write
// mount holds it. SIGTERM, SIGINT and SIGHUP end the mount like an unmount
// does; once the loop has ended they wait until the archive is written,
// since the program that they would stop holds the only copy of the
// changes. When root's host ends, it detaches the mount that it made,
// found through the mount point directory it opened before mounting,
// wherever that directory's path leads by then (see host/ownMount.h); a
// detach that cannot be done safely is reported, also to syslog in the
// background, and makes the exit status 1. A user's own mount ends through
// fusermount, as libfuse does it. The FUSE loop runs single-threaded, which
// the library requires.
#include "fsops/orvane.h"

#include <fuse_lowlevel.h>
#include <fuse_opt.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/ownMount.h"
#include "host/stderrToSyslog.h"

namespace {

struct CommandLine {
    bool readOnly = false;
    bool alwaysNtfsTimes = false;
    bool foreground = false;
    std::vector<std::string> fuseOptions;
    const char *archive = nullptr;
    const char *mountPoint = nullptr;
};

enum class ParseResult { Mount, Help, Bad };

// What the destroy callback needs to know and what it found.
struct MountEnd {
    const char *program = nullptr;
    const char *archive = nullptr;
    // Whether libfuse sends the program into the background (no -f), where
    // it has no standard error.
    bool background = false;
    // FUSE calls destroy only after it received INIT. When the loop ends
    // without that, the mount object is still the host's to free.
    bool destroyed = false;
    bool saved = true;
};
MountEnd mountEnd;

// The base name of the program, as system logs name their senders.
const char *logIdent(const char *program) {
    const char *slash = strrchr(program, '/');
    return slash != nullptr ? slash + 1 : program;
}

bool finishMount(OrvaneData *data) {
    if (!mountEnd.background) {
        return finishOrvane(data);
    }
    StderrToSyslog log(logIdent(mountEnd.program));
    const bool saved = finishOrvane(data);
    const size_t passedOn = log.release();
    if (!saved && passedOn == 0) {
        // The library's own line went to /dev/null, or its capture failed:
        // the loss of every change must not go without a trace.
        syslog(LOG_ERR, "%s: cannot save ZIP archive %s", mountEnd.program, mountEnd.archive);
    }
    return saved;
}

void destroyMount(void *privateData) {
    mountEnd.destroyed = true;
    mountEnd.saved = finishMount(static_cast<OrvaneData *>(privateData));
}

// Once the loop has ended these would kill the program while it writes the
// archive (libfuse no longer handles them then), losing every change and
// leaving libzip's temporary file beside the archive. They stay blocked
// until the program exits, which discards them.
void blockTerminatingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void printUsage(FILE *out, const char *program) {
    fprintf(out,
            "usage: %s [-r] [-t] [-f] [-o FUSE_OPTIONS] ARCHIVE MOUNTPOINT\n"
            "  -r     mount read-only; the archive is opened read-only\n"
            "  -t     always write NTFS time fields\n"
            "  -f     stay in the foreground\n"
            "  -o OPT further FUSE mount options, separated by commas\n"
            "  -h     print this help and exit\n",
            program);
}

ParseResult parseCommandLine(int argc, char **argv, CommandLine &cmd) {
    int opt;
    while ((opt = getopt(argc, argv, "rtfho:")) != -1) {
        switch (opt) {
        case 'r':
            cmd.readOnly = true;
            break;
        case 't':
            cmd.alwaysNtfsTimes = true;
            break;
        case 'f':
            cmd.foreground = true;
            break;
        case 'o':
            cmd.fuseOptions.push_back(optarg);
            break;
        case 'h':
            return ParseResult::Help;
        default:
            return ParseResult::Bad;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "%s: expected an archive and a mount point\n", argv[0]);
        return ParseResult::Bad;
    }
    cmd.archive = argv[optind];
    cmd.mountPoint = argv[optind + 1];
    return ParseResult::Mount;
}

bool isOctalDigit(char c, char highest) { return c >= '0' && c <= highest; }

// Splits one -o argument as libfuse does, so that the options checked are
// the options libfuse will act on: commas separate options; a backslash
// followed by three octal digits (the first at most 3) stands for that
// byte, and before any other character takes it literally; an option ends
// at a NUL byte.
std::vector<std::string> splitOptionGroup(const std::string &group) {
    std::vector<std::string> options(1);
    for (size_t i = 0; i < group.size(); ++i) {
        char c = group[i];
        if (c == ',') {
            options.emplace_back();
            continue;
        }
        if (c == '\\' && i + 1 < group.size()) {
            ++i;
            c = group[i];
            if (i + 2 < group.size() && isOctalDigit(group[i], '3') &&
                isOctalDigit(group[i + 1], '7') && isOctalDigit(group[i + 2], '7')) {
                c = static_cast<char>((group[i] - '0') * 0100 + (group[i + 1] - '0') * 010 +
                                      (group[i + 2] - '0'));
                i += 2;
            }
        }
        options.back() += c;
    }
    for (std::string &option : options) {
        option.resize(strlen(option.c_str()));
    }
    return options;
}

// Checks the user's FUSE options. Options that would let the archive's
// set-user-ID files or device nodes take effect are refused, and so is
// hard_remove: the library relies on a node staying in the tree while a
// handle to it is open. Sets needPermissionChecks when other users may
// reach the mount, and autoUnmount when libfuse is to mount through
// fusermount, which then stays to unmount when the program is gone.
bool checkFuseOptions(const char *program, const CommandLine &cmd, bool &needPermissionChecks,
                      bool &autoUnmount) {
    for (const std::string &group : cmd.fuseOptions) {
        for (const std::string &option : splitOptionGroup(group)) {
            if (option == "hard_remove" || option == "suid" || option == "dev") {
                fprintf(stderr, "%s: FUSE option %s is not supported\n", program, option.c_str());
                return false;
            }
            if (option == "allow_other" || option == "allow_root") {
                needPermissionChecks = true;
            }
            if (option == "auto_unmount") {
                autoUnmount = true;
            }
        }
    }
    return true;
}

// What readdirWithTypes hands through orvane_readdir to its filler.
struct TypedListing {
    const char *dir;
    void *buf;
    fuse_fill_dir_t filler;
    std::string path;
};

// Passes each name on with the attributes that orvane_getattr gives it, so
// that the kernel learns every entry's type and inode number from the
// listing: without them, a program that walks the tree (find, ls -l, du)
// must look up every name, a round trip through the kernel each. A name
// whose attributes cannot be had goes on without them, as before.
int fillWithType(void *ctx, const char *name, const struct stat *, off_t off) {
    TypedListing &listing = *static_cast<TypedListing *>(ctx);
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return listing.filler(listing.buf, name, nullptr, off);
    }
    struct stat st;
    bool typed = false;
    try {
        listing.path.assign(listing.dir);
        if (listing.path.empty() || listing.path.back() != '/') {
            listing.path += '/';
        }
        listing.path += name;
        typed = orvane_getattr(listing.path.c_str(), &st) == 0;
    } catch (const std::bad_alloc &) {
        typed = false;
    }
    return listing.filler(listing.buf, name, typed ? &st : nullptr, off);
}

int readdirWithTypes(const char *path, void *buf, fuse_fill_dir_t filler, off_t off,
                     struct fuse_file_info *fi) {
    TypedListing listing{path, buf, filler, std::string()};
    return orvane_readdir(path, &listing, fillWithType, off, fi);
}

void fillOperations(struct fuse_operations &ops) {
    ops.init = orvane_init;
    ops.getattr = orvane_getattr;
    ops.readdir = readdirWithTypes;
    ops.statfs = orvane_statfs;
    ops.open = orvane_open;
    ops.read = orvane_read;
    ops.release = orvane_release;
    ops.readlink = orvane_readlink;
    ops.flush = orvane_flush;
    ops.fsync = orvane_fsync;
    ops.fsyncdir = orvane_fsyncdir;
    ops.opendir = orvane_opendir;
    ops.releasedir = orvane_releasedir;
    ops.access = orvane_access;
    ops.destroy = destroyMount;
    ops.create = orvane_create;
    ops.mknod = orvane_mknod;
    ops.write = orvane_write;
    ops.ftruncate = orvane_ftruncate;
    ops.truncate = orvane_truncate;
    ops.symlink = orvane_symlink;
    ops.unlink = orvane_unlink;
    ops.rmdir = orvane_rmdir;
    ops.mkdir = orvane_mkdir;
    ops.rename = orvane_rename;
    ops.utimens = orvane_utimens;
    ops.chmod = orvane_chmod;
    ops.chown = orvane_chown;
    ops.setxattr = orvane_setxattr;
    ops.getxattr = orvane_getxattr;
    ops.listxattr = orvane_listxattr;
    ops.removexattr = orvane_removexattr;
    ops.flag_utime_omit_ok = 1;
}

// Builds the FUSE command line: the user's options first, so that the
// options the library depends on, given after them, win.
bool buildFuseArgs(const char *program, const CommandLine &cmd, bool needPermissionChecks,
                   struct fuse_args &args) {
    // One loop thread: the callbacks must be called one at a time.
    if (fuse_opt_add_arg(&args, program) != 0 || fuse_opt_add_arg(&args, "-s") != 0) {
        return false;
    }
    if (cmd.foreground && fuse_opt_add_arg(&args, "-f") != 0) {
        return false;
    }
    for (const std::string &group : cmd.fuseOptions) {
        if (fuse_opt_add_arg(&args, "-o") != 0 || fuse_opt_add_arg(&args, group.c_str()) != 0) {
            return false;
        }
    }

    char *own = nullptr;
    // use_ino: the library's inode numbers make hard links show one number.
    bool ok = fuse_opt_add_opt(&own, "use_ino") == 0;
    if (ok && cmd.readOnly) {
        // Nothing in a read-only mount changes but access times, so the
        // kernel may keep names, attributes and contents for as long as it
        // likes instead of asking again after a second.
        ok = fuse_opt_add_opt(&own, "ro") == 0 && fuse_opt_add_opt(&own, "kernel_cache") == 0 &&
             fuse_opt_add_opt(&own, "entry_timeout=86400") == 0 &&
             fuse_opt_add_opt(&own, "negative_timeout=86400") == 0 &&
             fuse_opt_add_opt(&own, "attr_timeout=86400") == 0;
    }
    // Writes arrive in pieces of up to 128 KiB instead of 4 KiB.
    if (ok) {
        ok = fuse_opt_add_opt(&own, "big_writes") == 0;
    }
    // The callbacks check no access rights; the kernel has to.
    if (ok && needPermissionChecks) {
        ok = fuse_opt_add_opt(&own, "default_permissions") == 0;
    }
    // Escaped, so that a comma in the archive path cannot add options.
    const std::string fsname = std::string("fsname=") + cmd.archive;
    if (ok) {
        ok = fuse_opt_add_opt_escaped(&own, fsname.c_str()) == 0;
    }
    ok = ok && fuse_opt_add_arg(&args, "-o") == 0 && fuse_opt_add_arg(&args, own) == 0;
    free(own);
    // "--" keeps a mount point that begins with '-' from reading as an
    // option.
    return ok && fuse_opt_add_arg(&args, "--") == 0 && fuse_opt_add_arg(&args, cmd.mountPoint) == 0;
}

#ifdef __GLIBC__
// The mount keeps its whole tree, and every open file's contents, on the
// heap. Where the kernel charges a page fault for every fresh 4 KiB page,
// touching that memory costs more than building the tree or reading the
// entry itself; glibc's malloc asks for transparent huge pages when its
// tunable glibc.malloc.hugetlb is 1, which divides the faults by 512. The
// tunable is read only at start-up, so the program starts itself once more
// with it set. Nothing changes when the user chose a value, when the kernel
// has no transparent huge pages, or when the new start fails. A mark in
// the environment, which the new start removes, keeps the program from
// starting itself again and again whatever glibc makes of the tunables.
void restartWithHugePages(char **argv) {
    static const char RESTARTED[] = "ORVANE_MOUNT_RESTARTED";
    if (getenv(RESTARTED) != nullptr) {
        unsetenv(RESTARTED);
        return;
    }
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && strstr(tunables, "glibc.malloc.hugetlb") != nullptr) {
        return;
    }
    FILE *thp = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (thp == nullptr) {
        return;
    }
    char mode[128] = "";
    const bool readMode = fgets(mode, sizeof(mode), thp) != nullptr;
    fclose(thp);
    if (!readMode || strstr(mode, "[never]") != nullptr) {
        return;
    }
    // Copied: setenv may free the string that tunables points to.
    const bool hadTunables = tunables != nullptr;
    const std::string old = hadTunables ? tunables : "";
    const std::string value =
        old.empty() ? "glibc.malloc.hugetlb=1" : old + ":glibc.malloc.hugetlb=1";
    if (setenv(RESTARTED, "1", 1) == 0 && setenv("GLIBC_TUNABLES", value.c_str(), 1) == 0) {
        execv("/proc/self/exe", argv);
    }
    // Still here: go on as started.
    unsetenv(RESTARTED);
    if (hadTunables) {
        setenv("GLIBC_TUNABLES", old.c_str(), 1);
    } else {
        unsetenv("GLIBC_TUNABLES");
    }
}
#endif

// What making and ending the mount needs besides libfuse's arguments.
struct MountPlan {
    const char *program = nullptr;
    // As the user gave it, for messages.
    const char *mountPoint = nullptr;
    // Root's mount point, held since before the mount; null for a user's
    // own mount, which libfuse makes and ends by its path through
    // fusermount, whose checks guard it.
    OwnMount *own = nullptr;
    // Why own holds nothing: errno of its open.
    int holdError = 0;
    // libfuse then has fusermount mount even for root, which fails on a
    // /proc/self/fd path: fusermount gets the mount point's path, and the
    // mount is looked for on the held directory afterwards.
    bool autoUnmount = false;
    // Whether libfuse sends the program into the background.
    bool background = false;
};

// A mount that outlives the program must not go unnoticed; in the
// background, where standard error is /dev/null, the line goes to syslog
// too.
void reportMountFault(const MountPlan &plan, const char *what, const std::string &reason,
                      bool daemonized) {
    fprintf(stderr, "%s: %s %s: %s\n", plan.program, what, plan.mountPoint, reason.c_str());
    if (daemonized && plan.background) {
        openlog(logIdent(plan.program), LOG_PID, LOG_USER);
        syslog(LOG_ERR, "%s: %s %s: %s", plan.program, what, plan.mountPoint, reason.c_str());
        closelog();
    }
}

// Ends root's mount in libfuse's order: the device is looked at and closed,
// then the mount detached. An error on the device means that the kernel has
// let the mount go already (fusermount -u ended the loop); then nothing is
// detached. Closing first keeps a fuseblk mount from sending its DESTROY to
// this very thread while it detaches. Takes the channel; true when no mount
// of ours is left.
bool detachOwnMount(const MountPlan &plan, struct fuse_chan *channel, bool daemonized) {
    bool gone = false;
    if (channel != nullptr) {
        struct pollfd device {};
        device.fd = fuse_chan_fd(channel);
        gone = poll(&device, 1, 0) == 1 && (device.revents & POLLERR) != 0;
        fuse_chan_destroy(channel);
    }
    std::string failure;
    if (gone || plan.own->detach(failure)) {
        return true;
    }
    reportMountFault(plan, "cannot unmount", failure, daemonized);
    return false;
}

// Undoes a mount whose setup failed after fuse_mount, as fuse_setup does.
void undoMount(const MountPlan &plan, struct fuse_chan *channel, char *mountPoint,
               bool daemonized) {
    if (plan.own != nullptr) {
        (void)detachOwnMount(plan, channel, daemonized);
    } else {
        fuse_unmount(mountPoint, channel);
    }
}

// What fuse_setup does, step by step and undone as it undoes it, except
// that root's mount goes on the held directory, through its /proc/self/fd
// path, and is recorded before the loop can serve anything. fuse_setup
// cannot: fuse_parse_cmdline resolves the mount point's text, which is what
// it mounts then. fuse_parse_cmdline still gets the user's text, so that its
// messages name what the user gave. mountPoint gets its resolved path,
// which the caller frees.
struct fuse *setUpMount(const MountPlan &plan, struct fuse_args &args,
                        const struct fuse_operations &ops, void *data, char **mountPoint) {
    int multithreaded = 0;
    int foreground = 0;
    if (fuse_parse_cmdline(&args, mountPoint, &multithreaded, &foreground) == -1) {
        return nullptr;
    }
    if (plan.own != nullptr && !plan.own->held()) {
        // libfuse could reach what the host could not a moment before.
        fprintf(stderr, "%s: bad mount point %s: %s\n", plan.program, plan.mountPoint,
                strerror(plan.holdError));
        free(*mountPoint);
        return nullptr;
    }
    const bool throughHeld = plan.own != nullptr && !plan.autoUnmount;
    struct fuse_chan *channel = fuse_mount(throughHeld ? plan.own->heldPath() : *mountPoint, &args);
    if (channel == nullptr) {
        free(*mountPoint);
        return nullptr;
    }
    std::string failure;
    if (plan.own != nullptr && !plan.own->record(failure)) {
        // Not knowing which mount is ours, the host detaches none; closing
        // the device ends the mount's service.
        reportMountFault(plan, "cannot find the mount on", failure, false);
        fuse_chan_destroy(channel);
        free(*mountPoint);
        return nullptr;
    }
    struct fuse *fuse = fuse_new(channel, &args, &ops, sizeof(ops), data);
    if (fuse == nullptr) {
        undoMount(plan, channel, *mountPoint, false);
        free(*mountPoint);
        return nullptr;
    }
    // Once daemonized in the background, standard error is /dev/null.
    const bool daemonized = fuse_daemonize(foreground) == 0;
    if (!daemonized || fuse_set_signal_handlers(fuse_get_session(fuse)) == -1) {
        undoMount(plan, channel, *mountPoint, daemonized);
        fuse_destroy(fuse);
        free(*mountPoint);
        return nullptr;
    }
    return fuse;
}

// What fuse_teardown does: the signal handlers go, the mount is ended, then
// fuse_destroy calls destroyMount when the loop received INIT. False when
// root's mount is left mounted.
bool tearDownMount(const MountPlan &plan, struct fuse *fuse, char *mountPoint) {
    if (plan.own == nullptr) {
        fuse_teardown(fuse, mountPoint);
        return true;
    }
    struct fuse_session *session = fuse_get_session(fuse);
    struct fuse_chan *channel = fuse_session_next_chan(session, nullptr);
    fuse_remove_signal_handlers(session);
    const bool unmounted = detachOwnMount(plan, channel, true);
    fuse_destroy(fuse);
    free(mountPoint);
    return unmounted;
}

}  // namespace

int main(int argc, char **argv) {
#ifdef __GLIBC__
    restartWithHugePages(argv);
#endif
    const char *program = argv[0];
    CommandLine cmd;
    switch (parseCommandLine(argc, argv, cmd)) {
    case ParseResult::Help:
        printUsage(stdout, program);
        return 0;
    case ParseResult::Bad:
        printUsage(stderr, program);
        return 1;
    case ParseResult::Mount:
        break;
    }

    const bool root = geteuid() == 0;
    bool needPermissionChecks = root;
    bool autoUnmount = false;
    if (!checkFuseOptions(program, cmd, needPermissionChecks, autoUnmount)) {
        return 1;
    }
    // libfuse mounts over an empty file too, but the root is a directory,
    // so the kernel would answer every request on such a mount with EIO.
    // A mount point that cannot be reached is left to libfuse to report.
    OwnMount own;
    const OwnMount::HoldResult hold = own.hold(cmd.mountPoint);
    const int holdError = errno;
    if (hold == OwnMount::HoldResult::NotADirectory) {
        fprintf(stderr, "%s: bad mount point %s: %s\n", program, cmd.mountPoint, strerror(ENOTDIR));
        return 1;
    }

    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    if (!buildFuseArgs(program, cmd, needPermissionChecks, args)) {
        fprintf(stderr, "%s: no enough memory\n", program);
        fuse_opt_free_args(&args);
        return 1;
    }

    // libzip turns every entry's DOS time into a time_t with mktime. While
    // TZ is unset, glibc looks at the zone file again on every call (a
    // stat per archive entry); naming the file it would use anyway lets it
    // keep what it read.
    if (getenv("TZ") == nullptr) {
        setenv("TZ", ":/etc/localtime", 0);
    }
    OrvaneData *mounted = initOrvane(program, cmd.archive, cmd.readOnly, cmd.alwaysNtfsTimes);
    if (mounted == nullptr) {
        fuse_opt_free_args(&args);
        return 1;
    }

    mountEnd.program = program;
    mountEnd.archive = cmd.archive;
    // "-o debug" keeps libfuse in the foreground too; the lines then reach
    // standard error as well as syslog.
    mountEnd.background = !cmd.foreground;

    MountPlan plan;
    plan.program = program;
    plan.mountPoint = cmd.mountPoint;
    plan.own = root ? &own : nullptr;
    plan.holdError = holdError;
    plan.autoUnmount = autoUnmount;
    plan.background = mountEnd.background;

    struct fuse_operations ops {};
    fillOperations(ops);
    // What fuse_main does, step by step, so that the signals are blocked
    // between the end of the loop and the teardown, in which the handlers
    // go, the mount is ended and destroy is called.
    char *fuseMountPoint = nullptr;
    struct fuse *fuse = setUpMount(plan, args, ops, mounted, &fuseMountPoint);
    fuse_opt_free_args(&args);
    int result = 1;
    bool unmounted = true;
    if (fuse != nullptr) {
        // "-s" is always given, so the loop is the single-threaded one.
        result = fuse_loop(fuse) == -1 ? 1 : 0;
        blockTerminatingSignals();
        unmounted = tearDownMount(plan, fuse, fuseMountPoint);
    }
    if (!mountEnd.destroyed) {
        // No request was served, so nothing changed and nothing is written.
        (void)finishOrvane(mounted);
    }
    return result == 0 && unmounted && mountEnd.saved ? 0 : 1;
}
