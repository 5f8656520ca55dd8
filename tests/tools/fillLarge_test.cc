// archive-fill past 4 GiB: the program writes an entry of 4 GiB + 1 zero
// bytes in little memory, and libzip reads back exactly that many zeros
// (its CRC check included). Kept apart from the quick tests for its time.
#include <chrono>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/tempDir.h"
#include "tests/tools/toolProcess.h"

namespace {

constexpr zip_uint64_t SIZE = (4ULL << 30) + 1;
// Far below the size, far above what a program that streams needs.
constexpr long MAX_RSS_KIB = 128 * 1024;

TEST(FillLarge, EntryAboveFourGiBStreamsThroughInLittleMemory) {
    TempDir work;
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r =
        runTool(fillProgram(), {"big.zip", std::to_string(SIZE)}, work.path(), 240);
    const auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("creating big.zip of size 100000001 bytes\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_LT(r.maxRssKiB, MAX_RSS_KIB);

    int error = 0;
    zip_t *za = zip_open(work.file("big.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_NE(nullptr, za) << "libzip error " << error;
    EXPECT_EQ(1, zip_get_num_entries(za, 0));
    EXPECT_STREQ("content", zip_get_name(za, 0, ZIP_FL_ENC_RAW));
    zip_stat_t st;
    ASSERT_EQ(0, zip_stat_index(za, 0, 0, &st));
    ASSERT_NE(0u, st.valid & ZIP_STAT_SIZE);
    EXPECT_EQ(SIZE, st.size);
    // Zeros deflate well: the file holds a small fraction of the entry.
    EXPECT_LT(st.comp_size, SIZE / 100);

    zip_file_t *f = zip_fopen_index(za, 0, 0);
    ASSERT_NE(nullptr, f) << zip_strerror(za);
    static unsigned char buf[1 << 20];
    static const unsigned char zeros[sizeof buf] = {};
    zip_uint64_t total = 0;
    zip_uint64_t nonZeroChunks = 0;
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) {
        total += static_cast<zip_uint64_t>(n);
        nonZeroChunks += memcmp(buf, zeros, static_cast<size_t>(n)) != 0;
    }
    EXPECT_EQ(0, n) << zip_file_strerror(f);
    EXPECT_EQ(0, zip_fclose(f));
    zip_discard(za);
    EXPECT_EQ(SIZE, total);
    EXPECT_EQ(0u, nonZeroChunks);

    const auto read = std::chrono::steady_clock::now();
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::cout << "write " << duration_cast<milliseconds>(written - start).count() << " ms, read "
              << duration_cast<milliseconds>(read - written).count() << " ms, peak " << r.maxRssKiB
              << " KiB\n";
}

}  // namespace
