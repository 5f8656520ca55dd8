// Calls the callbacks outside a mount: makes fuse_get_context answer on this
// thread as it does inside a request of a mount whose private data is
// `data`, from the caller `uid`/`gid`. A FUSE instance that is never
// mounted supplies the context.
#ifndef ORVANE_TESTS_FSOPS_REQUESTCONTEXT_H_
#define ORVANE_TESTS_FSOPS_REQUESTCONTEXT_H_

#include <sys/types.h>

#include <string>

struct fuse;
struct fuse_chan;

class RequestContext {
public:
    explicit RequestContext(void *data, uid_t uid = 0, gid_t gid = 0);
    ~RequestContext();
    RequestContext(const RequestContext &) = delete;
    RequestContext &operator=(const RequestContext &) = delete;

    // The caller that the following callbacks see.
    void setCaller(uid_t uid, gid_t gid);

private:
    int pipeFds_[2] = {-1, -1};
    struct fuse_chan *chan_ = nullptr;
    struct fuse *fuse_ = nullptr;
};

// Writes contents at the start of the file at path (as FUSE gives it:
// "/f") through the callbacks, creating the file when it is not there;
// fails the test where a callback fails.
void writeThrough(const char *path, const std::string &contents);

#endif  // ORVANE_TESTS_FSOPS_REQUESTCONTEXT_H_
