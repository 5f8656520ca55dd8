#include "tests/fsops/requestContext.h"

#include "fsops/orvane.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

// GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_LEAK_CHECKS 1
#endif
#endif

#if defined(ORVANE_LEAK_CHECKS)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// libfuse frees its file-system record when the session ends after an
// init request; an instance that never served one keeps it, so what
// fuse_new allocates is not counted as this project's leak.
struct UncountedAllocations {
#if defined(ORVANE_LEAK_CHECKS)
    UncountedAllocations() { __lsan_disable(); }
    ~UncountedAllocations() { __lsan_enable(); }
#endif
};

}  // namespace

RequestContext::RequestContext(void *data, uid_t uid, gid_t gid) {
    EXPECT_EQ(0, pipe(pipeFds_));
    struct fuse_chan_ops chanOps {};
    chan_ = fuse_chan_new(&chanOps, pipeFds_[0], 4096, nullptr);
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    struct fuse_operations ops {};
    {
        [[maybe_unused]] UncountedAllocations uncounted;
        fuse_ = fuse_new(chan_, &args, &ops, sizeof(ops), data);
    }
    EXPECT_NE(nullptr, fuse_);
    fuse_opt_free_args(&args);
    fuse_get_context()->private_data = data;
    setCaller(uid, gid);
}

RequestContext::~RequestContext() {
    if (fuse_ != nullptr) {
        fuse_destroy(fuse_);  // destroys the channel, closing its end
    } else {
        close(pipeFds_[0]);
    }
    close(pipeFds_[1]);
}

void RequestContext::setCaller(uid_t uid, gid_t gid) {
    fuse_get_context()->uid = uid;
    fuse_get_context()->gid = gid;
}

void writeThrough(const char *path, const std::string &contents) {
    struct fuse_file_info fi {};
    if (orvane_open(path, &fi) == -ENOENT) {
        ASSERT_EQ(0, orvane_create(path, S_IFREG | 0644, &fi)) << path;
    }
    EXPECT_EQ(static_cast<int>(contents.size()),
              orvane_write(path, contents.data(), contents.size(), 0, &fi));
    EXPECT_EQ(0, orvane_release(path, &fi));
}
