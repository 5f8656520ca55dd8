// Every allocation of a creating callback fails in turn: each failure must
// answer -ENOMEM and leave no half-made node in the tree or the index; a
// write that cannot grow the contents answers -ENOMEM too.
#include "fsops/orvane.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/failingAlloc.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// Long enough that every copy of it needs an allocation of its own.
const std::string DIR = "directory-with-a-name-longer-than-any-short-string";

class ContentOpsOutOfMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveBuilder b;
        b.dir(DIR + "/");
        b.file(DIR + "/present", "x");
        b.write(tmp.file("a.zip"));
        data = initOrvane("oom", tmp.file("a.zip").c_str(), false, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    void TearDown() override {
        context.reset();
        delete data;
    }

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(ContentOpsOutOfMemoryTest, CreatingCallbacksLeaveNoHalfMadeNode) {
    struct Op {
        const char *name;
        std::function<int(const char *)> call;
    };
    // A target longer than one chunk: storing it allocates chunks.
    const std::string target(5000, 't');
    const Op ops[] = {
        {"create",
         [](const char *p) {
             struct fuse_file_info fi {};
             const int res = orvane_create(p, S_IFREG | 0644, &fi);
             if (res == 0) {
                 orvane_release(p, &fi);
             }
             return res;
         }},
        {"mknod", [](const char *p) { return orvane_mknod(p, S_IFIFO | 0600, 0); }},
        {"symlink", [&target](const char *p) { return orvane_symlink(target.c_str(), p); }},
    };
    FileNode *dir = data->find(DIR.c_str());
    ASSERT_NE(nullptr, dir);
    for (const Op &op : ops) {
        const std::string key = DIR + "/new-node-made-by-" + op.name + "-with-a-long-name";
        const std::string path = "/" + key;
        const size_t files = data->numFiles();
        const std::list<FileNode *> children = dir->children;
        long k = 0;
        for (; k < 1000; ++k) {
            failAllocationAfter(k);
            const int res = op.call(path.c_str());
            if (!stopFailingAllocations()) {
                EXPECT_EQ(0, res) << op.name;
                break;
            }
            EXPECT_EQ(-ENOMEM, res) << op.name << " allocation " << k;
            EXPECT_EQ(nullptr, data->find(key.c_str())) << op.name << " allocation " << k;
            EXPECT_EQ(files, data->numFiles()) << op.name << " allocation " << k;
            EXPECT_EQ(children, dir->children) << op.name << " allocation " << k;
        }
        EXPECT_GT(k, 0) << op.name;
        EXPECT_LT(k, 1000) << op.name;
        ASSERT_NE(nullptr, data->find(key.c_str())) << op.name;
        EXPECT_EQ(files + 1, data->numFiles()) << op.name;
    }
    struct stat st;
    ASSERT_EQ(
        0, orvane_getattr(("/" + DIR + "/new-node-made-by-symlink-with-a-long-name").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(target.size()), st.st_size);
}

TEST_F(ContentOpsOutOfMemoryTest, AWriteThatCannotGrowAnswersENOMEM) {
    struct fuse_file_info fi {};
    const std::string p = "/" + DIR + "/present";
    ASSERT_EQ(0, orvane_open(p.c_str(), &fi));
    const std::string block(3 * 4096, 'w');
    // The first allocation is the larger table of chunks.
    failAllocationAfter(0);
    const int res = orvane_write(p.c_str(), block.data(), block.size(), 4096, &fi);
    EXPECT_TRUE(stopFailingAllocations());
    EXPECT_EQ(-ENOMEM, res);
    // Nothing was lost: the next write goes through.
    EXPECT_EQ(static_cast<int>(block.size()),
              orvane_write(p.c_str(), block.data(), block.size(), 4096, &fi));
    EXPECT_EQ(0, orvane_release(p.c_str(), &fi));
}

}  // namespace
