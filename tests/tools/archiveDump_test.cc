// archive-dump: whole listings of small archives built here, compared with
// the expected text (in UTC); the attribute lines for every host system,
// file type and permission combination; comments; statistics and method
// names; failures; and the real program's exit statuses.
#include "tools/dump/archiveDump.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tools/centralDirectory.h"
#include "tests/tools/dumpOutput.h"
#include "tests/tools/toolProcess.h"
#include "tools/dump/methodNames.h"

namespace {

// 2009-02-13 23:31:30 UTC; even, as DOS times keep only even seconds.
constexpr time_t T1 = 1234567890;
const char T1_TEXT[] = "2009-02-13 23:31:30";
// 2001-09-09 01:46:40 UTC
constexpr time_t T2 = 1000000000;
const char T2_TEXT[] = "2001-09-09 01:46:40";

// The statistics of an empty stored entry written at T1.
const std::string EMPTY_AT_T1 = std::string("  zip_stat:\n") +
                                "      orig.size:  0\n"
                                "      comp.size:  0\n" +
                                timeLine("stat.mtime: ", T1_TEXT) +
                                "      CRC:        0x00000000\n"
                                "      compressed: stored (uncompressed) (0)\n"
                                "      encrypted:  none (0x0000)\n";

using ArchiveDump = UtcTest;

// Entry names must differ: "e00", "e01", ...
std::string entryName(size_t i) {
    // Two decimal digits keep names distinct, and sorted in index order, only for i below 100;
    // every case table here is shorter than that.
    return std::string("e") + char('0' + i / 10) + char('0' + i % 10);
}

TEST_F(ArchiveDump, WholeListingOfASmallArchive) {
    TempDir tmp;
    const std::string path = tmp.file("small.zip");
    ArchiveBuilder b;
    // The two 0x5455 fields, one central and one local, are listed separately, each with its own
    // length and side; only the local one carries a second time, which is printed as atime.
    b.file("docs/readme.txt", "hello")
        .unixMode(0100644)
        .comment("first")
        .mtime(T1)
        .extra(0x5455, bytes({0x03}) + le32(T1), ZIP_FL_CENTRAL)
        .extra(0x5455, bytes({0x03}) + le32(T1) + le32(T2), ZIP_FL_LOCAL)
        .extra(0x7875, bytes({0x01, 0x04, 0xE8, 0x03, 0x00, 0x00, 0x04, 0x64, 0x00, 0x00, 0x00}),
               ZIP_FL_LOCAL);
    // Deflated so that one entry shows a method other than stored; both entries hold "hello", so
    // their CRC lines match.
    b.file("dos.txt", "hello").attributes(ZIP_OPSYS_DOS, 0x21).mtime(T2).deflate();
    b.dir("empty/").unixMode(040755).mtime(T1);
    b.archiveComment("the archive");
    b.write(path);
    // Index 1 is dos.txt; its compressed size is read from the written file rather than fixed in
    // the expected text.
    const zip_uint64_t deflated = ArchiveBuilder::localHeader(path, 1).compressedSize;

    // Entries appear in the order written, after the archive comment line; the empty directory
    // ends with the same statistics as any empty stored entry at T1.
    const std::string expected =
        std::string("archive comment: the archive\n") +
        "docs/readme.txt\t(opsys: UNIX (3), mode1: 0100644, mode2: 0x0000):\n"
        "  type: regular file\n"
        "  mode: 100644 rw- r-- r-- \n"
        "  comment: first\n"
        "  zip_stat:\n"
        "      orig.size:  5\n"
        "      comp.size:  5\n"
        "      stat.mtime: 2009-02-13 23:31:30.000000000 +0000\n"
        "      CRC:        0x3610A686\n"
        "      compressed: stored (uncompressed) (0)\n"
        "      encrypted:  none (0x0000)\n"
        "  0x5455 len=5 central: 0x03, 0xD2, 0x02, 0x96, 0x49, \n"
        "    extended timestamp\n"
        "      flags 3: mod 1 acc 1 cre 0\n"
        "      mtime:   2009-02-13 23:31:30.000000000 +0000\n"
        "  0x5455 len=9 local: 0x03, 0xD2, 0x02, 0x96, 0x49, 0x00, 0xCA, 0x9A, 0x3B, \n"
        "    extended timestamp\n"
        "      flags 3: mod 1 acc 1 cre 0\n"
        "      mtime:   2009-02-13 23:31:30.000000000 +0000\n"
        "      atime:   2001-09-09 01:46:40.000000000 +0000\n"
        "  0x7875 len=11 local: 0x01, 0x04, 0xE8, 0x03, 0x00, 0x00, 0x04, 0x64, 0x00, 0x00, "
        "0x00, \n"
        "    Info-ZIP Unix (new)\n"
        "      version 1\n"
        "      len(UID) 4\n"
        "      UID 1000\n"
        "      len(GID) 4\n"
        "      GID 100\n"
        "dos.txt\t(opsys: DOS compatible (0), mode1: 0000000, mode2: 0x0021):\n"
        "  attributes: RA--\n"
        "  zip_stat:\n"
        "      orig.size:  5\n"
        "      comp.size:  " +
        std::to_string(deflated) +
        "\n"
        "      stat.mtime: 2001-09-09 01:46:40.000000000 +0000\n"
        "      CRC:        0x3610A686\n"
        "      compressed: deflated (8)\n"
        "      encrypted:  none (0x0000)\n"
        "empty/\t(opsys: UNIX (3), mode1: 0040755, mode2: 0x0000):\n"
        "  type: directory\n"
        "  mode: 40755 rwx r-x r-x \n" +
        EMPTY_AT_T1;

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(expected, r.out);
    EXPECT_EQ("", r.err);
}

TEST_F(ArchiveDump, EmptyArchivePrintsNothingButItsComment) {
    TempDir tmp;
    // Worked width example: "ab\0cd" is 5 bytes, so "ab" is right-aligned in 5 columns, giving
    // three spaces, then "ab", after the space that follows the colon.
    const struct {
        std::string comment;
        std::string listing;
    } cases[] = {
        {"", ""},
        {"plain", "archive comment: plain\n"},
        // Up to the NUL, right-aligned in a field as wide as the comment.
        {std::string("ab\0cd", 5), "archive comment:    ab\n"},
        {std::string("\0xyz", 4), "archive comment:     \n"},
    };
    // Every case rewrites the same file, so one path serves them all.
    for (const auto &c : cases) {
        const std::string path = tmp.file("empty.zip");
        writeFileBytes(path, emptyArchiveBytes(c.comment));
        const DumpResult r = dumpInProcess(path);
        EXPECT_EQ(0, r.status) << c.listing;
        EXPECT_EQ(c.listing, r.out);
        EXPECT_EQ("", r.err);
    }
}

struct HostCase {
    zip_uint8_t opsys;
    zip_uint32_t word;
    std::string header;      // after the name
    std::string attributes;  // the lines between header and statistics
};

// Used in failure messages, so that a failing case names its host system and its word in hex.
std::ostream &operator<<(std::ostream &os, const HostCase &c) {
    return os << "opsys " << int(c.opsys) << ", word 0x" << std::hex << c.word << std::dec;
}

TEST_F(ArchiveDump, HeaderAndAttributeLinesByHostSystem) {
    // mode1 is the word's upper 16 bits in octal and mode2 its lower 16 bits in hex, so 0xFFFFFFFF
    // gives 0177777 and 0xFFFF; host systems outside the named ones get no attribute lines.
    const HostCase cases[] = {
        // DOS with a Unix file type in the upper half shows the Unix lines.
        {0, (0100644u << 16) | 0x20, "(opsys: DOS compatible (0), mode1: 0100644, mode2: 0x0020):",
         "  type: regular file\n  mode: 100644 rw- r-- r-- \n"},
        {0, 0,
         "(opsys: DOS compatible (0), mode1: 0000000, mode2: 0x0000):", "  attributes: ----\n"},
        {0, 0x03,
         "(opsys: DOS compatible (0), mode1: 0000000, mode2: 0x0003):", "  attributes: R-H-\n"},
        {0, 0x20,
         "(opsys: DOS compatible (0), mode1: 0000000, mode2: 0x0020):", "  attributes: -A--\n"},
        // Permission bits alone are no file type.
        {0, (0644u << 16) | 0x27,
         "(opsys: DOS compatible (0), mode1: 0000644, mode2: 0x0027):", "  attributes: RAHS\n"},
        {0, 0xFFD8,
         "(opsys: DOS compatible (0), mode1: 0000000, mode2: 0xFFD8):", "  attributes: ----\n"},
        {3, 0100755u << 16, "(opsys: UNIX (3), mode1: 0100755, mode2: 0x0000):",
         "  type: regular file\n  mode: 100755 rwx r-x r-x \n"},
        {3, (0644u << 16) | 0x01, "(opsys: UNIX (3), mode1: 0000644, mode2: 0x0001):",
         "  type: unknown (0x0)\n  mode: 644 rw- r-- r-- \n"},
        {3, 0, "(opsys: UNIX (3), mode1: 0000000, mode2: 0x0000):",
         "  type: unknown (0x0)\n  mode: 000 --- --- --- \n"},
        {3, 0030755u << 16, "(opsys: UNIX (3), mode1: 0030755, mode2: 0x0000):",
         "  type: unknown (0x3000)\n  mode: 30755 rwx r-x r-x \n"},
        {3, 0170000u << 16, "(opsys: UNIX (3), mode1: 0170000, mode2: 0x0000):",
         "  type: unknown (0xF000)\n  mode: 170000 --- --- --- \n"},
        {10, 0x01,
         "(opsys: Windows NTFS (10), mode1: 0000000, mode2: 0x0001):", "  attributes: R---\n"},
        // Only DOS looks at the upper half.
        {10, (0100644u << 16) | 0x02,
         "(opsys: Windows NTFS (10), mode1: 0100644, mode2: 0x0002):", "  attributes: --H-\n"},
        {11, 0x24,
         "(opsys: MVS (PKWARE) or Windows NTFS (Info-Zip) (11), mode1: 0000000, mode2: 0x0024):",
         "  attributes: -A-S\n"},
        {1, (0100644u << 16) | 0x21, "(opsys: unknown (1), mode1: 0100644, mode2: 0x0021):", ""},
        {2, 0x21, "(opsys: unknown (2), mode1: 0000000, mode2: 0x0021):", ""},
        {19, (0100644u << 16) | 0x21, "(opsys: unknown (19), mode1: 0100644, mode2: 0x0021):", ""},
        {255, 0xFFFFFFFF, "(opsys: unknown (255), mode1: 0177777, mode2: 0xFFFF):", ""},
    };
    TempDir tmp;
    const std::string path = tmp.file("hosts.zip");
    ArchiveBuilder b;
    // One empty entry per case, all at T1, so every block ends with EMPTY_AT_T1 and differs only
    // in its header and attribute lines.
    for (size_t i = 0; i < std::size(cases); ++i) {
        b.file(entryName(i)).attributes(cases[i].opsys, cases[i].word).mtime(T1);
    }
    b.write(path);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::vector<std::string> blocks = entryBlocks(r.out);
    // This is an ASSERT because the loop below indexes cases by block number.
    ASSERT_EQ(std::size(cases), blocks.size()) << r.out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(entryName(i) + "\t" + cases[i].header + "\n" + cases[i].attributes + EMPTY_AT_T1,
                  blocks[i])
            << cases[i];
    }
}

struct ModeCase {
    mode_t mode;
    const char *lines;
};

TEST_F(ArchiveDump, FileTypesAndPermissionLetters) {
    // For 0104755, the set-user-ID bit with owner execute prints s, while 0104644, without owner
    // execute, prints S; the sticky bit 01000 does the same for others with t and T.
    const ModeCase cases[] = {
        {0010644, "  type: FIFO\n  mode: 10644 rw- r-- r-- \n"},
        {0020620, "  type: character device\n  mode: 20620 rw- -w- --- \n"},
        {0040755, "  type: directory\n  mode: 40755 rwx r-x r-x \n"},
        {0060660, "  type: block device\n  mode: 60660 rw- rw- --- \n"},
        {0100000, "  type: regular file\n  mode: 100000 --- --- --- \n"},
        {0120777, "  type: symlink\n  mode: 120777 rwx rwx rwx \n"},
        {0140700, "  type: socket\n  mode: 140700 rwx --- --- \n"},
        // Execute merged with the special bit of the group.
        {0104755, "  type: regular file\n  mode: 104755 rws r-x r-x \n"},
        {0104644, "  type: regular file\n  mode: 104644 rwS r-- r-- \n"},
        {0102751, "  type: regular file\n  mode: 102751 rwx r-s --x \n"},
        {0102741, "  type: regular file\n  mode: 102741 rwx r-S --x \n"},
        {041777, "  type: directory\n  mode: 41777 rwx rwx rwt \n"},
        {041776, "  type: directory\n  mode: 41776 rwx rwx rwT \n"},
        {0107777, "  type: regular file\n  mode: 107777 rws rws rwt \n"},
        {0107000, "  type: regular file\n  mode: 107000 --S --S --T \n"},
        {0100421, "  type: regular file\n  mode: 100421 r-- -w- --x \n"},
    };
    TempDir tmp;
    const std::string path = tmp.file("modes.zip");
    ArchiveBuilder b;
    for (size_t i = 0; i < std::size(cases); ++i) {
        b.file(entryName(i)).unixMode(cases[i].mode).mtime(T1);
    }
    b.write(path);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(std::size(cases), blocks.size()) << r.out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Header lines differ only by entry name, so only what follows the header is compared.
        const std::string header = blocks[i].substr(0, blocks[i].find('\n') + 1);
        EXPECT_EQ(std::string(cases[i].lines) + EMPTY_AT_T1, blocks[i].substr(header.size()))
            << std::oct << cases[i].mode;
    }
}

TEST_F(ArchiveDump, EntryCommentsStopAtANulInAFieldOfTheirLength) {
    // Worked example: "a\0b" is 3 bytes, so "a" is right-aligned in 3 columns as two spaces and
    // "a"; an empty comment prints no line at all.
    const struct {
        std::string comment;
        std::string line;  // "" = no comment line
    } cases[] = {
        {"", ""},
        {"note", "  comment: note\n"},
        {std::string("a\0b", 3), "  comment:   a\n"},
        {std::string("\0\0", 2), "  comment:   \n"},
        {"tab\there", "  comment: tab\there\n"},
        {"\xFF\xFE raw", "  comment: \xFF\xFE raw\n"},  // not converted
    };
    TempDir tmp;
    const std::string path = tmp.file("comments.zip");
    ArchiveBuilder b;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Every entry goes through comment(), the empty one included, so the empty case checks
        // that an empty comment prints no line.
        b.file(entryName(i)).unixMode(0100600).mtime(T1).comment(cases[i].comment);
    }
    b.write(path);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(std::size(cases), blocks.size()) << r.out;
    const std::string attributes =
        "\t(opsys: UNIX (3), mode1: 0100600, mode2: 0x0000):\n"
        "  type: regular file\n"
        "  mode: 100600 rw- --- --- \n";
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(entryName(i) + attributes + cases[i].line + EMPTY_AT_T1, blocks[i]) << i;
    }
}

TEST_F(ArchiveDump, NamesAreReadAsCp437UnlessMarkedUtf8) {
    TempDir tmp;
    const std::string path = tmp.file("names.zip");
    ArchiveBuilder b;
    // 0x82 is e-acute in CP437.
    b.file("cp437-caf\x82").unixMode(0100644).mtime(T1);
    b.file("utf8-caf\xC3\xA9").unixMode(0100644).mtime(T1);
    b.file("unmarked-caf\xC3\xA9").unixMode(0100644).mtime(T1);
    b.write(path);
    // libzip marks names that look like UTF-8 as UTF-8 (bit 11); without
    // the mark the same bytes are CP437.
    const zip_uint64_t flagsAt = centralHeaderOffset(path, 2) + CENTRAL_FLAGS;
    const std::string file = readFileBytes(path);
    // The flags field is two bytes, low byte first.
    const unsigned flags = static_cast<unsigned char>(file[flagsAt]) |
                           static_cast<unsigned char>(file[flagsAt + 1]) << 8;
    // Asserted first, so the patch really clears a set mark and the CP437 reading below comes from
    // it.
    ASSERT_NE(0u, flags & 0x800);
    patchBytes(path, flagsAt, le16(static_cast<uint16_t>(flags & ~0x800u)));

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status);
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(3u, blocks.size()) << r.out;
    const std::string rest = "\t(opsys: UNIX (3), mode1: 0100644, mode2: 0x0000):\n";
    const auto header = [&](size_t i) { return blocks[i].substr(0, blocks[i].find('\n') + 1); };
    // Names are printed in UTF-8: the CP437 byte 0x82 comes out as C3 A9, and the name marked
    // UTF-8 passes through unchanged.
    EXPECT_EQ("cp437-caf\xC3\xA9" + rest, header(0));
    EXPECT_EQ("utf8-caf\xC3\xA9" + rest, header(1));
    // U+251C and U+2310, the CP437 characters 0xC3 and 0xA9.
    EXPECT_EQ("unmarked-caf\xE2\x94\x9C\xE2\x8C\x90" + rest, header(2));
}

// The line from the marker through its newline, or empty when the block has none, so a missing
// line fails the comparison with a readable value.
std::string compressionLine(const std::string &block) {
    const size_t at = block.find("      compressed: ");
    return at == std::string::npos ? "" : block.substr(at, block.find('\n', at) + 1 - at);
}

// The same search, for the encryption line.
std::string encryptionLine(const std::string &block) {
    const size_t at = block.find("      encrypted:  ");
    return at == std::string::npos ? "" : block.substr(at, block.find('\n', at) + 1 - at);
}

TEST_F(ArchiveDump, CompressionMethodNames) {
    const struct {
        zip_uint16_t method;
        const char *name;
    } cases[] = {
        {0, "stored (uncompressed)"},
        {1, "shrunk"},
        {2, "reduced with factor 1"},
        {3, "reduced with factor 2"},
        {4, "reduced with factor 3"},
        {5, "reduced with factor 4"},
        {6, "imploded"},
        {7, "tokenizing compression"},
        {8, "deflated"},
        {9, "deflate64"},
        {10, "PKWARE imploding"},
        {11, "Reserved by PKWARE"},
        {12, "BZIP2"},
        {13, "Reserved by PKWARE"},
        {14, "LZMA (EFS)"},
        {15, "Reserved by PKWARE"},
        {16, "Reserved by PKWARE"},
        {17, "Reserved by PKWARE"},
        {18, "IBM TERSE (new)"},
        {19, "IBM LZ77 z Architecture (PFS)"},
        {20, "UNKNOWN"},
        {93, "UNKNOWN"},
        {94, "UNKNOWN"},
        {95, "XZ"},
        {96, "JPEG"},
        {97, "WavPack"},
        {98, "PPMd version I, Rev 1"},
        // 99 marks AES, whose field libzip requires to open the archive.
        {100, "UNKNOWN"},
        {255, "UNKNOWN"},
        {65535, "UNKNOWN"},
    };
    TempDir tmp;
    const std::string path = tmp.file("methods.zip");
    ArchiveBuilder b;
    // Each entry is built empty and stored; the method of entry i is then overwritten in its
    // central header with cases[i].method.
    for (size_t i = 0; i < std::size(cases); ++i) {
        b.file(entryName(i)).unixMode(0100644).mtime(T1);
    }
    b.write(path);
    for (size_t i = 0; i < std::size(cases); ++i) {
        patchBytes(path, centralHeaderOffset(path, i) + CENTRAL_METHOD, le16(cases[i].method));
    }

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(std::size(cases), blocks.size()) << r.out;
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(std::string("      compressed: ") + cases[i].name + " (" +
                      std::to_string(cases[i].method) + ")\n",
                  compressionLine(blocks[i]));
        // The table itself, for the names no archive here can reach.
        EXPECT_STREQ(cases[i].name, compressionMethodName(cases[i].method));
    }
}

TEST_F(ArchiveDump, EncryptionAsLibzipReportsIt) {
    TempDir tmp;
    const std::string path = tmp.file("encrypted.zip");
    ArchiveBuilder b;
    b.file("plain", "data").unixMode(0100644).mtime(T1);
    b.file("traditional", "data").unixMode(0100644).mtime(T1);
    b.file("strong", "data").unixMode(0100644).mtime(T1);
    b.write(path);
    // Bit 0: encrypted; with bit 6: strong encryption, which libzip cannot
    // read and reports as unknown.
    patchBytes(path, centralHeaderOffset(path, 1) + CENTRAL_FLAGS, le16(0x0001));
    patchBytes(path, centralHeaderOffset(path, 2) + CENTRAL_FLAGS, le16(0x0041));

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(3u, blocks.size()) << r.out;
    EXPECT_EQ("      encrypted:  none (0x0000)\n", encryptionLine(blocks[0]));
    // Traditional encryption shows libzip's own method number 1, which the name table does not
    // hold.
    EXPECT_EQ("      encrypted:  UNKNOWN (0x0001)\n", encryptionLine(blocks[1]));
    EXPECT_EQ("      encrypted:  UNKNOWN (0xFFFF)\n", encryptionLine(blocks[2]));
}

TEST_F(ArchiveDump, AesEncryptedEntryShowsLibzipsNumber) {
    // The second argument asks whether libzip can encrypt; without that, the archive below cannot
    // be made.
    if (!zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
        GTEST_SKIP() << "this libzip cannot write AES";
    }
    TempDir tmp;
    const std::string path = tmp.file("aes.zip");
    int error = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(nullptr, za);
    static const char data[] = "secret";
    // sizeof data - 1 leaves out the terminating NUL; the static buffer outlives the source, so no
    // free is requested.
    zip_source_t *src = zip_source_buffer(za, data, sizeof data - 1, 0);
    const zip_int64_t index = zip_file_add(za, "aes", src, 0);
    ASSERT_GE(index, 0);
    // Kept stored, so the compression line shows method 0 and only the encryption line differs.
    ASSERT_EQ(0, zip_set_file_compression(za, 0, ZIP_CM_STORE, 0));
    ASSERT_EQ(0, zip_file_set_encryption(za, 0, ZIP_EM_AES_256, "password"));
    ASSERT_EQ(0, zip_close(za)) << zip_strerror(za);

    const DumpResult r = dumpInProcess(path);
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<std::string> blocks = entryBlocks(r.out);
    ASSERT_EQ(1u, blocks.size()) << r.out;
    EXPECT_EQ("      compressed: stored (uncompressed) (0)\n", compressionLine(blocks[0]));
    // 0x0103 is libzip's ZIP_EM_AES_256, which the name table lacks, as the next test also checks.
    EXPECT_EQ("      encrypted:  UNKNOWN (0x0103)\n", encryptionLine(blocks[0]));
}

TEST(EncryptionMethodName, StrongEncryptionIdentifiers) {
    const struct {
        zip_uint16_t method;
        const char *name;
    } cases[] = {
        {0, "none"},
        {0x6601, "DES"},
        {0x6602, "RC2 (version needed to extract < 5.2)"},
        {0x6603, "3DES 168"},
        {0x6609, "3DES 112"},
        {0x660E, "AES 128 "},
        {0x660F, "AES 192 "},
        {0x6610, "AES 256 "},
        {0x6702, "RC2 (version needed to extract >= 5.2)"},
        {0x6720, "Blowfish"},
        {0x6721, "Twofish"},
        {0x6801, "RC4"},
        {ZIP_EM_TRAD_PKWARE, "UNKNOWN"},
        {ZIP_EM_AES_128, "UNKNOWN"},
        {ZIP_EM_AES_192, "UNKNOWN"},
        {ZIP_EM_AES_256, "UNKNOWN"},
        {ZIP_EM_UNKNOWN, "UNKNOWN"},
        {0x6604, "UNKNOWN"},
        {0x6611, "UNKNOWN"},
    };
    // The table covers only the strong-encryption identifiers; libzip's own constants and the
    // neighbours 0x6604 and 0x6611 of known identifiers all fall to UNKNOWN, so matching is exact.
    for (const auto &c : cases) {
        EXPECT_STREQ(c.name, encryptionMethodName(c.method)) << std::hex << c.method;
    }
}

TEST_F(ArchiveDump, ArchivesThatCannotBeOpened) {
    TempDir tmp;
    writeFileBytes(tmp.file("text.zip"), "this is not an archive\n");
    writeFileBytes(tmp.file("empty-file.zip"), "");
    // The end record names a directory beyond the end of the file.
    std::string broken = emptyArchiveBytes();
    // An end record holds its entry count on this disk at offset 8 and its total at offset 10, two
    // bytes each; setting the low byte of each to 1 claims an entry while the directory stays
    // empty.
    broken[10] = 1;  // one entry in total
    broken[8] = 1;   // one entry on this disk
    writeFileBytes(tmp.file("broken.zip"), broken);
    // missing.zip is never written, so the four names cover a missing file, plain text, zero bytes
    // and a bad directory, each with the same status and message.
    for (const char *name : {"missing.zip", "text.zip", "empty-file.zip", "broken.zip"}) {
        const DumpResult r = dumpInProcess(tmp.file(name));
        EXPECT_EQ(1, r.status) << name;
        EXPECT_EQ("", r.out) << name;
        EXPECT_EQ("file open error\n", r.err) << name;
    }
    // A directory in place of a file is refused with the same message.
    const DumpResult dir = dumpInProcess(tmp.path());
    EXPECT_EQ(1, dir.status);
    EXPECT_EQ("file open error\n", dir.err);
}

TEST_F(ArchiveDump, ListingLeavesTheArchiveAsItWas) {
    TempDir tmp;
    const std::string path = tmp.file("kept.zip");
    ArchiveBuilder b;
    b.file("a", "x").unixMode(0100644).extra(0x5455, bytes({0x01}) + le32(T1), ZIP_FL_LOCAL);
    b.archiveComment("c");
    b.write(path);
    // The file is compared byte for byte, comment and extra field included, so any change made
    // while listing would show.
    const std::string before = readFileBytes(path);
    EXPECT_EQ(0, dumpInProcess(path).status);
    EXPECT_EQ(before, readFileBytes(path));
}

// The real program: the same listing, and its exit statuses.
TEST_F(ArchiveDump, ProgramExitStatusAndStreams) {
    TempDir tmp;
    const std::string path = tmp.file("p.zip");
    ArchiveBuilder b;
    b.file("a", "hello")
        .unixMode(0100644)
        .mtime(T1)
        .extra(0x000d, le32(T2) + le32(T1) + le16(1) + le16(2), ZIP_FL_LOCAL);
    b.archiveComment("x");
    b.write(path);
    // The usage message expected for a wrong argument count names dumpProgram().
    const std::string usage = std::string("usage: ") + dumpProgram() + " <zip-file>\n";

    // Run in the temporary directory; the program's stdout must equal the in-process listing
    // exactly.
    const ToolResult ok = runTool(dumpProgram(), {path}, tmp.path());
    EXPECT_EQ(0, ok.exitStatus);
    EXPECT_EQ(dumpInProcess(path).out, ok.out);
    // The PKWARE field holds the access time first, then the modification time.
    EXPECT_NE(std::string::npos, ok.out.find(timeLine("atime:   ", T2_TEXT)));
    EXPECT_NE(std::string::npos, ok.out.find(timeLine("mtime:   ", T1_TEXT)));
    EXPECT_EQ("", ok.err);

    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{}, usage},
        {{path, path}, usage},
        {{tmp.file("missing.zip")}, "file open error\n"},
    };
    // Zero or two arguments give the usage message and a missing file the open error; each exits 1
    // with nothing on stdout.
    for (const auto &c : refused) {
        const ToolResult r = runTool(dumpProgram(), c.args, tmp.path());
        EXPECT_EQ(1, r.exitStatus) << c.err;
        EXPECT_EQ("", r.out) << c.err;
        EXPECT_EQ(c.err, r.err);
    }
}

}  // namespace
