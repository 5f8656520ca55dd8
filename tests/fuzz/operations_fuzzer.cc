// Fuzzes a read-write mount with sequences of operations: the input is
// decoded into create, write, truncate, rename, unlink, mkdir, rmdir, chmod
// and setxattr calls on a small archive, made through the orvane_*
// callbacks in the order and with the preconditions that the kernel gives
// them. Each answer is checked against a simple model of the tree; then
// the mount is ended with orvane_destroy, which saves into the archive
// file, the file is mounted again read-only, and the tree found there must
// equal the model: the same paths, types, permission bits, owners,
// contents, link targets and comments.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fsops/orvane.h"
#include "tests/fsops/requestContext.h"

namespace {

// Every callback runs as this caller through the request context set up once per process, so files
// and directories made by the operations are expected to carry these owners after the reload.
constexpr uid_t CALLER_UID = 1234;
constexpr gid_t CALLER_GID = 567;
// Caps the operations per input; the loop also stops early once the input has no bytes left.
constexpr size_t MAX_OPERATIONS = 48;
// Bounds both write offsets and truncate sizes. It lies well past the 4200-byte "g", so writes and
// truncates can grow files and leave NUL-filled gaps that the model reproduces.
constexpr size_t MAX_OFFSET = 70000;
constexpr size_t MAX_WRITE = 5000;
constexpr size_t MAX_COMMENT = 300;
// The extended attribute through which comments are set and read back: on the root it maps to the
// archive comment, on an entry to that entry's comment.
const char COMMENT_ATTRIBUTE[] = "user.comment";
// A small fixed set of names, several of which already exist in the start archive, so chosen paths
// often collide with existing ones and reach the EEXIST, ENOTEMPTY and replacing-rename answers.
const char *const NAMES[] = {"a", "b", "d", "e", "f", "g", "i", "l"};

enum class Kind { FILE, DIR, LINK };

// What the tree must hold for one path.
struct Node {
    // The start archive stores no owners, so its nodes keep uid and gid 0, which the reload must
    // show.
    Kind kind = Kind::FILE;
    mode_t permissions = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // hasComment is kept apart from comment because setxattr's CREATE/REPLACE answers depend on
    // whether a comment was ever set, even an empty one.
    std::string data;  // contents, or a link's target
    bool hasComment = false;
    std::string comment;
};

// Owners default to 0 for start-archive entries; created files and directories pass the caller's
// ids.
Node makeNode(Kind kind, mode_t permissions, uid_t uid = 0, gid_t gid = 0) {
    Node n;
    n.kind = kind;
    n.permissions = permissions;
    n.uid = uid;
    n.gid = gid;
    return n;
}

// Paths without the leading '/'; the root is "".
typedef std::map<std::string, Node> Model;

// Every operation and answer of the current input, printed when a check
// fails.
std::ostringstream journal;

// Prints the whole journal of the current input before the failed condition, then aborts so that
// libFuzzer records a crash with the full history.
#define CHECK(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            fprintf(stderr, "%s\n%s:%d: check failed: %s\n", journal.str().c_str(), __FILE__, \
                    __LINE__, #cond);                                                         \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

// Evaluates each argument once and ends the journal line the caller started. For example, "unlink
// x" becomes "unlink x -> -2". On a mismatch it reports both values and aborts.
#define CHECK_ANSWER(got, want)                                                             \
    do {                                                                                    \
        const int gotValue = (got);                                                         \
        const int wantValue = (want);                                                       \
        journal << " -> " << gotValue << "\n";                                              \
        if (gotValue != wantValue) {                                                        \
            fprintf(stderr, "%s\n%s:%d: answer %d, model says %d\n", journal.str().c_str(), \
                    __FILE__, __LINE__, gotValue, wantValue);                               \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

// Model paths have no leading slash; the root "" becomes "/", as FUSE passes it.
std::string fusePath(const std::string &path) { return "/" + path; }

// True only for strict descendants. Every non-empty path is below the root. Otherwise the prefix
// compared includes the slash: isBelow("d/f", "d") is true, isBelow("de", "d") and isBelow("d",
// "d") are false.
bool isBelow(const std::string &path, const std::string &dir) {
    return dir.empty() ? !path.empty() : path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// A linear scan of the model; any descendant at all makes the directory non-empty.
bool hasChildren(const Model &model, const std::string &dir) {
    for (const auto &entry : model) {
        if (isBelow(entry.first, dir)) {
            return true;
        }
    }
    return false;
}

// The starting archive: directories with entries of their own and one that
// the archive only implies ("i", above "i/b"), files of less and more than
// one chunk, a link, comments.
struct StartArchive {
    // The raw archive file, copied to disk before every input so that each run starts from the
    // same tree.
    std::string bytes;
    Model model;
};

// Fills the model first and then writes an archive from it, so the model is by construction what
// the first mount should show.
StartArchive makeStartArchive(const std::string &path) {
    StartArchive start;
    Model &m = start.model;
    m[""] = makeNode(Kind::DIR, 0755);
    m[""].hasComment = true;
    m[""].comment = "archive comment";
    m["d"] = makeNode(Kind::DIR, 0750);
    m["d/f"] = makeNode(Kind::FILE, 0644);
    m["d/f"].data = "hello";
    m["e"] = makeNode(Kind::DIR, 0755);
    m["g"] = makeNode(Kind::FILE, 0600);
    // 4200 bytes cycling 'a' to 'z', more than one 4096-byte chunk.
    for (int i = 0; i < 4200; ++i) {
        m["g"].data.push_back(static_cast<char>('a' + i % 26));
    }
    m["g"].hasComment = true;
    m["g"].comment = "entry comment";
    m["l"] = makeNode(Kind::LINK, 0777);
    m["l"].data = "g";
    m["i"] = makeNode(Kind::DIR, 0755);
    m["i/b"] = makeNode(Kind::FILE, 0640);
    m["i/b"].data = "below an implied directory";

    int error = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    CHECK(za != nullptr);
    CHECK(zip_set_archive_comment(za, m[""].comment.data(),
                                  static_cast<zip_uint16_t>(m[""].comment.size())) == 0);
    // Map order puts every parent before its children, for example "d" before "d/f".
    for (const auto &entry : m) {
        if (entry.first.empty()) {
            continue;
        }
        // "i" gets no entry of its own, so the mount must derive it from "i/b"; the model still
        // expects it as a directory with mode 0755 and owner 0.
        if (entry.first == "i") {
            continue;
        }
        const Node &n = entry.second;
        zip_int64_t index;
        mode_t type;
        if (n.kind == Kind::DIR) {
            index = zip_dir_add(za, entry.first.c_str(), 0);
            type = S_IFDIR;
        } else {
            // The buffer is not copied or freed by libzip; the model's strings outlive zip_close,
            // which is when the data is read.
            zip_source_t *src = zip_source_buffer(za, n.data.data(), n.data.size(), 0);
            CHECK(src != nullptr);
            // A link is stored as a file whose contents are its target; the mode written below
            // marks it as a link.
            index = zip_file_add(za, entry.first.c_str(), src, 0);
            type = n.kind == Kind::LINK ? S_IFLNK : S_IFREG;
        }
        CHECK(index >= 0);
        // With ZIP_OPSYS_UNIX the high 16 bits hold the Unix mode. For "d", (040000 | 0750) << 16
        // gives 0x41E80000.
        CHECK(zip_file_set_external_attributes(
                  za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                  static_cast<zip_uint32_t>(type | n.permissions) << 16) == 0);
        if (n.hasComment) {
            CHECK(zip_file_set_comment(za, static_cast<zip_uint64_t>(index), n.comment.data(),
                                       static_cast<zip_uint16_t>(n.comment.size()), 0) == 0);
        }
    }
    // Nothing reaches the disk before zip_close, so the file is read back only after it.
    CHECK(zip_close(za) == 0);

    FILE *f = fopen(path.c_str(), "rb");
    CHECK(f != nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        start.bytes.append(buf, n);
    }
    fclose(f);
    return start;
}

// fclose is checked as well, since buffered write errors can surface only there.
void writeFile(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    CHECK(f != nullptr);
    CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    CHECK(fclose(f) == 0);
}

// Plain storage, not a string: the exit handler below runs after static
// objects are destroyed.
char workDir[PATH_MAX];

// Removes only the two files this fuzzer writes; rmdir then fails quietly if anything else is
// left.
void removeWorkDirectory() {
    for (const char *name : {"/ops.zip", "/start.zip"}) {
        unlink((std::string(workDir) + name).c_str());
    }
    rmdir(workDir);
}

// Every input writes the archive twice; memory-backed when there is such a
// place, so that a busy disk does not make inputs time out.
std::string workDirectory() {
    // The static buffer is zero-initialized, so an empty string marks the first call.
    if (workDir[0] == '\0') {
        const char *tmp = getenv("TMPDIR");
        struct stat st;
        std::string base = tmp != nullptr ? tmp : "/tmp";
        // /dev/shm is used only when TMPDIR is unset and it is a writable directory; an explicit
        // TMPDIR always wins.
        if (tmp == nullptr && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
            access("/dev/shm", W_OK) == 0) {
            base = "/dev/shm";
        }
        const std::string pattern = base + "/orvane-ops-XXXXXX";
        // Strictly less, so the terminating NUL also fits.
        CHECK(pattern.size() < sizeof(workDir));
        memcpy(workDir, pattern.c_str(), pattern.size() + 1);
        // mkdtemp rewrites the XXXXXX in place, leaving the directory's real name in workDir.
        CHECK(mkdtemp(workDir) != nullptr);
        // libFuzzer ends a run through exit(); a crash leaves the directory
        // for a look at the archive.
        atexit(removeWorkDirectory);
    }
    return workDir;
}

// ---- choosing operations --------------------------------------------------

std::vector<std::string> pathsWhere(const Model &model,
                                    bool (*keep)(const std::string &, const Node &)) {
    // Results come in map order, so the same input bytes pick the same path.
    std::vector<std::string> out;
    for (const auto &entry : model) {
        if (keep(entry.first, entry.second)) {
            out.push_back(entry.first);
        }
    }
    return out;
}

// Callers never pass an empty list: the root directory is never removed from the model, and
// doWrite returns before picking from an empty list.
std::string pickFrom(FuzzedDataProvider &in, const std::vector<std::string> &paths) {
    return paths[in.ConsumeIntegralInRange<size_t>(0, paths.size() - 1)];
}

// A path that exists in the model, other than the root.
std::string anyNode(FuzzedDataProvider &in, const Model &model) {
    // Returns "" when only the root is left, which callers take as "nothing to pick".
    std::vector<std::string> paths =
        pathsWhere(model, [](const std::string &p, const Node &) { return !p.empty(); });
    return paths.empty() ? std::string() : pickFrom(in, paths);
}

// A name under an existing directory: it may exist or not.
std::string childPath(FuzzedDataProvider &in, const Model &model) {
    // Always has at least the root to choose from.
    const std::string dir = pickFrom(in, pathsWhere(model, [](const std::string &, const Node &n) {
                                         return n.kind == Kind::DIR;
                                     }));
    // Directory "d" and name "f" give the existing "d/f"; the root and "a" give "a".
    const std::string name = NAMES[in.ConsumeIntegralInRange<size_t>(0, std::size(NAMES) - 1)];
    return dir.empty() ? name : dir + "/" + name;
}

// Either a node that exists or a name that may not.
std::string somePath(FuzzedDataProvider &in, const Model &model) {
    // If only the root exists, anyNode gives "" and this falls back to a child name, so the result
    // is never the root.
    if (in.ConsumeBool()) {
        const std::string p = anyNode(in, model);
        if (!p.empty()) {
            return p;
        }
    }
    return childPath(in, model);
}

// ---- operations ------------------------------------------------------------

void resizeData(std::string &data, size_t size) { data.resize(size, '\0'); }

// Any existing path, even a directory or link, must answer -EEXIST. A new file starts empty, owned
// by the caller.
void doCreate(FuzzedDataProvider &in, Model &model) {
    const std::string path = childPath(in, model);
    const mode_t perm = in.ConsumeIntegralInRange<mode_t>(0, 07777);
    // The mode is logged in octal, and the stream is switched back to decimal for the numbers
    // logged after it.
    journal << "create " << path << " 0" << std::oct << perm << std::dec;
    struct fuse_file_info fi {};
    const bool exists = model.count(path) != 0;
    CHECK_ANSWER(orvane_create(fusePath(path).c_str(), S_IFREG | perm, &fi), exists ? -EEXIST : 0);
    if (!exists) {
        model[path] = makeNode(Kind::FILE, perm, CALLER_UID, CALLER_GID);
        // A handle exists only after a successful create, so only then is it released.
        CHECK(orvane_release(fusePath(path).c_str(), &fi) == 0);
    }
}

// Writes only to regular files, opening and releasing them around the write as the kernel would.
void doWrite(FuzzedDataProvider &in, Model &model) {
    std::vector<std::string> files =
        pathsWhere(model, [](const std::string &, const Node &n) { return n.kind == Kind::FILE; });
    if (files.empty()) {
        return;
    }
    const std::string path = pickFrom(in, files);
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, MAX_OFFSET);
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, MAX_WRITE);
    const char fill = static_cast<char>(in.ConsumeIntegral<uint8_t>());
    std::string bytes(length, fill);
    // Every seventh byte is replaced by its index, so shifted or misplaced data shows up. For
    // length 15, bytes 0, 7 and 14 hold 0, 7 and 14, and the rest hold the fill byte.
    for (size_t i = 0; i < length; i += 7) {
        bytes[i] = static_cast<char>(i);
    }
    journal << "write " << path << " " << length << " at " << offset;
    struct fuse_file_info fi {};
    CHECK(orvane_open(fusePath(path).c_str(), &fi) == 0);
    CHECK_ANSWER(
        orvane_write(fusePath(path).c_str(), bytes.data(), length, static_cast<off_t>(offset), &fi),
        static_cast<int>(length));
    CHECK(orvane_release(fusePath(path).c_str(), &fi) == 0);
    std::string &data = model[path].data;
    // A write past the end grows the model with NULs first: 10 bytes at 5000 on "hello" give 5010
    // bytes, NUL from 5 to 4999.
    if (data.size() < offset + length) {
        resizeData(data, offset + length);
    }
    data.replace(offset, length, bytes);
}

// The path may not exist. Expected answers are -ENOENT for a missing path, -EISDIR for a
// directory, and otherwise a resize that pads with NULs when it grows.
void doTruncate(FuzzedDataProvider &in, Model &model) {
    const std::string path = somePath(in, model);
    const auto it = model.find(path);
    if (it != model.end() && it->second.kind == Kind::LINK) {
        return;  // the kernel follows links
    }
    const size_t size = in.ConsumeIntegralInRange<size_t>(0, MAX_OFFSET);
    journal << "truncate " << path << " " << size;
    int want = 0;
    if (it == model.end()) {
        want = -ENOENT;
    } else if (it->second.kind == Kind::DIR) {
        want = -EISDIR;
    }
    CHECK_ANSWER(orvane_truncate(fusePath(path).c_str(), static_cast<off_t>(size)), want);
    if (want == 0) {
        resizeData(it->second.data, size);
    }
}

// Moves an existing non-root node onto a name under some directory, which may replace a file or an
// empty directory of the same kind.
void doRename(FuzzedDataProvider &in, Model &model) {
    const std::string from = anyNode(in, model);
    if (from.empty()) {
        return;
    }
    const std::string to = childPath(in, model);
    // What the kernel never passes on: equal paths, one inside the other, a
    // directory onto a non-directory or the other way round.
    if (to == from || isBelow(to, from) || isBelow(from, to)) {
        return;
    }
    const bool fromDir = model[from].kind == Kind::DIR;
    const auto target = model.find(to);
    if (target != model.end() && (target->second.kind == Kind::DIR) != fromDir) {
        return;
    }
    journal << "rename " << from << " " << to;
    // Only a directory may land on a directory here, and a non-empty target must be refused while
    // leaving the model unchanged.
    if (target != model.end() && fromDir && hasChildren(model, to)) {
        CHECK_ANSWER(orvane_rename(fusePath(from).c_str(), fusePath(to).c_str()), -ENOTEMPTY);
        return;
    }
    CHECK_ANSWER(orvane_rename(fusePath(from).c_str(), fusePath(to).c_str()), 0);
    // The replaced target disappears first, so it is not mixed up with the moved subtree.
    model.erase(to);
    // Moved entries are gathered apart and inserted afterwards, so the loop never meets keys it
    // has just added.
    Model moved;
    for (auto it = model.begin(); it != model.end();) {
        if (it->first == from || isBelow(it->first, from)) {
            // The old prefix is swapped for the new one: from "d" to "e/a" turns "d/f" into
            // "e/a/f".
            moved[to + it->first.substr(from.size())] = it->second;
            it = model.erase(it);
        } else {
            ++it;
        }
    }
    model.insert(moved.begin(), moved.end());
}

// Files and links are removed; a directory must answer -EISDIR, and a missing path -ENOENT.
void doUnlink(FuzzedDataProvider &in, Model &model) {
    const std::string path = somePath(in, model);
    journal << "unlink " << path;
    const auto it = model.find(path);
    if (it == model.end()) {
        CHECK_ANSWER(orvane_unlink(fusePath(path).c_str()), -ENOENT);
    } else if (it->second.kind == Kind::DIR) {
        CHECK_ANSWER(orvane_unlink(fusePath(path).c_str()), -EISDIR);
    } else {
        CHECK_ANSWER(orvane_unlink(fusePath(path).c_str()), 0);
        model.erase(it);
    }
}

// The checks run in this order: missing, then not a directory, then not empty. somePath never
// yields the root, so the root is never removed.
void doRmdir(FuzzedDataProvider &in, Model &model) {
    const std::string path = somePath(in, model);
    journal << "rmdir " << path;
    const auto it = model.find(path);
    if (it == model.end()) {
        CHECK_ANSWER(orvane_rmdir(fusePath(path).c_str()), -ENOENT);
    } else if (it->second.kind != Kind::DIR) {
        CHECK_ANSWER(orvane_rmdir(fusePath(path).c_str()), -ENOTDIR);
    } else if (hasChildren(model, path)) {
        CHECK_ANSWER(orvane_rmdir(fusePath(path).c_str()), -ENOTEMPTY);
    } else {
        CHECK_ANSWER(orvane_rmdir(fusePath(path).c_str()), 0);
        model.erase(it);
    }
}

// An existing name is skipped, because the kernel answers EEXIST from its lookup without calling
// mkdir.
void doMkdir(FuzzedDataProvider &in, Model &model) {
    const std::string path = childPath(in, model);
    if (model.count(path) != 0) {
        return;  // the kernel finds it first
    }
    const mode_t perm = in.ConsumeIntegralInRange<mode_t>(0, 07777);
    journal << "mkdir " << path << " 0" << std::oct << perm << std::dec;
    CHECK_ANSWER(orvane_mkdir(fusePath(path).c_str(), perm), 0);
    model[path] = makeNode(Kind::DIR, perm, CALLER_UID, CALLER_GID);
}

void doChmod(FuzzedDataProvider &in, Model &model) {
    const std::string path = anyNode(in, model);
    // The || stops before model[path] when the path is empty, so no root entry is touched by
    // accident.
    if (path.empty() || model[path].kind == Kind::LINK) {
        return;  // the kernel follows links
    }
    const mode_t perm = in.ConsumeIntegralInRange<mode_t>(0, 07777);
    journal << "chmod " << path << " 0" << std::oct << perm << std::dec;
    CHECK_ANSWER(orvane_chmod(fusePath(path).c_str(), perm), 0);
    model[path].permissions = perm;
}

// Either branch yields a path already in the model, so model[path] never adds a node.
void doSetComment(FuzzedDataProvider &in, Model &model) {
    // The root too: its comment is the archive's.
    std::string path = in.ConsumeBool() ? std::string() : anyNode(in, model);
    Node &n = model[path];
    if (n.kind == Kind::LINK) {
        return;  // the kernel refuses user attributes on links
    }
    // Flags run from 0 to 3. With 3, a node that has a comment answers -EEXIST because CREATE is
    // checked first; one without a comment answers -ENODATA.
    const int flags = in.ConsumeIntegralInRange<int>(0, XATTR_CREATE | XATTR_REPLACE);
    std::string value;
    if (path.empty()) {
        // libzip keeps an archive comment only when it is UTF-8.
        value = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 40));
        for (char &c : value) {
            // Each byte becomes an uppercase ASCII letter: 0 gives 'A' and 27 gives 'B'.
            c = static_cast<char>('A' + static_cast<unsigned char>(c) % 26);
        }
    } else {
        value = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, MAX_COMMENT));
    }
    journal << "setxattr " << path << " flags " << flags << " size " << value.size();
    int want = 0;
    if ((flags & XATTR_CREATE) != 0 && n.hasComment) {
        want = -EEXIST;
    } else if ((flags & XATTR_REPLACE) != 0 && !n.hasComment) {
        want = -ENODATA;
    } else if (!value.empty() && value[0] == '\0') {
        // The next mount would read it as no comment.
        want = -EINVAL;
    }
    CHECK_ANSWER(orvane_setxattr(fusePath(path).c_str(), COMMENT_ATTRIBUTE, value.data(),
                                 value.size(), flags),
                 want);
    // The model changes only when the callback was expected to succeed.
    if (want == 0) {
        n.hasComment = true;
        n.comment = value;
    }
}

// ---- comparing with the saved archive --------------------------------------

int collectName(void *buf, const char *name, const struct stat *, off_t) {
    // Used as the readdir filler: buf is the vector handed to readdir, and returning 0 asks for
    // more names.
    static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

// Every path of the mounted tree, walked through readdir from the root.
std::vector<std::string> listTree() {
    // A depth-first walk with an explicit stack; getattr on each name decides whether to descend
    // into it.
    std::vector<std::string> all;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string dir = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        CHECK(orvane_readdir(fusePath(dir).c_str(), &names, collectName, 0, nullptr) == 0);
        for (const std::string &name : names) {
            // The dot entries are not part of the model.
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = dir.empty() ? name : dir + "/" + name;
            all.push_back(path);
            struct stat st;
            CHECK(orvane_getattr(fusePath(path).c_str(), &st) == 0);
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(path);
            }
        }
    }
    // std::sort orders strings the way std::map orders its keys, so the result can be compared
    // directly with the model.
    std::sort(all.begin(), all.end());
    return all;
}

std::string readContents(const std::string &path, size_t size) {
    struct fuse_file_info fi {};
    CHECK(orvane_open(fusePath(path).c_str(), &fi) == 0);
    // One byte more than expected, so a file longer than the model trips CHECK(got <= size)
    // instead of being silently cut short.
    std::string data(size + 1, '\0');
    size_t got = 0;
    for (;;) {
        const int n = orvane_read(fusePath(path).c_str(), &data[got], data.size() - got,
                                  static_cast<off_t>(got), &fi);
        CHECK(n >= 0);
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
        CHECK(got <= size);
    }
    CHECK(orvane_release(fusePath(path).c_str(), &fi) == 0);
    data.resize(got);
    return data;
}

// A stored comment that is empty or starts with a NUL byte reads as none.
bool commentShows(const Node &n) {
    // Matches how the next mount reads comments, as doSetComment's EINVAL case relies on.
    return n.hasComment && !n.comment.empty() && n.comment[0] != '\0';
}

void checkComment(const std::string &path, const Node &want) {
    // Larger than any comment the operations can set, which is at most 300 bytes.
    char buf[70000];
    const int n = orvane_getxattr(fusePath(path).c_str(), COMMENT_ATTRIBUTE, buf, sizeof(buf));
    if (commentShows(want)) {
        CHECK(n == static_cast<int>(want.comment.size()));
        CHECK(std::string(buf, static_cast<size_t>(n)) == want.comment);
    } else {
        CHECK(n == -ENODATA);
    }
}

// The root is left out of the expected list because listTree reports only what lies below it.
void checkSavedTree(const Model &model) {
    std::vector<std::string> want;
    for (const auto &entry : model) {
        if (!entry.first.empty()) {
            want.push_back(entry.first);
        }
    }
    const std::vector<std::string> got = listTree();
    // On a mismatch the saved paths are added to the journal, so the failure report shows both
    // sides.
    if (got != want) {
        for (const std::string &p : got) {
            journal << "saved: " << p << "\n";
        }
    }
    CHECK(got == want);

    // The root's comment is the archive comment.
    checkComment("", model.at(""));
    for (const std::string &path : want) {
        const Node &n = model.at(path);
        struct stat st;
        CHECK(orvane_getattr(fusePath(path).c_str(), &st) == 0);
        const mode_t type = n.kind == Kind::DIR    ? S_IFDIR
                            : n.kind == Kind::LINK ? S_IFLNK
                                                   : S_IFREG;
        journal << "checking " << path << " mode 0" << std::oct << st.st_mode << std::dec << " uid "
                << st.st_uid << " gid " << st.st_gid << " size " << st.st_size << "\n";
        CHECK((st.st_mode & S_IFMT) == type);
        // All twelve permission bits must survive, including setuid, setgid and sticky.
        CHECK((st.st_mode & 07777) == n.permissions);
        CHECK(st.st_uid == n.uid && st.st_gid == n.gid);
        if (n.kind == Kind::FILE) {
            CHECK(static_cast<size_t>(st.st_size) == n.data.size());
            CHECK(readContents(path, n.data.size()) == n.data);
        } else if (n.kind == Kind::LINK) {
            char target[PATH_MAX];
            CHECK(orvane_readlink(fusePath(path).c_str(), target, sizeof(target)) == 0);
            CHECK(std::string(target) == n.data);
        }
        // Links never receive comments in doSetComment, so none are checked for them.
        if (n.kind != Kind::LINK) {
            checkComment(path, n);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once per process: the archive path, the start archive with its model, and the request
    // context whose private data is swapped for each mount.
    static const std::string archive = workDirectory() + "/ops.zip";
    static const StartArchive start = makeStartArchive(workDirectory() + "/start.zip");
    static RequestContext context(nullptr, CALLER_UID, CALLER_GID);
    // Clears the journal so that a report shows only the current input.
    journal.str("");

    // Overwrites the previous input's saved archive with the start bytes.
    writeFile(archive, start.bytes);
    // Callbacks find the mount through the context's private data, so it is set before any
    // operation.
    OrvaneData *mount = initOrvane("operations_fuzzer", archive.c_str(), false, false);
    CHECK(mount != nullptr);
    fuse_get_context()->private_data = mount;

    // A copy, so the shared start model stays intact for later inputs.
    Model model = start.model;
    FuzzedDataProvider in(data, size);
    for (size_t i = 0; i < MAX_OPERATIONS && in.remaining_bytes() > 0; ++i) {
        // Values 0 to 7 choose one operation each; 8 falls to the default and sets a comment.
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:
            doCreate(in, model);
            break;
        case 1:
            doWrite(in, model);
            break;
        case 2:
            doTruncate(in, model);
            break;
        case 3:
            doRename(in, model);
            break;
        case 4:
            doUnlink(in, model);
            break;
        case 5:
            doMkdir(in, model);
            break;
        case 6:
            doRmdir(in, model);
            break;
        case 7:
            doChmod(in, model);
            break;
        default:
            doSetComment(in, model);
            break;
        }
    }
    journal << "unmount\n";
    // A crash inside the save or the close shows no journal; replaying the
    // input with ORVANE_FUZZ_TRACE set prints it first.
    if (getenv("ORVANE_FUZZ_TRACE") != nullptr) {
        fprintf(stderr, "%s", journal.str().c_str());
    }
    // Ends the mount and saves the tree into the archive file before it is checked.
    orvane_destroy(mount);

    // libzip writes no archive without entries: it removes the file, the
    // archive comment with it.
    if (model.size() == 1) {
        struct stat st;
        CHECK(stat(archive.c_str(), &st) != 0 && errno == ENOENT);
        return 0;
    }
    // Differs from the first mount only in the third argument, which is true here for the
    // read-only reload.
    OrvaneData *saved = initOrvane("operations_fuzzer", archive.c_str(), true, false);
    CHECK(saved != nullptr);
    fuse_get_context()->private_data = saved;
    checkSavedTree(model);
    orvane_destroy(saved);
    // Clears the context so no pointer to the destroyed mount remains between inputs.
    fuse_get_context()->private_data = nullptr;
    // Removes the saved archive; the next input writes a fresh copy of the start bytes anyway.
    unlink(archive.c_str());
    return 0;
}
