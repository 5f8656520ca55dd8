// Entries that a crafted archive can hold and the kernel would choke on,
// answered by the lookup and read callbacks: names longer than a directory
// entry may be, declared sizes that do not fit st_size, and symbolic links
// too long for any path.
#include <gtest/gtest.h>
#include <limits.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fsops/orvane.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

constexpr uint64_t MAX_ST_SIZE = INT64_MAX;

int collectName(void *buf, const char *name, const struct stat *, off_t) {
    static_cast<std::vector<std::string> *>(buf)->push_back(name);
    return 0;
}

// A read-only mount of the archive at path, with its request context.
class CallbackMount {
public:
    explicit CallbackMount(const std::string &path) {
        data_ = initOrvane("hostileEntries_test", path.c_str(), true, false);
        if (data_ != nullptr) {
            context_.reset(new RequestContext(data_));
        }
    }
    ~CallbackMount() {
        context_.reset();
        delete data_;
    }
    OrvaneData *data() const { return data_; }

private:
    OrvaneData *data_ = nullptr;
    std::unique_ptr<RequestContext> context_;
};

TEST(HostileEntriesTest, ReaddirLeavesOutNamesTooLongForTheKernel) {
    const std::string n255(255, 'a');
    const std::string n256(256, 'b');
    // "d/" and this make the longest tree path allowed, PATH_MAX - 1.
    const std::string n4093(PATH_MAX - 3, 'c');
    TempDir tmp;
    ArchiveBuilder b;
    b.file("d/" + n256, "256");
    b.file("d/" + n255, "255");
    b.file("d/" + n4093, "4093");
    b.file("d/ok", "ok");
    b.dir("d/" + n256 + "-dir/");
    b.write(tmp.file("a.zip"));
    CallbackMount m(tmp.file("a.zip"));
    ASSERT_NE(nullptr, m.data());

    std::vector<std::string> names;
    ASSERT_EQ(0, orvane_readdir("/d", &names, collectName, 0, nullptr));
    EXPECT_EQ((std::vector<std::string>{".", "..", n255, "ok"}), names);

    // Left out of the listing only: the nodes stay in the tree.
    ASSERT_NE(nullptr, m.data()->find("d"));
    EXPECT_EQ(6u, m.data()->find("d")->children.size() + 1);
    for (const std::string &name : {n256, n4093, n256 + "-dir"}) {
        struct stat st;
        EXPECT_EQ(0, orvane_getattr(("/d/" + name).c_str(), &st)) << name.size();
    }
}

TEST(HostileEntriesTest, GetattrReportsAtMostTheLargestSignedSize) {
    struct Case {
        uint64_t declared;
        uint64_t reported;
    };
    const Case sizes[] = {
        {0, 0},
        {0xFFFFFFFFull, 0xFFFFFFFFull},
        {MAX_ST_SIZE, MAX_ST_SIZE},
        {MAX_ST_SIZE + 1, MAX_ST_SIZE},
        {UINT64_MAX, MAX_ST_SIZE},
    };
    const mode_t types[] = {S_IFREG, S_IFLNK, S_IFSOCK, S_IFCHR};
    std::vector<RawEntry> entries;
    for (const Case &c : sizes) {
        for (mode_t type : types) {
            entries.push_back({"t" + std::to_string(type) + "-" + std::to_string(c.declared), "",
                               c.declared, (type | 0644u) << 16});
        }
    }
    TempDir tmp;
    writeFileBytes(tmp.file("a.zip"), rawArchive(entries));
    CallbackMount m(tmp.file("a.zip"));
    ASSERT_NE(nullptr, m.data());

    for (const Case &c : sizes) {
        for (mode_t type : types) {
            const std::string path = "/t" + std::to_string(type) + "-" + std::to_string(c.declared);
            struct stat st;
            ASSERT_EQ(0, orvane_getattr(path.c_str(), &st)) << path;
            EXPECT_EQ(type | 0644u, st.st_mode) << path;
            EXPECT_EQ(c.reported, static_cast<uint64_t>(st.st_size)) << path;
            EXPECT_GE(st.st_size, 0) << path;
            EXPECT_EQ((c.reported + 511) / 512, static_cast<uint64_t>(st.st_blocks)) << path;
        }
    }
    // The declared bytes are not there: opening a regular file that claims
    // them fails as a read error, whatever the size.
    for (uint64_t declared : {MAX_ST_SIZE, MAX_ST_SIZE + 1, UINT64_MAX}) {
        const std::string path = "/t" + std::to_string(S_IFREG) + "-" + std::to_string(declared);
        struct fuse_file_info fi {};
        EXPECT_EQ(-EIO, orvane_open(path.c_str(), &fi)) << declared;
    }
}

NodeState stateOf(OrvaneData *data, const char *path) {
    return DataNodeTestAccess::state(*data->find(path)->data());
}

TEST(HostileEntriesTest, ReadlinkRefusesTargetsOfPathMaxBytesWithoutLoading) {
    const std::string longest(PATH_MAX - 1, 't');
    const std::string tooLong(PATH_MAX, 't');
    // A PKWARE Unix field: times, owner, group, then the target.
    const std::string fieldHead = le32(0) + le32(0) + le16(0) + le16(0);
    TempDir tmp;
    ArchiveBuilder b;
    b.symlink("longest", longest);
    b.symlink("too-long", tooLong);
    b.symlink("field-longest", "").extra(0x000d, fieldHead + longest, ZIP_FL_CENTRAL);
    b.symlink("field-too-long", "").extra(0x000d, fieldHead + tooLong, ZIP_FL_CENTRAL);
    b.write(tmp.file("a.zip"));
    CallbackMount m(tmp.file("a.zip"));
    ASSERT_NE(nullptr, m.data());

    std::vector<char> buf(PATH_MAX + 10);
    for (const char *path : {"/longest", "/field-longest"}) {
        ASSERT_EQ(0, orvane_readlink(path, buf.data(), buf.size())) << path;
        EXPECT_EQ(longest, std::string(buf.data())) << path;
    }
    EXPECT_EQ(NodeState::CLOSED, stateOf(m.data(), "longest"));
    for (const char *path : {"/too-long", "/field-too-long"}) {
        memset(buf.data(), 'Z', buf.size());
        EXPECT_EQ(-ENAMETOOLONG, orvane_readlink(path, buf.data(), buf.size())) << path;
        EXPECT_EQ('Z', buf[0]) << path;
    }
    EXPECT_EQ(NodeState::CLOSED, stateOf(m.data(), "too-long"));
}

// Links that claim far more than they hold: a load would fail with -EIO, so
// -ENAMETOOLONG shows that none was tried.
TEST(HostileEntriesTest, ReadlinkOfHugeDeclaredTargetLoadsNothing) {
    const std::vector<RawEntry> entries{
        {"gib", "x", 1ull << 30, 0120777u << 16},
        {"huge", "x", UINT64_MAX, 0120777u << 16},
    };
    TempDir tmp;
    writeFileBytes(tmp.file("a.zip"), rawArchive(entries));
    CallbackMount m(tmp.file("a.zip"));
    ASSERT_NE(nullptr, m.data());
    for (const char *path : {"/gib", "/huge"}) {
        char buf[64];
        EXPECT_EQ(-ENAMETOOLONG, orvane_readlink(path, buf, sizeof(buf))) << path;
        EXPECT_EQ(NodeState::CLOSED, stateOf(m.data(), path + 1)) << path;
    }
}

}  // namespace
