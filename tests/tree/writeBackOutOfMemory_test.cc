// Every allocation of the write-back fails in turn: the save must not throw,
// must name the one node it could not save in one line, must save every
// other node, and the archive must still close into a valid file.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/failingAlloc.h"
#include "tests/tree/treeMount.h"
#include "tests/tree/unixFieldBytes.h"

namespace {

std::string entryContents(zip_t *za, const char *name) {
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

void writeNode(FileNode *n, const std::string &s) {
    ASSERT_EQ(0, n->open());
    EXPECT_EQ(static_cast<int>(s.size()), n->write(s.data(), s.size(), 0));
    n->close();
}

TEST(WriteBackOutOfMemoryTest, ANodeThatRunsOutOfMemoryIsReportedAndSkipped) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    const struct timespec t = {1400000000, 0};
    ArchiveBuilder b;
    // NTFS fields in both headers: their copies are allocated during the save.
    b.file("old", "before")
        .extra(fields::NTFS, fields::ntfs(t, t, t), ZIP_FL_CENTRAL)
        .extra(fields::NTFS, fields::ntfs(t, t, t, 32), ZIP_FL_LOCAL);
    b.file("untouched", "same");
    b.write(path);
    const std::string original = readFileBytes(path);

    // What each changed node holds after a save that reached it.
    const std::vector<std::pair<std::string, std::string>> changed = {
        {"new-one", "first new file"}, {"new-two", "second new file"}, {"old", "after!"}};

    long k = 0;
    const long limit = 1000;
    for (; k < limit; ++k) {
        writeFileBytes(path, original);
        Mount m = mountArchive(path, false);
        ASSERT_TRUE(m.data) << m.error;
        m.data->programName = "oom";
        for (const auto &c : changed) {
            FileNode *n = m.data->find(c.first.c_str());
            if (n == nullptr) {
                n = FileNode::createFile(m.data->archive, c.first.c_str(), 0, 0, 0100644, 0);
                ASSERT_NE(nullptr, n);
                m.data->insertNode(n);
            }
            writeNode(n, c.second);
        }

        ::testing::internal::CaptureStderr();
        failAllocationAfter(k);
        EXPECT_NO_THROW(m.data->save()) << "allocation " << k;
        const bool failed = stopFailingAllocations();
        const std::string err = ::testing::internal::GetCapturedStderr();
        m.data.reset();

        std::string skipped;
        if (failed) {
            EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << k << ": " << err;
            for (const auto &c : changed) {
                if (err == "oom: cannot save " + c.first + " in ZIP archive " + path +
                               ": no enough memory\n") {
                    skipped = c.first;
                }
            }
            EXPECT_FALSE(skipped.empty()) << k << ": " << err;
        } else {
            EXPECT_EQ("", err);
        }

        int zerr = 0;
        zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
        ASSERT_NE(nullptr, za) << "allocation " << k << ": error " << zerr;
        EXPECT_EQ("same", entryContents(za, "untouched")) << k;
        for (const auto &c : changed) {
            if (c.first != skipped) {
                EXPECT_EQ(c.second, entryContents(za, c.first.c_str())) << k << ": " << c.first;
            }
        }
        zip_discard(za);
        if (!failed) {
            break;
        }
    }
    EXPECT_LT(k, limit);
    // A source's state for each of the three, and the NTFS copies.
    EXPECT_GE(k, 5);
}

}  // namespace
