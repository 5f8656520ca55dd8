// Every allocation of an index operation fails in turn; what the failure
// leaves must be the state before the call (or, for tree building, an
// object that can be deleted without leaks and an archive left as it was).
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/failingAlloc.h"
#include "tests/tree/treeMount.h"

namespace {

typedef std::vector<std::string> Names;

// Names longer than any short-string buffer, so that copies allocate.
const std::string D = "directory-with-a-rather-long-name";
const std::string E = "another-directory-with-a-long-name";
const std::string F = D + "/first-file-with-a-rather-long-name";
const std::string G = D + "/second-file-with-a-rather-long-name";

// Runs op with the k-th allocation failing, for k = 0, 1, ... until op
// completes without a failure; check() runs after each failed attempt.
// Returns the number of failed attempts.
template <typename Op, typename Check>
long failEachAllocation(Op op, Check check) {
    // A bound on the attempts, so that an operation that never stops failing ends the loop.
    const long limit = 10000;
    long k = 0;
    for (; k < limit; ++k) {
        failAllocationAfter(k);
        bool threw = false;
        try {
            op();
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        // Reports whether the armed failure fired; if it did not, op ran with every allocation
        // granted, and the loop ends.
        bool failed = stopFailingAllocations();
        if (!failed) {
            EXPECT_FALSE(threw);
            break;
        }
        // A failure that fired must surface as bad_alloc, not be swallowed inside op.
        EXPECT_TRUE(threw) << "allocation " << k << " failed silently";
        check(k);
    }
    // Reaching the limit means op never completed.
    EXPECT_LT(k, limit);
    return k;
}

// A read-write mount of D holding F and G, and an empty E, all with long names.
class OutOfMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp.file("oom.zip");
        ArchiveBuilder b;
        b.dir(D + "/");
        b.file(F, "f");
        b.file(G, "g");
        b.dir(E + "/");
        b.write(path);
        Mount m = mountArchive(path, false);
        ASSERT_TRUE(m.data) << m.error;
        data = std::move(m.data);
    }

    TempDir tmp;
    std::string path;
    std::unique_ptr<OrvaneData> data;
};

TEST_F(OutOfMemoryTest, RenameNodeFailsBeforeAnythingMoves) {
    struct Case {
        std::string from;
        std::string to;
        bool reparent;
    };
    // One rename within a directory, one into another directory, and one renaming a directory
    // without re-linking it.
    const Case cases[] = {
        {F, D + "/renamed-inside-the-same-directory", true},
        {G, E + "/moved-into-another-directory-entirely", true},
        {D, D + "-renamed-without-moving-any-links", false},
    };
    for (const Case &c : cases) {
        FileNode *n = data->find(c.from.c_str());
        ASSERT_NE(n, nullptr) << c.from;
        FileNode *parent = n->parent;
        // Taken before the loop; every failed attempt must restore the whole index and both
        // parents' child lists exactly.
        const Names index = indexPaths(*data);
        const Names siblings = childNames(parent);
        const Names others = childNames(data->find(E.c_str()));
        long failures = failEachAllocation(
            [&]() { data->renameNode(n, c.to.c_str(), c.reparent); },
            [&](long k) {
                EXPECT_EQ(pathOf(n), c.from) << c.to << " at allocation " << k;
                EXPECT_EQ(data->find(c.from.c_str()), n) << c.to << " at allocation " << k;
                EXPECT_EQ(data->find(c.to.c_str()), nullptr) << c.to << " at allocation " << k;
                EXPECT_EQ(indexPaths(*data), index) << c.to << " at allocation " << k;
                EXPECT_EQ(n->parent, parent) << c.to << " at allocation " << k;
                EXPECT_EQ(childNames(parent), siblings) << c.to << " at allocation " << k;
                EXPECT_EQ(childNames(data->find(E.c_str())), others)
                    << c.to << " at allocation " << k;
            });
        // At least one failure fired, so the rollback path ran at least once.
        EXPECT_GT(failures, 0) << c.to;
        // After the failed runs the same node is renamed for good.
        EXPECT_EQ(data->find(c.to.c_str()), n) << c.to;
        EXPECT_EQ(pathOf(n), c.to);
    }
}

TEST_F(OutOfMemoryTest, InsertNodeLeavesNothingHalfLinked) {
    const std::string path = D + "/a-new-file-with-a-rather-long-name";
    FileNode *n = FileNode::createFile(data->archive, path.c_str(), 0, 0, 0100644, 0);
    ASSERT_NE(n, nullptr);
    FileNode *d = data->find(D.c_str());
    const Names index = indexPaths(*data);
    const Names children = childNames(d);
    long failures = failEachAllocation([&]() { data->insertNode(n); },
                                       [&](long k) {
                                           EXPECT_EQ(indexPaths(*data), index) << k;
                                           EXPECT_EQ(childNames(d), children) << k;
                                       });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(data->find(path.c_str()), n);
    // The node is linked last among d's children.
    EXPECT_EQ(childNames(d).back(), n->name);
}

TEST(OutOfMemoryBuildTest, EveryFailureIsBadAllocAndLeavesTheArchive) {
    TempDir tmp;
    const std::string path = tmp.file("build.zip");
    ArchiveBuilder b;
    b.file("/absolute/with/implied/directories", "x").comment("a comment");
    b.file("relative/deep/file-with-a-long-name", "y").unixMode(0100644);
    b.file("hard-link-with-a-rather-long-name", "");
    b.attributes(ZIP_OPSYS_UNIX, (0100644u << 16) | 0x800);
    // A PKWARE field with zero times and ids whose tail names the deep file as its link target.
    b.extra(0x000d, le32(0) + le32(0) + le16(0) + le16(0) + "relative/deep/file-with-a-long-name",
            ZIP_FL_CENTRAL);
    b.archiveComment("archive");
    b.write(path);
    const std::string before = readFileBytes(path);

    long k = 0;
    for (;; ++k) {
        ASSERT_LT(k, 10000);
        // A fresh object on each attempt, since a failed build may leave a partial tree behind.
        std::unique_ptr<OrvaneData> data = openArchive(path, true);
        ASSERT_TRUE(data);
        std::string error;
        failAllocationAfter(k);
        try {
            data->build_tree(true);
        } catch (const std::bad_alloc &) {
            error = "bad_alloc";
        } catch (const std::exception &e) {
            error = e.what();
        }
        bool failed = stopFailingAllocations();
        if (!failed) {
            EXPECT_EQ(error, "") << k;
            EXPECT_NE(data->find("CUR/hard-link-with-a-rather-long-name"), nullptr);
            EXPECT_EQ(data->numFiles(), 10u);
            break;
        }
        EXPECT_EQ(error, "bad_alloc") << "allocation " << k;
        data.reset();
        // Deleting the object closes the archive; a failed build must leave its bytes unchanged.
        EXPECT_EQ(readFileBytes(path), before) << "allocation " << k;
    }
    // At least one failure fired, so the build allocates.
    EXPECT_GT(k, 0);
}

}  // namespace
