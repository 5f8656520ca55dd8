// Every allocation made while a mount ends fails in turn: nothing may be
// thrown out of finishOrvane or orvane_destroy (FUSE is C), and no failure
// may be answered as a save in which every change reached the archive.
#include "fsops/orvane.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/failingAlloc.h"

namespace {

// Reads a whole entry through libzip, answering "<missing>", "<unreadable>" or "<short>" instead,
// so a damaged result fails the comparison rather than the test's own code.
std::string entry(zip_t *za, const char *name) {
    zip_stat_t st;
    if (zip_stat(za, name, 0, &st) != 0) {
        return "<missing>";
    }
    zip_file_t *f = zip_fopen(za, name, 0);
    if (f == nullptr) {
        return "<unreadable>";
    }
    std::string out(st.size, '\0');
    const zip_int64_t n = zip_fread(f, &out[0], st.size);
    zip_fclose(f);
    return n == static_cast<zip_int64_t>(st.size) ? out : "<short>";
}

TEST(FinishOrvaneOutOfMemory, NoFailureIsAnsweredAsSuccessAndNothingIsThrown) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder b;
    b.file("old", "before").unixMode(0100644);
    b.file("untouched", "same").unixMode(0100644);
    b.write(path);
    const std::string original = readFileBytes(path);
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"old", "after!"}, {"new-one", "first new file"}, {"new-two", "second new file"}};

    for (bool viaDestroy : {false, true}) {
        SCOPED_TRACE(viaDestroy ? "orvane_destroy" : "finishOrvane");
        // k is how many allocations succeed before the first fails; each round starts again from
        // the original archive and the same changes.
        long k = 0;
        const long limit = 1000;
        for (; k < limit; ++k) {
            writeFileBytes(path, original);
            OrvaneData *data = initOrvane("oom", path.c_str(), false, false);
            ASSERT_NE(nullptr, data);
            {
                const RequestContext context(data);
                for (const auto &c : changed) {
                    writeThrough(("/" + c.first).c_str(), c.second);
                }
            }

            ::testing::internal::CaptureStderr();
            bool result = false;
            // Armed only after the changes are written, so only allocations made while the mount
            // ends can fail.
            failAllocationAfter(k);
            if (viaDestroy) {
                EXPECT_NO_THROW(orvane_destroy(data)) << "allocation " << k;
            } else {
                EXPECT_NO_THROW(result = finishOrvane(data)) << "allocation " << k;
            }
            const bool failed = stopFailingAllocations();
            const std::string err = ::testing::internal::GetCapturedStderr();

            // orvane_destroy gives no answer, so only finishOrvane's is checked: true exactly when
            // no allocation failed.
            if (!viaDestroy) {
                EXPECT_EQ(!failed, result) << "allocation " << k << ": " << err;
            }
            // A failure must print a line; a save with no failure prints nothing.
            EXPECT_EQ(failed, !err.empty()) << "allocation " << k << ": " << err;

            int zerr = 0;
            // With ZIP_CHECKCONS the archive must open consistently after every round, so a
            // failure leaves a whole archive, and the untouched entry reads the same either way.
            zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
            ASSERT_NE(nullptr, za) << "allocation " << k << ": error " << zerr;
            EXPECT_EQ("same", entry(za, "untouched")) << k;
            // On a failure the changed entries may hold either contents, so they are checked only
            // after a full save.
            if (!failed) {
                for (const auto &c : changed) {
                    EXPECT_EQ(c.second, entry(za, c.first.c_str())) << k << ": " << c.first;
                }
            }
            zip_discard(za);
            // The first round in which nothing failed ends the search; every allocation before it
            // was failed once.
            if (!failed) {
                break;
            }
        }
        // The loop ended by a full save, not by the limit.
        EXPECT_LT(k, limit);
        // A source's state for each of the three changed files at least.
        EXPECT_GE(k, 3);
    }
}

}  // namespace
