// The content callbacks called directly: the answers for paths and sizes
// the kernel would never send, the owners and modes of new nodes, and a
// whole session handed to orvane_destroy and found in the archive after it.
#include "fsops/orvane.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/support/timespecs.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// Builds an archive holding d/, d/f containing "12345" and e containing "entry", then mounts it
// writable. TearDown frees without saving, so the archive is written only in tests that call
// destroy().
class ContentOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        b.file("d/f", "12345").unixMode(0100644);
        b.file("e", "entry").unixMode(0100600);
        b.write(path);
        mount(false);
    }
    void TearDown() override { unmountWithoutSaving(); }

    // readOnly goes in as the third argument of initOrvane. The ASSERT only returns from this
    // helper.
    void mount(bool readOnly) {
        data = initOrvane("contentOps_test", path.c_str(), readOnly, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    // The context is built from data, so it is dropped before data is freed. Setting data to
    // nullptr makes a second call harmless.
    void unmountWithoutSaving() {
        context.reset();
        delete data;
        data = nullptr;
    }
    // As FUSE ends a mount: the object is saved and freed.
    void destroy() {
        // orvane_destroy frees data, so data is set to nullptr to keep TearDown from freeing it
        // again.
        orvane_destroy(data);
        data = nullptr;
        context.reset();
    }
    struct stat attr(const char *p) {
        struct stat st;
        EXPECT_EQ(0, orvane_getattr(p, &st)) << p;
        return st;
    }
    // Takes the size from getattr and expects a single read at offset 0 to return all of it.
    std::string readAll(const char *p) {
        struct fuse_file_info fi {};
        EXPECT_EQ(0, orvane_open(p, &fi)) << p;
        std::string out(attr(p).st_size, '\0');
        EXPECT_EQ(static_cast<int>(out.size()), orvane_read(p, &out[0], out.size(), 0, &fi));
        EXPECT_EQ(0, orvane_release(p, &fi));
        return out;
    }

    TempDir tmp;
    // Relies on tmp being declared, and so constructed, before this member.
    const std::string path = tmp.file("a.zip");
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

// The archive after the mount ended, read through libzip.
struct Saved {
    // za stays null if the open fails, and tests check s.za before using it.
    explicit Saved(const std::string &path) {
        int err = 0;
        za = zip_open(path.c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(nullptr, za) << err;
    }
    ~Saved() {
        if (za != nullptr) {
            zip_discard(za);
        }
    }
    // Gets the size from zip_stat, then expects a single zip_fread to return exactly that many
    // bytes.
    std::string contents(const char *name) const {
        zip_stat_t st;
        if (zip_stat(za, name, 0, &st) != 0) {
            ADD_FAILURE() << name << " is not in the archive";
            return "";
        }
        zip_file_t *f = zip_fopen(za, name, 0);
        std::string out(st.size, '\0');
        EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, &out[0], st.size)) << name;
        zip_fclose(f);
        return out;
    }
    // The Unix mode sits in the upper 16 bits of the external attributes. For example, a word of
    // 0100644 << 16 gives S_IFREG | 0644. opsys is not checked.
    mode_t mode(const char *name) const {
        zip_uint8_t opsys = 0;
        zip_uint32_t word = 0;
        zip_int64_t i = zip_name_locate(za, name, 0);
        EXPECT_GE(i, 0) << name;
        EXPECT_EQ(0, zip_file_get_external_attributes(za, i, 0, &opsys, &word)) << name;
        return word >> 16;
    }
    // The owner and group in the entry's Info-ZIP new Unix field at
    // location (ZIP_FL_LOCAL or ZIP_FL_CENTRAL); false when it has none.
    bool owner(const char *name, zip_flags_t location, uid_t &uid, gid_t &gid) const {
        // Only the first field with this id, at the given location, is read.
        const zip_int64_t i = zip_name_locate(za, name, 0);
        EXPECT_GE(i, 0) << name;
        zip_uint16_t len = 0;
        const zip_uint8_t *field = zip_file_extra_field_get_by_id(
            za, static_cast<zip_uint64_t>(i), FieldId::INFOZIP_NEW_UNIX, 0, &len, location);
        return field != nullptr &&
               ExtraField::parseUnixUidGidField(FieldId::INFOZIP_NEW_UNIX, len, field, uid, gid);
    }
    zip_t *za = nullptr;
};

TEST_F(ContentOpsTest, CreateGivesAnOpenEmptyFileOfTheCaller) {
    context->setCaller(1000, 100);
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_create("/d/new", S_IFREG | 0640, &fi));
    FileNode *node = data->find("d/new");
    ASSERT_NE(nullptr, node);
    // The handle carries the node's address, and write and read below use the handle only: the
    // path "/ignored" does not stop them.
    EXPECT_EQ(reinterpret_cast<uint64_t>(node), fi.fh);

    const struct stat st = attr("/d/new");
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(1000u, st.st_uid);
    EXPECT_EQ(100u, st.st_gid);
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), st.st_mode);
    // The new file's change time is expected to equal that of its directory.
    EXPECT_TRUE(sameTime(st.st_ctim, attr("/d").st_ctim));

    EXPECT_EQ(3, orvane_write("/ignored", "abc", 3, 0, &fi));
    char buf[8];
    EXPECT_EQ(3, orvane_read("/ignored", buf, sizeof(buf), 0, &fi));
    EXPECT_EQ("abc", std::string(buf, 3));
    EXPECT_EQ(0, orvane_release("/d/new", &fi));
    EXPECT_EQ("abc", readAll("/d/new"));
}

TEST_F(ContentOpsTest, RefusedPathsChangeNothing) {
    struct Op {
        const char *name;
        std::function<int(const char *)> call;
    };
    const Op ops[] = {
        {"create",
         [](const char *p) {
             struct fuse_file_info fi {};
             return orvane_create(p, S_IFREG | 0644, &fi);
         }},
        {"mknod", [](const char *p) { return orvane_mknod(p, S_IFIFO | 0644, 0); }},
        {"symlink", [](const char *p) { return orvane_symlink("target", p); }},
    };
    struct Case {
        const char *path;
        int result;
    };
    // The empty path is refused with -EACCES. Any existing path, with or without a trailing slash,
    // is refused with -EEXIST.
    const Case cases[] = {
        {"", -EACCES}, {"/", -EEXIST}, {"/d", -EEXIST}, {"/d/", -EEXIST}, {"/d/f", -EEXIST},
    };
    // Snapshots the file count, d's child list (order included) and the change times of d and the
    // root, so a refused call that alters any of them is caught.
    const size_t files = data->numFiles();
    const std::list<FileNode *> children = data->find("d")->children;
    const struct timespec dirChange = attr("/d").st_ctim;
    const struct timespec rootChange = attr("/").st_ctim;
    for (const Op &op : ops) {
        for (const Case &c : cases) {
            EXPECT_EQ(c.result, op.call(c.path)) << op.name << " '" << c.path << "'";
            EXPECT_EQ(files, data->numFiles()) << op.name << " '" << c.path << "'";
        }
    }
    EXPECT_EQ(children, data->find("d")->children);
    EXPECT_TRUE(sameTime(dirChange, attr("/d").st_ctim));
    EXPECT_TRUE(sameTime(rootChange, attr("/").st_ctim));
    EXPECT_EQ("12345", readAll("/d/f"));
}

TEST_F(ContentOpsTest, MknodMakesANodeOfTheGivenType) {
    context->setCaller(1000, 100);
    struct Case {
        const char *path;
        mode_t mode;
        dev_t device;
    };
    // Only the character and block cases carry a device number. A regular file made through mknod
    // must come out empty, like one made by create.
    const Case cases[] = {
        {"/fifo", S_IFIFO | 0600, 0},
        {"/chr", S_IFCHR | 0620, makedev(4, 64)},
        {"/blk", S_IFBLK | 0660, makedev(259, 300)},
        {"/sock", S_IFSOCK | 0755, 0},
        {"/d/reg", S_IFREG | 0644, 0},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, orvane_mknod(c.path, c.mode, c.device)) << c.path;
        const struct stat st = attr(c.path);
        EXPECT_EQ(c.mode, st.st_mode) << c.path;
        EXPECT_EQ(c.device, st.st_rdev) << c.path;
        EXPECT_EQ(0, st.st_size) << c.path;
        EXPECT_EQ(1000u, st.st_uid) << c.path;
        EXPECT_EQ(100u, st.st_gid) << c.path;
    }
}

// In a mount open to other users a link is its maker's, as a file is: in a
// sticky directory only its owner may remove it again.
TEST_F(ContentOpsTest, SymlinkBelongsToTheCaller) {
    // Every node made after this call gets uid 1000 and gid 100 as its owner.
    context->setCaller(1234, 5678);
    const std::string target = "../some/target";
    ASSERT_EQ(0, orvane_symlink(target.c_str(), "/d/link"));
    const struct stat st = attr("/d/link");
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0777), st.st_mode);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(static_cast<off_t>(target.size()), st.st_size);
    char buf[64];
    ASSERT_EQ(0, orvane_readlink("/d/link", buf, sizeof(buf)));
    EXPECT_EQ(target, std::string(buf));

    // Another caller's link is that caller's.
    context->setCaller(70000, 80000);
    ASSERT_EQ(0, orvane_symlink("d/f", "/wide"));
    EXPECT_EQ(70000u, attr("/wide").st_uid);
    EXPECT_EQ(80000u, attr("/wide").st_gid);

    // Saves the mount. The owner is then checked in both the local and the central header of each
    // link.
    destroy();
    Saved s(path);
    ASSERT_NE(nullptr, s.za);
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
    };
    for (const Case &c : {Case{"d/link", 1234, 5678}, Case{"wide", 70000, 80000}}) {
        for (zip_flags_t location : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
            uid_t uid = 0;
            gid_t gid = 0;
            ASSERT_TRUE(s.owner(c.name, location, uid, gid)) << c.name << " " << location;
            EXPECT_EQ(c.uid, uid) << c.name << " " << location;
            EXPECT_EQ(c.gid, gid) << c.name << " " << location;
        }
    }
    // A link is saved as an entry whose contents are its target and whose mode is S_IFLNK | 0777.
    EXPECT_EQ(target, s.contents("d/link"));
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0777), s.mode("d/link"));
}

TEST_F(ContentOpsTest, TruncateRefusals) {
    struct Case {
        const char *path;
        off_t size;
        int result;
    };
    // The order of checks shows in the results: "/missing" with -1 gives -EINVAL, but with 0 gives
    // -ENOENT. Directories, the root included, give -EISDIR.
    const Case cases[] = {
        // The empty path first, then a negative size, even for a missing path.
        {"", -1, -EACCES},     {"", 5, -EACCES},         {"/missing", -1, -EINVAL},
        {"/d/f", -1, -EINVAL}, {"/missing", 0, -ENOENT}, {"/d", 0, -EISDIR},
        {"/", 0, -EISDIR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, orvane_truncate(c.path, c.size)) << "'" << c.path << "' " << c.size;
    }
    EXPECT_EQ("12345", readAll("/d/f"));
}

TEST_F(ContentOpsTest, TruncateShrinksAndGrowsWithZeros) {
    ASSERT_EQ(0, orvane_truncate("/d/f", 2));
    EXPECT_EQ("12", readAll("/d/f"));
    ASSERT_EQ(0, orvane_truncate("/d/f", 4100));
    // Growing from 2 bytes to 4100 adds 4098 zero bytes after "12".
    EXPECT_EQ("12" + std::string(4098, '\0'), readAll("/d/f"));

    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_create("/new", S_IFREG | 0644, &fi));
    EXPECT_EQ(0, orvane_release("/new", &fi));
    ASSERT_EQ(0, orvane_truncate("/new", 3));
    EXPECT_EQ(std::string(3, '\0'), readAll("/new"));
}

TEST_F(ContentOpsTest, WriteAndFtruncateThroughTheHandle) {
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_open("/e", &fi));
    // A negative offset is refused. Writing 2 bytes at offset 10 of the 5-byte "entry" leaves
    // bytes 5 to 9 as zeros, so the read returns 12 bytes.
    EXPECT_EQ(-EINVAL, orvane_write("/e", "XY", 2, -1, &fi));
    EXPECT_EQ(2, orvane_write("/e", "XY", 2, 10, &fi));
    char buf[32];
    ASSERT_EQ(12, orvane_read("/e", buf, sizeof(buf), 0, &fi));
    EXPECT_EQ(std::string("entry") + std::string(5, '\0') + "XY", std::string(buf, 12));

    EXPECT_EQ(-EINVAL, orvane_ftruncate("/e", -1, &fi));
    EXPECT_EQ(0, orvane_ftruncate("/e", 3, &fi));
    EXPECT_EQ(3, orvane_read("/e", buf, sizeof(buf), 0, &fi));
    EXPECT_EQ("ent", std::string(buf, 3));
    EXPECT_EQ(0, orvane_release("/e", &fi));
    EXPECT_EQ("ent", readAll("/e"));
}

// big is comma-separated decimal numbers, 10000 bytes or a little more. It is written at offsets
// 0, 3000, 6000 and 9000, and the last piece holds the rest.
TEST_F(ContentOpsTest, DestroyWritesTheSessionIntoTheArchive) {
    std::string big;
    for (int i = 0; big.size() < 10000; ++i) {
        big += std::to_string(i) + ",";
    }
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_create("/d/new", S_IFREG | 0640, &fi));
    // Written in uneven pieces, as the kernel may send them.
    for (size_t off = 0; off < big.size(); off += 3000) {
        const size_t n = std::min<size_t>(3000, big.size() - off);
        ASSERT_EQ(static_cast<int>(n),
                  orvane_write("/d/new", big.data() + off, n, static_cast<off_t>(off), &fi));
    }
    EXPECT_EQ(0, orvane_release("/d/new", &fi));
    ASSERT_EQ(0, orvane_open("/d/f", &fi));
    // Overwrites bytes 1 and 2 of "12345", so the saved contents are "1ab45".
    ASSERT_EQ(2, orvane_write("/d/f", "ab", 2, 1, &fi));
    EXPECT_EQ(0, orvane_release("/d/f", &fi));
    ASSERT_EQ(0, orvane_truncate("/e", 2));
    ASSERT_EQ(0, orvane_mknod("/fifo", S_IFIFO | 0600, 0));
    ASSERT_EQ(0, orvane_symlink("d/new", "/link"));
    ASSERT_EQ(0, orvane_mknod("/empty", S_IFREG | 0444, 0));
    destroy();

    Saved s(path);
    ASSERT_NE(nullptr, s.za);
    EXPECT_EQ(big, s.contents("d/new"));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0640), s.mode("d/new"));
    EXPECT_EQ("1ab45", s.contents("d/f"));
    EXPECT_EQ("en", s.contents("e"));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0600), s.mode("e"));
    EXPECT_EQ("", s.contents("fifo"));
    EXPECT_EQ(static_cast<mode_t>(S_IFIFO | 0600), s.mode("fifo"));
    EXPECT_EQ("d/new", s.contents("link"));
    EXPECT_EQ(static_cast<mode_t>(S_IFLNK | 0777), s.mode("link"));
    EXPECT_EQ("", s.contents("empty"));
    EXPECT_EQ(static_cast<mode_t>(S_IFREG | 0444), s.mode("empty"));
}

// Equal bytes, modification time and inode show the archive was neither rewritten nor replaced.
TEST_F(ContentOpsTest, DestroyOfAnUnchangedMountWritesNothing) {
    // Reading and listing change nothing that is stored.
    EXPECT_EQ("12345", readAll("/d/f"));
    struct stat before;
    // This is the system stat, so it reads the archive file on disk, not a mounted path.
    ASSERT_EQ(0, stat(path.c_str(), &before));
    const std::string bytesBefore = readFileBytes(path);
    destroy();
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(bytesBefore, readFileBytes(path));
    EXPECT_TRUE(sameTime(before.st_mtim, after.st_mtim));
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A path that held no archive and received nothing stays empty.
    const std::string none = tmp.file("none.zip");
    data = initOrvane("contentOps_test", none.c_str(), false, false);
    ASSERT_NE(nullptr, data);
    context.reset(new RequestContext(data));
    destroy();
    // The mount of a path with no archive leaves no file there after destroy.
    EXPECT_NE(0, access(none.c_str(), F_OK));
}

TEST_F(ContentOpsTest, AReadOnlyMountSavesNothing) {
    unmountWithoutSaving();
    const std::string before = readFileBytes(path);
    mount(true);
    // The library does not refuse changes itself; libzip refuses them at
    // unmount, and every node that could not be saved is named.
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_create("/d/new", S_IFREG | 0644, &fi));
    EXPECT_EQ(1, orvane_write("/d/new", "x", 1, 0, &fi));
    EXPECT_EQ(0, orvane_release("/d/new", &fi));
    ASSERT_EQ(0, orvane_truncate("/e", 1));

    // Output is captured around destroy so that the failures to save can be checked by name, while
    // the archive's bytes stay as they were.
    testing::internal::CaptureStderr();
    destroy();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, readFileBytes(path));
    EXPECT_NE(std::string::npos, err.find("contentOps_test: cannot save d/new in ZIP archive "))
        << err;
    EXPECT_NE(std::string::npos, err.find("contentOps_test: cannot save e in ZIP archive ")) << err;
}

}  // namespace
