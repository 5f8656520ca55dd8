// The buffer as a libzip callback source: the answers to each command, and
// contents that reach an archive through zip_close exactly as the buffer
// holds them. The sanitizer build checks that every source state is freed
// exactly once, also when libzip refuses the entry.
#include "tree/bigBuffer.h"

#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"

namespace {

// A time with even seconds: the DOS time in the headers keeps no odd ones.
const time_t SOME_MTIME = 1600000000;

zip_int64_t call(BigBuffer::SourceState *state, void *data, zip_uint64_t len,
                 zip_source_cmd_t cmd) {
    return BigBuffer::zipUserFunctionCallback(state, data, len, cmd);
}

// Issues one READ of up to n bytes and trims the string to the returned count. A negative answer
// fails the expectation and yields an empty string instead of a resize to a huge size.
std::string readSome(BigBuffer::SourceState *state, size_t n) {
    std::string out(n, '\0');
    zip_int64_t got = call(state, &out[0], n, ZIP_SOURCE_READ);
    EXPECT_GE(got, 0);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
}

// The archive's entry contents, read back through libzip.
std::string entryContents(zip_t *za, const char *name) {
    // zip_stat gives the size, so the string is allocated once and zip_fread must return exactly
    // that many bytes.
    zip_stat_t st;
    EXPECT_EQ(0, zip_stat(za, name, 0, &st)) << name;
    zip_file_t *f = zip_fopen(za, name, 0);
    // A missing entry records a failure and returns empty text, so the caller's comparison fails
    // too instead of the test crashing.
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << name;
        return "";
    }
    std::string out(st.size, '\0');
    EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, &out[0], st.size)) << name;
    zip_fclose(f);
    return out;
}

// Returns null after recording libzip's error code. Every caller asserts on the result before
// using it.
zip_t *openArchive(const std::string &path, int flags) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), flags, &err);
    EXPECT_NE(nullptr, za) << path << ": error " << err;
    return za;
}

// Drives the callback by hand, without a zip_source around the state, so each command's answer and
// each side effect on the read position can be checked one at a time.
TEST(BigBufferSourceTest, CallbackAnswersEveryCommand) {
    BigBuffer buf;
    buf.write("hello world", 11, 0);
    // The state starts at read position 0 over buf. It is on the heap because the FREE command at
    // the end of the test deletes it.
    auto *state = new BigBuffer::SourceState{0, &buf, SOME_MTIME};

    // Only READABLE may be claimed. The loop checks that no seek, tell or write bit is set, so
    // libzip cannot treat the source as seekable or writable.
    const zip_int64_t supports = call(state, nullptr, 0, ZIP_SOURCE_SUPPORTS);
    EXPECT_EQ(ZIP_SOURCE_SUPPORTS_READABLE, supports);
    for (zip_source_cmd_t cmd : {ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
                                 ZIP_SOURCE_WRITE, ZIP_SOURCE_REMOVE}) {
        EXPECT_EQ(0, supports & ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd)) << cmd;
    }

    // Reads go on from where the last one stopped, are cut at the end, and
    // answer 0 there; an open starts again from the first byte.
    EXPECT_EQ(0, call(state, nullptr, 0, ZIP_SOURCE_OPEN));
    EXPECT_EQ("hello", readSome(state, 5));
    EXPECT_EQ(" world", readSome(state, 100));
    EXPECT_EQ("", readSome(state, 100));
    EXPECT_EQ(0, call(state, nullptr, 0, ZIP_SOURCE_OPEN));
    EXPECT_EQ("hel", readSome(state, 3));
    EXPECT_EQ(0, call(state, nullptr, 0, ZIP_SOURCE_CLOSE));

    zip_stat_t st;
    // Filling with 0xA5 makes any field the callback leaves unset visible. valid must name exactly
    // the size and the mtime.
    memset(&st, 0xA5, sizeof(st));
    EXPECT_EQ(static_cast<zip_int64_t>(sizeof(st)), call(state, &st, sizeof(st), ZIP_SOURCE_STAT));
    EXPECT_EQ(static_cast<zip_uint64_t>(ZIP_STAT_SIZE | ZIP_STAT_MTIME), st.valid);
    EXPECT_EQ(11u, st.size);
    EXPECT_EQ(SOME_MTIME, st.mtime);

    // Asked twice: the answer does not depend on what happened before.
    for (int i = 0; i < 2; ++i) {
        // Both codes start at -1, so a callback that wrote nothing fails. The answer is two ints:
        // libzip's code, then errno.
        int codes[2] = {-1, -1};
        EXPECT_EQ(static_cast<zip_int64_t>(sizeof(codes)),
                  call(state, codes, sizeof(codes), ZIP_SOURCE_ERROR));
        EXPECT_EQ(ZIP_ER_OPNOTSUPP, codes[0]);
        EXPECT_EQ(EINVAL, codes[1]);
    }

    // scratch gives a command that writes to data somewhere harmless to write. Every command in
    // the list must answer -1.
    char scratch[64] = {};
    for (zip_source_cmd_t cmd :
         {ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
          ZIP_SOURCE_REMOVE, ZIP_SOURCE_GET_FILE_ATTRIBUTES}) {
        EXPECT_EQ(-1, call(state, scratch, sizeof(scratch), cmd)) << cmd;
    }
    // The free command deletes the state; the sanitizer build sees a leak
    // or a second free.
    EXPECT_EQ(0, call(state, nullptr, 0, ZIP_SOURCE_FREE));
}

TEST(BigBufferSourceTest, ContentsReachTheArchiveAsTheBufferHoldsThem) {
    struct Case {
        const char *what;
        std::vector<std::pair<size_t, std::string>> writes;
        size_t truncateTo;  // before the writes; 0: none
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one byte", {{0, "x"}}, 0},
        {"one chunk", {{0, std::string(4096, 'a')}}, 0},
        {"a chunk and a byte", {{0, std::string(4096, 'b') + "c"}}, 0},
        {"holes between written chunks", {{5000, "middle"}, {12000, "end"}}, 10000},
        {"only a hole", {}, 9000},
    };
    TempDir tmp;
    const std::string path = tmp.file("new.zip");
    std::vector<std::string> expected;
    {
        // Created empty. libzip writes the file only at zip_close, after it has read every buffer
        // through its source.
        zip_t *za = openArchive(path, ZIP_CREATE);
        ASSERT_NE(nullptr, za);
        // The buffers must outlive the close, where libzip reads them.
        std::vector<std::unique_ptr<BigBuffer>> buffers;
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
            const Case &c = cases[i];
            // Each buffer is owned through a unique_ptr, so its address stays fixed while the
            // vector grows; the source state holds a pointer to it.
            buffers.emplace_back(new BigBuffer());
            BigBuffer &buf = *buffers.back();
            std::string want;
            // want mirrors the buffer. A truncation fills with zeros, and each write widens with
            // zeros, then overlays its bytes. For "holes between written chunks" that is 12003
            // bytes, with "middle" at 5000 and "end" at 12000.
            if (c.truncateTo != 0) {
                buf.truncate(c.truncateTo);
                want.assign(c.truncateTo, '\0');
            }
            for (const auto &w : c.writes) {
                buf.write(w.second.data(), w.second.size(), w.first);
                if (want.size() < w.first + w.second.size()) {
                    want.resize(w.first + w.second.size(), '\0');
                }
                want.replace(w.first, w.second.size(), w.second);
            }
            expected.push_back(want);
            // -7 is an index no call would write, so a saveToZip that leaves index unset fails.
            // New entries must get 0, 1, 2 in the order they are added.
            zip_int64_t index = -7;
            // Mtimes two seconds apart, on even seconds, make a mix-up between entries show after
            // the DOS time rounding.
            ASSERT_EQ(
                0, buf.saveToZip(SOME_MTIME + 2 * static_cast<time_t>(i), za, c.what, true, index))
                << c.what;
            EXPECT_EQ(static_cast<zip_int64_t>(i), index) << c.what;
        }
        ASSERT_EQ(0, zip_close(za)) << zip_strerror(za);
    }
    // Reopened read-only. Contents are checked by name and mtimes by index, then the archive is
    // discarded without writing.
    zip_t *za = openArchive(path, ZIP_RDONLY);
    ASSERT_NE(nullptr, za);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(expected[i], entryContents(za, c.what)) << c.what;
        zip_stat_t st;
        ASSERT_EQ(0, zip_stat_index(za, i, 0, &st));
        EXPECT_EQ(SOME_MTIME + 2 * static_cast<time_t>(i), st.mtime) << c.what;
    }
    zip_discard(za);
}

TEST(BigBufferSourceTest, ReplacesTheDataOfAnExistingEntry) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder b;
    // Two entries, so replacing one can be seen to leave the other untouched.
    b.file("first", "old contents");
    b.file("second", "stays");
    b.write(path);

    BigBuffer buf;
    buf.write("new", 3, 0);
    zip_t *za = openArchive(path, 0);
    ASSERT_NE(nullptr, za);
    zip_int64_t index = 0;
    // newEntry false replaces "first" in place, and the index must still be 0 afterwards.
    EXPECT_EQ(0, buf.saveToZip(SOME_MTIME, za, "first", false, index));
    EXPECT_EQ(0, index);
    ASSERT_EQ(0, zip_close(za)) << zip_strerror(za);

    za = openArchive(path, ZIP_RDONLY);
    ASSERT_NE(nullptr, za);
    // Still two entries: a replacement adds none.
    EXPECT_EQ(2, zip_get_num_entries(za, 0));
    EXPECT_EQ("new", entryContents(za, "first"));
    EXPECT_EQ("stays", entryContents(za, "second"));
    zip_discard(za);
}

TEST(BigBufferSourceTest, RefusedEntryReleasesTheSourceAndKeepsTheIndex) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder b;
    b.file("taken", "original");
    b.write(path);
    // The archive bytes before any attempt. Each refused save followed by zip_close must leave
    // them unchanged.
    const std::string before = readFileBytes(path);

    struct Case {
        const char *what;
        int flags;
        const char *name;
        bool newEntry;
        zip_int64_t index;
    };
    // Each case is a request libzip refuses: a duplicate name, index 5 in a one-entry archive, or
    // any change to a read-only archive. The starting indices are values no success would write
    // back.
    const Case cases[] = {
        {"a new entry under a name the archive holds", 0, "taken", true, 42},
        {"a replacement of an entry libzip does not know", 0, "taken", false, 5},
        {"a new entry in a read-only archive", ZIP_RDONLY, "other", true, 42},
        {"a replacement in a read-only archive", ZIP_RDONLY, "taken", false, 0},
    };
    BigBuffer buf;
    buf.write("data", 4, 0);
    for (const Case &c : cases) {
        zip_t *za = openArchive(path, c.flags);
        ASSERT_NE(nullptr, za) << c.what;
        zip_int64_t index = c.index;
        // Every refusal comes back as -ENOMEM, and the index passed in must be kept.
        EXPECT_EQ(-ENOMEM, buf.saveToZip(SOME_MTIME, za, c.name, c.newEntry, index)) << c.what;
        EXPECT_EQ(c.index, index) << c.what;
        // zip_close succeeds because nothing was changed, so the file on disk stays byte for byte
        // as before.
        EXPECT_EQ(0, zip_close(za)) << c.what << ": " << zip_strerror(za);
        EXPECT_EQ(before, readFileBytes(path)) << c.what;
    }
}

}  // namespace
