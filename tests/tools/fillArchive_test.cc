// archive-fill: the zero source answer by answer, the size argument, the
// archives it writes (read back through libzip), and the real program's
// exit statuses and lines.
#include "tools/fill/fillArchive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tools/capturedStream.h"
#include "tests/tools/toolProcess.h"
#include "tools/fill/zeroContent.h"

namespace {

// 5 × 2^30 = 5368709120 bytes, above 4 GiB, so sizes and positions need more than 32 bits.
constexpr zip_uint64_t FIVE_GIB = 5ULL << 30;
// Buffers are filled with this before a call, so any byte that the callback writes, or leaves
// unwritten, differs from what the test expects.
constexpr unsigned char UNTOUCHED = 0xAA;

// Calls the zero source callback directly with the ZeroContent as its context, as libzip would.
// Each command's answer can then be checked without building an archive.
zip_int64_t call(ZeroContent &content, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return zeroContentCallback(&content, data, len, cmd);
}

// lstat is used, so a dangling symlink at path still counts as present.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// What an archive holds, read back through libzip.
struct ArchiveContents {
    bool opened = false;
    zip_int64_t entries = -1;
    std::string firstName;
    zip_uint64_t statSize = 0;
    zip_uint64_t bytesRead = 0;
    zip_uint64_t nonZeroBytes = 0;
    bool readFailed = false;
};

// When zip_open fails, the result keeps its defaults: opened false and entries -1. Otherwise the
// whole first entry is read in 64 KiB chunks, and both the bytes and the non-zero bytes are
// counted. A wrong length or a single stray byte therefore shows.
ArchiveContents readBack(const std::string &path) {
    ArchiveContents c;
    int error = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (za == nullptr) {
        return c;
    }
    c.opened = true;
    c.entries = zip_get_num_entries(za, 0);
    // Only index 0 is read; an archive without entries leaves the name empty and every count zero.
    if (c.entries > 0) {
        const char *name = zip_get_name(za, 0, ZIP_FL_ENC_RAW);
        c.firstName = name != nullptr ? name : "";
        zip_stat_t st;
        // statSize stays 0 unless libzip marks the size field as valid.
        if (zip_stat_index(za, 0, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
            c.statSize = st.size;
        }
        zip_file_t *f = zip_fopen_index(za, 0, 0);
        c.readFailed = f == nullptr;
        // Static, so the 64 KiB buffer is not on the stack; only the first n bytes of each read
        // are looked at, so nothing carries over from an earlier call.
        static unsigned char buf[1 << 16];
        zip_int64_t n;
        // When f is null the body never runs and n is never set, so the check after the loop tests
        // f first. Otherwise n ends as 0 at the end of the stream, or negative on a read error.
        while (f != nullptr && (n = zip_fread(f, buf, sizeof buf)) > 0) {
            c.bytesRead += static_cast<zip_uint64_t>(n);
            for (zip_int64_t i = 0; i < n; ++i) {
                c.nonZeroBytes += buf[i] != 0;
            }
        }
        // A short or corrupt stream (bad CRC) ends in a failed read.
        if (f != nullptr && (n < 0 || zip_fclose(f) != 0)) {
            c.readFailed = true;
        }
    }
    // zip_discard closes without writing anything, so reading an archive back leaves its file
    // unchanged.
    zip_discard(za);
    return c;
}

// Both the raw value and the bitmap built from the six commands open, read, close, stat, error and
// free are compared. A source that adds or drops a command fails the test.
TEST(ZeroContentCallback, SupportsTheReadableCommandsOnly) {
    // Brace-initialised with the position first and then the size, as the read cases show through
    // content.position and content.size.
    ZeroContent content{0, 10};
    const zip_int64_t supported = call(content, nullptr, 0, ZIP_SOURCE_SUPPORTS);
    EXPECT_EQ(63, supported);
    EXPECT_EQ(
        zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                       ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1),
        supported);
}

// One read call: the source's size and position, len bytes asked for, and count, the return value
// expected.
struct ReadCase {
    zip_uint64_t size;
    zip_uint64_t position;
    zip_uint64_t len;
    zip_int64_t count;
};

std::ostream &operator<<(std::ostream &os, const ReadCase &c) {
    return os << "size " << c.size << ", position " << c.position << ", read " << c.len;
}

// The expected count is min(len, size − position). For example, size 10000 at position 8192,
// asking 4096, gives 1808. The position then advances by count and the size never changes.
TEST(ZeroContentCallback, ReadGivesZerosUpToTheSize) {
    const ReadCase cases[] = {
        {10000, 0, 4096, 4096},
        {10000, 8192, 4096, 1808},  // asks for more than remains
        {10000, 9999, 4096, 1},
        {10000, 10000, 4096, 0},  // everything delivered
        {0, 0, 4096, 0},
        {10, 0, 0, 0},
        {4096, 0, 4096, 4096},
        {FIVE_GIB, 0, 4096, 4096},
        {FIVE_GIB, (4ULL << 30) - 10, 4096, 4096},  // across 4 GiB
        {FIVE_GIB, FIVE_GIB - 3, 4096, 3},
    };
    for (const ReadCase &c : cases) {
        ZeroContent content{c.position, c.size};
        // 8192 bytes is twice the largest read, so the bytes past count must stay UNTOUCHED:
        // nothing is written beyond what the call reports.
        std::vector<unsigned char> buf(8192, UNTOUCHED);
        EXPECT_EQ(c.count, call(content, buf.data(), c.len, ZIP_SOURCE_READ)) << c;
        EXPECT_EQ(c.position + static_cast<zip_uint64_t>(c.count), content.position) << c;
        EXPECT_EQ(c.size, content.size) << c;
        for (size_t i = 0; i < buf.size(); ++i) {
            // The first count bytes must be zero and the rest untouched; only the first wrong byte
            // of each case is reported.
            const unsigned char expected = i < static_cast<size_t>(c.count) ? 0 : UNTOUCHED;
            if (buf[i] != expected) {
                ADD_FAILURE() << c << ": byte " << i << " is " << int(buf[i]);
                break;
            }
        }
    }
}

// Open resets the position to 0 from wherever it was (1234 here). With size 6000, reads give 4096,
// then 1904, then 0 every time after. An open after close starts from 0 again.
TEST(ZeroContentCallback, OpenStartsOverAfterTheEnd) {
    ZeroContent content{1234, 6000};
    unsigned char buf[4096];
    EXPECT_EQ(0, call(content, nullptr, 0, ZIP_SOURCE_OPEN));
    EXPECT_EQ(0u, content.position);
    EXPECT_EQ(4096, call(content, buf, sizeof buf, ZIP_SOURCE_READ));
    EXPECT_EQ(1904, call(content, buf, sizeof buf, ZIP_SOURCE_READ));
    EXPECT_EQ(0, call(content, buf, sizeof buf, ZIP_SOURCE_READ));
    EXPECT_EQ(0, call(content, buf, sizeof buf, ZIP_SOURCE_READ));
    EXPECT_EQ(0, call(content, nullptr, 0, ZIP_SOURCE_CLOSE));
    EXPECT_EQ(0, call(content, nullptr, 0, ZIP_SOURCE_OPEN));
    EXPECT_EQ(4096, call(content, buf, sizeof buf, ZIP_SOURCE_READ));
    // Neither close nor free touches the context, which is the caller's.
    EXPECT_EQ(0, call(content, nullptr, 0, ZIP_SOURCE_CLOSE));
    EXPECT_EQ(0, call(content, nullptr, 0, ZIP_SOURCE_FREE));
    EXPECT_EQ(4096u, content.position);
    EXPECT_EQ(6000u, content.size);
}

// Stat must report sizeof st as its count, mark only size and mtime valid, and take mtime from the
// clock at the call. This is checked for sizes from 0 up to LLONG_MAX.
TEST(ZeroContentCallback, StatGivesSizeAndTimeOfAsking) {
    for (zip_uint64_t size :
         {zip_uint64_t{0}, zip_uint64_t{1000}, FIVE_GIB, zip_uint64_t{LLONG_MAX}}) {
        ZeroContent content{0, size};
        zip_stat_t st;
        // The record is filled with junk first, so a field the callback fails to clear, such as
        // the name pointer, would keep it.
        memset(&st, 0x5A, sizeof st);
        const time_t before = time(nullptr);
        EXPECT_EQ(static_cast<zip_int64_t>(sizeof st),
                  call(content, &st, sizeof st, ZIP_SOURCE_STAT));
        const time_t after = time(nullptr);
        EXPECT_EQ(ZIP_STAT_SIZE | ZIP_STAT_MTIME, st.valid) << size;
        EXPECT_EQ(0x14u, st.valid);
        EXPECT_EQ(size, st.size);
        EXPECT_GE(st.mtime, before);
        EXPECT_LE(st.mtime, after);
        // A fresh record: nothing else carried over from the junk.
        EXPECT_EQ(nullptr, st.name);
    }
    // Pins the record size that the stat count above is compared against.
    EXPECT_EQ(64u, sizeof(zip_stat_t)) << "the record libzip hands to stat on this platform";

    ZeroContent content{0, 1};
    zip_stat_t st;
    // A buffer one byte short of a whole record is refused with -1.
    EXPECT_EQ(-1, call(content, &st, sizeof st - 1, ZIP_SOURCE_STAT));
}

// The error command writes two ints, libzip's error code and errno, and returns their size, 8. A
// buffer with room for only one int is refused and left as it was.
TEST(ZeroContentCallback, ErrorIsAlwaysOperationNotSupported) {
    ZeroContent content{0, 1};
    // Asked before and after a refused command: the answer does not change.
    for (int round = 0; round < 2; ++round) {
        // The third slot, left at -7, shows that nothing is written past the two ints.
        int pair[3] = {-7, -7, -7};
        EXPECT_EQ(8, call(content, pair, 2 * sizeof(int), ZIP_SOURCE_ERROR));
        EXPECT_EQ(ZIP_ER_OPNOTSUPP, pair[0]);
        EXPECT_EQ(28, pair[0]);
        EXPECT_EQ(EINVAL, pair[1]);
        EXPECT_EQ(-7, pair[2]);
        EXPECT_EQ(-1, call(content, nullptr, 0, ZIP_SOURCE_SEEK));
    }
    int one = -7;
    EXPECT_EQ(-1, call(content, &one, sizeof one, ZIP_SOURCE_ERROR));
    EXPECT_EQ(-7, one);
}

// Each command outside the six supported ones returns -1 without moving the position (7) or
// writing to the buffer; one value past the last listed command is included.
TEST(ZeroContentCallback, RefusesEveryOtherCommand) {
    const zip_source_cmd_t refused[] = {
        ZIP_SOURCE_SEEK,
        ZIP_SOURCE_TELL,
        ZIP_SOURCE_BEGIN_WRITE,
        ZIP_SOURCE_COMMIT_WRITE,
        ZIP_SOURCE_ROLLBACK_WRITE,
        ZIP_SOURCE_WRITE,
        ZIP_SOURCE_SEEK_WRITE,
        ZIP_SOURCE_TELL_WRITE,
        ZIP_SOURCE_REMOVE,
        ZIP_SOURCE_BEGIN_WRITE_CLONING,
        ZIP_SOURCE_ACCEPT_EMPTY,
        ZIP_SOURCE_RESERVED_1,
        ZIP_SOURCE_GET_FILE_ATTRIBUTES,
        // A command of a later libzip.
        static_cast<zip_source_cmd_t>(ZIP_SOURCE_GET_FILE_ATTRIBUTES + 1),
    };
    for (zip_source_cmd_t cmd : refused) {
        ZeroContent content{7, 100};
        unsigned char buf[128];
        memset(buf, UNTOUCHED, sizeof buf);
        EXPECT_EQ(-1, call(content, buf, sizeof buf, cmd)) << "command " << cmd;
        EXPECT_EQ(7u, content.position) << "command " << cmd;
        EXPECT_EQ(UNTOUCHED, buf[0]) << "command " << cmd;
    }
}

// Input text, whether parseFillSize accepts it, and the size it stores when it does.
struct SizeCase {
    const char *text;
    bool accepted;
    zip_uint64_t size;
};

// Parsing follows strtoll in base 10. Leading blanks and '+' are allowed, trailing junk is
// ignored, text without digits gives 0, and overflow clamps to LLONG_MAX. A negative result is
// refused, while "-0" gives 0 and is accepted.
TEST(ParseFillSize, ReadsDecimalAsStrtollAndRefusesNegatives) {
    const SizeCase cases[] = {
        {"0", true, 0},
        {"1000", true, 1000},
        {"4294967297", true, 4294967297ULL},
        {"9223372036854775807", true, 9223372036854775807ULL},
        {"99999999999999999999", true, 9223372036854775807ULL},  // clamped
        {"  42", true, 42},
        {"\t+7", true, 7},
        {"12abc", true, 12},
        {"0x10", true, 0},
        {"010", true, 10},  // decimal, not octal
        {"abc", true, 0},
        {"", true, 0},
        {"-0", true, 0},
        {"-1", false, 0},
        {"  -5", false, 0},
        {"-9223372036854775808", false, 0},
        {"-99999999999999999999", false, 0},
    };
    for (const SizeCase &c : cases) {
        // The 777 sentinel shows that a refused text leaves size unchanged.
        zip_uint64_t size = 777;
        EXPECT_EQ(c.accepted, parseFillSize(c.text, size)) << '"' << c.text << '"';
        EXPECT_EQ(c.accepted ? c.size : 777u, size) << '"' << c.text << '"';
    }
}

// fillArchive's return value and the text it wrote to the two captured streams.
struct FillResult {
    int status;
    std::string out;
    std::string err;
};

// Runs fillArchive in-process, with captured streams standing in for standard output and error, so
// their text can be compared.
FillResult fill(const std::string &path, zip_uint64_t size) {
    CapturedStream out;
    CapturedStream err;
    const int status = fillArchive(path.c_str(), size, out.file(), err.file());
    return {status, out.text(), err.text()};
}

// The size is announced in lowercase hexadecimal with no prefix: 1000 gives "3e8" and 1000003
// gives "f4243". Each archive holds one entry named "content" of exactly that many zero bytes.
TEST(FillArchive, WritesOneEntryOfZeros) {
    const struct {
        zip_uint64_t size;
        const char *hex;
    } cases[] = {
        {0, "0"}, {1, "1"}, {1000, "3e8"}, {4095, "fff"}, {65536, "10000"}, {1000003, "f4243"},
    };
    TempDir tmp;
    for (const auto &c : cases) {
        const std::string path = tmp.file("fill-" + std::to_string(c.size) + ".zip");
        const FillResult r = fill(path, c.size);
        EXPECT_EQ(0, r.status) << c.size;
        EXPECT_EQ("creating " + path + " of size " + c.hex + " bytes\n", r.out);
        EXPECT_EQ("", r.err);

        const ArchiveContents a = readBack(path);
        ASSERT_TRUE(a.opened) << c.size;
        EXPECT_EQ(1, a.entries) << c.size;
        EXPECT_EQ("content", a.firstName) << c.size;
        EXPECT_EQ(c.size, a.statSize);
        EXPECT_FALSE(a.readFailed) << c.size;
        EXPECT_EQ(c.size, a.bytesRead);
        EXPECT_EQ(0u, a.nonZeroBytes) << c.size;
    }
}

// A valid archive with two entries and a comment, and a plain text file, are both overwritten by a
// fresh one-entry archive, not added to or refused.
TEST(FillArchive, ReplacesWhatWasAtThePath) {
    TempDir tmp;
    const std::string archive = tmp.file("old.zip");
    ArchiveBuilder old;
    old.file("a", "first").file("b/c", "second").archiveComment("old");
    old.write(archive);
    const std::string text = tmp.file("notes.txt");
    writeFileBytes(text, "not an archive\n");

    for (const std::string &path : {archive, text}) {
        const FillResult r = fill(path, 5);
        EXPECT_EQ(0, r.status) << path;
        EXPECT_EQ("", r.err);
        const ArchiveContents a = readBack(path);
        ASSERT_TRUE(a.opened) << path;
        EXPECT_EQ(1, a.entries) << path;
        EXPECT_EQ("content", a.firstName);
        EXPECT_EQ(5u, a.bytesRead);
        EXPECT_EQ(0u, a.nonZeroBytes);
    }
}

// The names in a directory, sorted.
std::vector<std::string> listDirectory(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << path << ": " << strerror(errno);
        return names;
    }
    // "." and ".." are skipped so that only real entries are compared.
    while (const struct dirent *d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir's order is unspecified; sorting lets two listings be compared with ==.
    std::sort(names.begin(), names.end());
    return names;
}

// A path under a missing directory and a path that is a directory both give status 1 after the
// creating line. Standard error must hold one line starting with "cannot ", longer than "cannot
// write <path>: \n", so some reason follows.
TEST(FillArchive, FailureSaysWhyAndLeavesThePathAlone) {
    TempDir tmp;
    const std::string dir = tmp.file("dir");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    writeFileBytes(dir + "/kept", "kept");

    const std::string paths[] = {
        tmp.file("missing/out.zip"),  // no such directory
        dir,                          // a directory, not a file
    };
    for (const std::string &path : paths) {
        // The listing is taken before each call, so the comparison afterwards sees only that
        // call's effect.
        const std::vector<std::string> before = listDirectory(tmp.path());
        const FillResult r = fill(path, 1000);
        EXPECT_EQ(1, r.status) << path;
        EXPECT_EQ("creating " + path + " of size 3e8 bytes\n", r.out);
        // One line naming the path or the entry and libzip's reason.
        ASSERT_FALSE(r.err.empty()) << path;
        EXPECT_EQ(0, r.err.compare(0, 7, "cannot ")) << r.err;
        EXPECT_EQ('\n', r.err.back()) << r.err;
        // The only newline is the last character, so the message is a single line.
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
        EXPECT_GT(r.err.size(), std::string("cannot write " + path + ": \n").size()) << r.err;
        // No archive, no temporary file, nothing in the directory changed.
        EXPECT_EQ(before, listDirectory(tmp.path())) << path;
    }
    // The failed fill must not have made the missing directory.
    EXPECT_FALSE(exists(tmp.file("missing")));
    EXPECT_EQ("kept", readFileBytes(dir + "/kept"));
}

// The program itself: exit statuses and the lines on each stream.
struct ProgramCase {
    // The arguments after the program's path; exitStatus is the status expected.
    std::vector<std::string> args;
    int exitStatus;
    bool usage;       // standard error holds the usage line alone
    std::string out;  // standard output
    bool creates;     // out.zip exists afterwards
};

// Prints the case as a quoted command line for failure messages.
std::ostream &operator<<(std::ostream &os, const ProgramCase &c) {
    os << "archive-fill";
    for (const std::string &a : c.args) {
        os << " '" << a << "'";
    }
    return os;
}

// No argument, one argument, three arguments, and negative sizes give the usage line and status 1,
// and create nothing. A non-numeric size is read as 0 and still writes an archive.
TEST(FillProgram, ExitStatusAndLines) {
    // The expected usage line names the program by the same path that runTool starts it with.
    const std::string usage =
        std::string("usage: ") + fillProgram() + " <output-zip-file> <size>\n";
    const ProgramCase cases[] = {
        {{}, 1, true, "", false},
        {{"out.zip"}, 1, true, "", false},
        {{"out.zip", "1", "2"}, 1, true, "", false},
        {{"out.zip", "-1"}, 1, true, "", false},
        {{"out.zip", "-9223372036854775808"}, 1, true, "", false},
        {{"out.zip", "1000"}, 0, false, "creating out.zip of size 3e8 bytes\n", true},
        {{"out.zip", "0"}, 0, false, "creating out.zip of size 0 bytes\n", true},
        {{"out.zip", "junk"}, 0, false, "creating out.zip of size 0 bytes\n", true},
    };
    for (const ProgramCase &c : cases) {
        // Each case gets a fresh directory, so an out.zip from an earlier case cannot satisfy
        // creates.
        TempDir work;
        const ToolResult r = runTool(fillProgram(), c.args, work.path());
        EXPECT_EQ(c.exitStatus, r.exitStatus) << c;
        EXPECT_EQ(c.out, r.out) << c;
        EXPECT_EQ(c.usage ? usage : "", r.err) << c;
        EXPECT_EQ(c.creates, exists(work.file("out.zip"))) << c;
    }
}

// An empty path and "." fail like a missing directory: status 1, the creating line, and one
// "cannot" line. The working directory still holds only the file placed there beforehand.
TEST(FillProgram, UnwritablePathsExitOneWithOneLine) {
    for (const std::string path : {"missing/out.zip", "", "."}) {
        TempDir work;
        writeFileBytes(work.file("kept"), "kept");
        const ToolResult r = runTool(fillProgram(), {path, "7"}, work.path());
        EXPECT_EQ(1, r.exitStatus) << '"' << path << '"';
        EXPECT_EQ("creating " + path + " of size 7 bytes\n", r.out);
        EXPECT_EQ(0, r.err.compare(0, 7, "cannot ")) << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << r.err;
        // Nothing made, no temporary file left.
        EXPECT_EQ(std::vector<std::string>{"kept"}, listDirectory(work.path()))
            << '"' << path << '"';
    }
}

}  // namespace
