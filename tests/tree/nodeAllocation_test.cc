// Out of memory in the tree nodes: every allocation that a factory, a load,
// a truncate, setComment or rename makes is failed in turn. A failed
// factory returns null and leaves nothing allocated; the others report the
// failure and keep the node as it was.
//
// This program replaces the global operator new and delete, so that an
// allocation can be failed on demand and live allocations counted.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <new>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tests/tree/existingEntries.h"
#include "tree/fileNode.h"

// The replacements below pair malloc with free on purpose; GCC sees the
// inlined operator new and delete and would warn about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

long liveAllocations = 0;
// Allocations to let through before one fails; negative: none fails.
long failAfter = -1;

void *allocate(size_t size) noexcept {
    if (failAfter == 0) {
        failAfter = -1;
        return nullptr;
    }
    if (failAfter > 0) {
        --failAfter;
    }
    void *p = malloc(size != 0 ? size : 1);
    if (p != nullptr) {
        ++liveAllocations;
    }
    return p;
}

void release(void *p) noexcept {
    if (p != nullptr) {
        --liveAllocations;
        free(p);
    }
}

}  // namespace

void *operator new(size_t size) {
    void *p = allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace {

const int MAX_ALLOCATIONS = 64;

// Runs `attempt` with its k-th allocation failed, for k = 0, 1, ... until it
// succeeds; `failed` checks the outcome of each failed run. Returns the
// number of failed runs.
int failEachAllocation(const std::function<bool()> &attempt,
                       const std::function<void(int)> &failed) {
    for (int k = 0; k < MAX_ALLOCATIONS; ++k) {
        failAfter = k;
        bool ok = attempt();
        bool injected = failAfter < 0;
        failAfter = -1;
        if (ok) {
            EXPECT_FALSE(injected) << "allocation " << k << " failed, yet the call succeeded";
            return k;
        }
        EXPECT_TRUE(injected) << "failed at allocation " << k << " without an injected failure";
        failed(k);
    }
    ADD_FAILURE() << "never succeeded";
    return MAX_ALLOCATIONS;
}

TEST(NodeAllocationTest, FactoriesReturnNullAndLeaveNothing) {
    TempDir tmp;
    ArchiveBuilder b;
    b.file("entry", "contents").comment("c");
    b.file("link", "");
    b.write(tmp.file("a.zip"));
    int err = 0;
    zip_t *z = zip_open(tmp.file("a.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(nullptr, z);
    FileNode *target = FileNode::createNodeForZipEntry(z, "entry", 0, S_IFREG | 0644);
    ASSERT_NE(nullptr, target);

    // Long paths, so that copying them allocates.
    const std::string path(100, 'p');
    const std::pair<const char *, std::function<FileNode *()>> factories[] = {
        {"createFile",
         [&] { return FileNode::createFile(z, path.c_str(), 1, 2, S_IFREG | 0600, 0); }},
        {"createSymlink", [&] { return FileNode::createSymlink(z, path.c_str(), 1, 2); }},
        {"createIntermediateDir", [&] { return FileNode::createIntermediateDir(z, path.c_str()); }},
        {"createDir", [&] { return FileNode::createDir(z, path.c_str(), 4, 1, 2, 0755); }},
        {"createRootNode", [&] { return FileNode::createRootNode(z); }},
        {"createNodeForZipEntry",
         [&] { return FileNode::createNodeForZipEntry(z, path.c_str(), 0, S_IFREG | 0644); }},
        {"createHardlink", [&] { return FileNode::createHardlink(z, path.c_str(), 1, target); }},
    };
    for (const auto &f : factories) {
        const long before = liveAllocations;
        FileNode *made = nullptr;
        int failures = failEachAllocation(
            [&] {
                made = f.second();
                return made != nullptr;
            },
            [&](int k) { EXPECT_EQ(before, liveAllocations) << f.first << ", allocation " << k; });
        EXPECT_GT(failures, 0) << f.first << " allocates nothing";
        ASSERT_NE(nullptr, made) << f.first;
        delete made;
        EXPECT_EQ(before, liveAllocations) << f.first;
    }
    delete target;
    zip_discard(z);
}

TEST(NodeAllocationTest, FailedLoadReportsNoMemoryAndKeepsTheNodeClosed) {
    TempDir tmp;
    // Several chunks, so that the load allocates more than once.
    ExistingEntries archive(tmp, {{S_IFREG | 0644, std::string(3 * 4096 + 5, 'z'), {}}});
    DataNode &n = *archive.nodes[0];
    const long before = liveAllocations;
    int failures = failEachAllocation([&] { return n.open(archive.zip) == 0; },
                                      [&](int k) {
                                          EXPECT_EQ(NodeState::CLOSED, DataNodeTestAccess::state(n))
                                              << "allocation " << k;
                                          EXPECT_FALSE(DataNodeTestAccess::hasBuffer(n)) << k;
                                          EXPECT_EQ(before, liveAllocations) << k;
                                      });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(NodeState::LOADED, DataNodeTestAccess::state(n));
    EXPECT_EQ(1, DataNodeTestAccess::openCount(n));
    n.close();
    EXPECT_EQ(before, liveAllocations);
}

TEST(NodeAllocationTest, OpenReportsNoMemory) {
    TempDir tmp;
    ExistingEntries archive(tmp, {{S_IFREG | 0644, "abc", {}}});
    failAfter = 0;
    EXPECT_EQ(-ENOMEM, archive.nodes[0]->open(archive.zip));
    failAfter = -1;
}

TEST(NodeAllocationTest, FailedTruncateReportsIoErrorAndKeepsTimes) {
    TempDir tmp;
    ExistingEntries archive(tmp, {{S_IFREG | 0644, "abc", {}}});
    DataNode &n = *archive.nodes[0];
    ASSERT_EQ(0, n.open(archive.zip));
    const struct timespec mtime = n.mtime(), ctime = n.ctime();
    failAfter = 0;
    EXPECT_EQ(EIO, n.truncate(1 << 24));
    failAfter = -1;
    // The contents may already differ from the entry's: they stay until
    // unmount, and the times and flag stay as they were.
    EXPECT_EQ(NodeState::MODIFIED, DataNodeTestAccess::state(n));
    EXPECT_EQ(mtime, n.mtime());
    EXPECT_EQ(ctime, n.ctime());
    EXPECT_FALSE(n.isMetadataChanged());
    n.close();
}

TEST(NodeAllocationTest, SetCommentKeepsTheOldComment) {
    TempDir tmp;
    ArchiveBuilder b;
    b.file("entry", "").comment("archived");
    b.write(tmp.file("a.zip"));
    int err = 0;
    zip_t *z = zip_open(tmp.file("a.zip").c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(nullptr, z);
    std::unique_ptr<FileNode> n(FileNode::createNodeForZipEntry(z, "entry", 0, S_IFREG | 0644));
    ASSERT_NE(nullptr, n);
    for (int round = 0; round < 2; ++round) {
        const char *old = n->getComment();
        const bool changed = n->isCommentChanged();
        failAfter = 0;
        EXPECT_FALSE(n->setComment("new", 3)) << round;
        failAfter = -1;
        EXPECT_EQ(old, n->getComment()) << round;
        EXPECT_EQ(changed, n->isCommentChanged()) << round;
        // The second round fails over an owned copy.
        ASSERT_TRUE(n->setComment("owned", 5));
    }
    EXPECT_EQ("owned", std::string(n->getComment(), n->getCommentLength()));
    n.reset();
    zip_discard(z);
}

TEST(NodeAllocationTest, RenameKeepsTheOldPath) {
    std::unique_ptr<FileNode> n(FileNode::createIntermediateDir(nullptr, "old/dir/"));
    ASSERT_NE(nullptr, n);
    const std::string longPath = std::string(200, 'n') + "/leaf";
    const struct timespec ctime = n->ctime();
    failAfter = 0;
    EXPECT_THROW(n->rename(longPath.c_str()), std::bad_alloc);
    failAfter = -1;
    EXPECT_STREQ("old/dir", n->full_name.c_str());
    EXPECT_STREQ("dir", n->name);
    EXPECT_EQ(ctime, n->ctime());
    n->rename(longPath.c_str());
    EXPECT_STREQ("leaf", n->name);
}

}  // namespace
