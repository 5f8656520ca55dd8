#include <limits.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/treeMount.h"
#include "tree/orvaneData.h"

namespace {

// "a/" repeated depth times.
std::string deepA(size_t depth) {
    std::string name;
    for (size_t i = 0; i < depth; ++i) {
        name += "a/";
    }
    return name;
}

// ---- names -----------------------------------------------------------------

struct NameCase {
    const char *stored;
    bool readonly;
    bool needPrefix;
    const char *path;   // the tree path, or null when refused
    std::string error;  // the refusal's message
};

std::string describe(const NameCase &c) {
    return std::string("name \"") + c.stored + "\" readonly=" + (c.readonly ? "1" : "0") +
           " needPrefix=" + (c.needPrefix ? "1" : "0");
}

TEST(ConvertFileNameTest, Table) {
    const std::string bad = "bad file name: ";
    const std::string twoSlashes = "bad file name (two slashes): ";
    const NameCase cases[] = {
        // Without prefixes the name passes unchanged in either mount.
        {"a/b.txt", false, false, "a/b.txt", ""},
        {"a/b.txt", true, false, "a/b.txt", ""},
        {"a/b/", false, false, "a/b/", ""},
        {"a/b/", true, false, "a/b/", ""},
        {"x", true, false, "x", ""},
        // Dots are plain names unless a component is exactly "." or "..".
        {"...", false, false, "...", ""},
        {".hidden/..x/.../x..", false, false, ".hidden/..x/.../x..", ""},
        // Prefix directories in a read-only mount.
        {"a/b.txt", true, true, "CUR/a/b.txt", ""},
        {"a/", true, true, "CUR/a/", ""},
        {"/etc/x", true, true, "ROOT/etc/x", ""},
        {"/", true, true, "ROOT/", ""},
        {"../x", true, true, "UP/x", ""},
        {"../../x/", true, true, "UPUP/x/", ""},
        {"../", true, true, "UP/", ""},
        {"../../../", true, true, "UPUPUP/", ""},
        {".../x", true, true, "CUR/.../x", ""},
        // Read-write mounts refuse what would need a prefix.
        {"/x", false, false, nullptr, "absolute paths are not supported in read-write mode"},
        {"/", false, false, nullptr, "absolute paths are not supported in read-write mode"},
        {"../x", false, false, nullptr,
         "paths relative to parent directory are not supported in read-write mode"},
        // "." and ".." components are refused in every mount, and the message
        // names the whole stored name.
        {"a/./b", true, true, nullptr, bad + "a/./b"},
        {"a/..", true, true, nullptr, bad + "a/.."},
        {"./x", true, true, nullptr, bad + "./x"},
        {"..", true, true, nullptr, bad + ".."},
        {"/../x", true, true, nullptr, bad + "/../x"},
        {"../..", true, true, nullptr, bad + "../.."},
        {"a/./b", false, false, nullptr, bad + "a/./b"},
        {"./", false, false, nullptr, bad + "./"},
        {"..", false, false, nullptr, bad + ".."},
        {"x/../", false, false, nullptr, bad + "x/../"},
        // Empty names and "//" anywhere.
        {"", false, false, nullptr, "empty file name"},
        {"", true, true, nullptr, "empty file name"},
        {"a//b", false, false, nullptr, twoSlashes + "a//b"},
        {"a//b", true, true, nullptr, twoSlashes + "a//b"},
        {"//x", true, true, nullptr, twoSlashes + "//x"},
        {"x//", false, false, nullptr, twoSlashes + "x//"},
        {"..//x", true, true, nullptr, twoSlashes + "..//x"},
    };
    for (const NameCase &c : cases) {
        // Leftovers from an earlier call must not show through.
        std::string converted = "stale";
        if (c.path != nullptr) {
            EXPECT_NO_THROW(
                OrvaneData::convertFileName(c.stored, c.readonly, c.needPrefix, converted))
                << describe(c);
            EXPECT_EQ(converted, c.path) << describe(c);
        } else {
            try {
                OrvaneData::convertFileName(c.stored, c.readonly, c.needPrefix, converted);
                ADD_FAILURE() << describe(c) << ": accepted as \"" << converted << "\"";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()), c.error) << describe(c);
            }
        }
    }
}

// No system call takes a path of PATH_MAX bytes or more, so a tree path
// that long is a bad name; the message quotes the stored name's first 255
// bytes, since it may run to 65535.
TEST(ConvertFileNameTest, PathsOfPathMaxBytesAreRefused) {
    const size_t max = PATH_MAX - 1;
    const std::string x(PATH_MAX + 10, 'x');
    const std::string quotedX = "bad file name: " + x.substr(0, 255);
    struct LengthCase {
        std::string stored;
        bool readonly;
        bool needPrefix;
        std::string path;  // empty when refused
        std::string error;
    };
    const LengthCase cases[] = {
        {x.substr(0, max), false, false, x.substr(0, max), ""},
        {x.substr(0, max + 1), false, false, "", quotedX},
        {x.substr(0, max + 1), true, false, "", quotedX},
        // The trailing '/' of a directory is not part of its path.
        {x.substr(0, max) + "/", false, false, x.substr(0, max) + "/", ""},
        {x.substr(0, max + 1) + "/", false, false, "", quotedX},
        // Prefixes count: "CUR/" adds four bytes, "ROOT/" for "/" four,
        // "UP/" for "../" none.
        {x.substr(0, max - 4), true, true, "CUR/" + x.substr(0, max - 4), ""},
        {x.substr(0, max - 3), true, true, "", quotedX},
        {"/" + x.substr(0, max - 5), true, true, "ROOT/" + x.substr(0, max - 5), ""},
        {"/" + x.substr(0, max - 4), true, true, "", "bad file name: /" + x.substr(0, 254)},
        {"../" + x.substr(0, max - 3), true, true, "UP/" + x.substr(0, max - 3), ""},
        {"../" + x.substr(0, max - 2), true, true, "", "bad file name: ../" + x.substr(0, 252)},
        // Depth alone: 2048 levels of "a/" are a path of 4095 bytes, and
        // one more level is too many.
        {deepA(2048), false, false, deepA(2048), ""},
        {deepA(2048) + "b", false, false, "", "bad file name: " + deepA(2048).substr(0, 255)},
    };
    for (const LengthCase &c : cases) {
        std::string converted;
        const std::string what = "stored length " + std::to_string(c.stored.size()) +
                                 " needPrefix=" + (c.needPrefix ? "1" : "0");
        if (!c.path.empty()) {
            EXPECT_NO_THROW(
                OrvaneData::convertFileName(c.stored.c_str(), c.readonly, c.needPrefix, converted))
                << what;
            EXPECT_EQ(c.path, converted) << what;
        } else {
            try {
                OrvaneData::convertFileName(c.stored.c_str(), c.readonly, c.needPrefix, converted);
                ADD_FAILURE() << what << ": accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(c.error, e.what()) << what;
            }
        }
    }
}

TEST(ValidateFileNameTest, RefusesOnlyEmptyAndDoubleSlash) {
    const char *accepted[] = {"a", "/", "../", "a/./b", "a/", "/a/b/"};
    for (const char *name : accepted) {
        EXPECT_NO_THROW(OrvaneData::validateFileName(name)) << name;
    }
    EXPECT_THROW(OrvaneData::validateFileName(""), std::runtime_error);
    EXPECT_THROW(OrvaneData::validateFileName("a//"), std::runtime_error);
}

TEST(ConvertFileNameDeathTest, PrefixlessAbsoluteNameBreaksTheCallersContract) {
    // Tree building scans every name first, so a read-only mount never
    // meets such a name without prefixes.
    std::string converted;
    EXPECT_DEATH(OrvaneData::convertFileName("/x", true, false, converted), "needPrefix");
    EXPECT_DEATH(OrvaneData::convertFileName("../x", true, false, converted), "needPrefix");
}

// ---- attributes ------------------------------------------------------------

struct AttrCase {
    const char *name;  // a trailing '/' makes a directory entry
    zip_uint8_t opsys;
    zip_uint32_t word;
    mode_t mode;
    bool hardlink;
};

zip_uint32_t unixWord(mode_t mode) { return static_cast<zip_uint32_t>(mode) << 16; }

const zip_uint32_t HL = 0x800;  // the hard-link mark
const zip_uint32_t RO = 0x1;    // the DOS read-only attribute
const zip_uint32_t DOSDIR = 0x10;

TEST(GetEntryAttributesTest, Table) {
    const AttrCase cases[] = {
        // UNIX: type and all permission bits as stored...
        {"u-zero", ZIP_OPSYS_UNIX, 0, 0100000, false},
        {"u-file", ZIP_OPSYS_UNIX, unixWord(0100644), 0100644, false},
        {"u-suid", ZIP_OPSYS_UNIX, unixWord(0107755), 0107755, false},
        {"u-link", ZIP_OPSYS_UNIX, unixWord(0120777), 0120777, false},
        {"u-chr", ZIP_OPSYS_UNIX, unixWord(020600), 020600, false},
        {"u-blk", ZIP_OPSYS_UNIX, unixWord(060600), 060600, false},
        // A type the kernel does not know is shown as a regular file, as
        // no type is; else the kernel refuses the entry's attributes.
        {"u-type-03", ZIP_OPSYS_UNIX, unixWord(030644), 0100644, false},
        {"u-type-13", ZIP_OPSYS_UNIX, unixWord(0130644), 0100644, false},
        {"u-type-05", ZIP_OPSYS_UNIX, unixWord(050600), 0100600, false},
        {"u-type-07", ZIP_OPSYS_UNIX, unixWord(070600), 0100600, false},
        {"u-type-11", ZIP_OPSYS_UNIX, unixWord(0110600), 0100600, false},
        {"u-type-15", ZIP_OPSYS_UNIX, unixWord(0150600), 0100600, false},
        {"u-type-16", ZIP_OPSYS_UNIX, unixWord(0160600), 0100600, false},
        {"u-odd-type", ZIP_OPSYS_UNIX, unixWord(0177644), 0107644, false},
        {"u-odd-type-slash/", ZIP_OPSYS_UNIX, unixWord(0170644), 040644, false},
        // ...but only the trailing '/' makes a directory.
        {"u-dir-type-no-slash", ZIP_OPSYS_UNIX, unixWord(040750), 0100750, false},
        {"u-perms-only", ZIP_OPSYS_UNIX, unixWord(0640), 0100640, false},
        {"u-file-slash/", ZIP_OPSYS_UNIX, unixWord(0100640), 040640, false},
        {"u-link-slash/", ZIP_OPSYS_UNIX, unixWord(0120777) | HL, 040777, false},
        {"u-dir/", ZIP_OPSYS_UNIX, unixWord(041755), 041755, false},
        // The hard-link mark counts for regular files, FIFOs, symbolic links
        // and sockets only.
        {"u-hl-file", ZIP_OPSYS_UNIX, unixWord(0100644) | HL, 0100644, true},
        {"u-hl-zero", ZIP_OPSYS_UNIX, HL, 0100000, true},
        {"u-hl-dir-type", ZIP_OPSYS_UNIX, unixWord(040755) | HL, 0100755, true},
        {"u-hl-fifo", ZIP_OPSYS_UNIX, unixWord(010644) | HL, 010644, true},
        {"u-hl-link", ZIP_OPSYS_UNIX, unixWord(0120777) | HL, 0120777, true},
        {"u-hl-sock", ZIP_OPSYS_UNIX, unixWord(0140755) | HL, 0140755, true},
        {"u-hl-chr", ZIP_OPSYS_UNIX, unixWord(020644) | HL, 020644, false},
        {"u-hl-blk", ZIP_OPSYS_UNIX, unixWord(060644) | HL, 060644, false},
        // Shown as a regular file, it is marked as one would be.
        {"u-hl-odd-type", ZIP_OPSYS_UNIX, unixWord(0170644) | HL, 0100644, true},
        {"u-hl-dir/", ZIP_OPSYS_UNIX, unixWord(040755) | HL, 040755, false},
        // DOS with a file type in the upper half reads as UNIX.
        {"d-unix-link", ZIP_OPSYS_DOS, unixWord(0120777) | HL, 0120777, true},
        {"d-unix-file", ZIP_OPSYS_DOS, unixWord(0100600) | RO, 0100600, false},
        {"d-unix-dir/", ZIP_OPSYS_DOS, unixWord(0100600), 040600, false},
        // DOS without type bits: the read-only bit and the trailing '/'.
        {"d-plain", ZIP_OPSYS_DOS, 0, 0100664, false},
        {"d-ro", ZIP_OPSYS_DOS, RO, 0100444, false},
        {"d-perms-no-type", ZIP_OPSYS_DOS, unixWord(0600) | HL, 0100664, false},
        {"d-dir-attr-no-slash", ZIP_OPSYS_DOS, DOSDIR, 0100664, false},
        {"d-dir/", ZIP_OPSYS_DOS, DOSDIR, 040775, false},
        {"d-dir-ro/", ZIP_OPSYS_DOS, DOSDIR | RO, 040555, false},
        {"d-dir-no-attr/", ZIP_OPSYS_DOS, 0, 040775, false},
        // Windows NTFS and MVS read the DOS bits, never the upper half.
        {"n-file", ZIP_OPSYS_WINDOWS_NTFS, unixWord(0100600) | HL, 0100664, false},
        {"n-ro", ZIP_OPSYS_WINDOWS_NTFS, RO, 0100444, false},
        {"n-dir-ro/", ZIP_OPSYS_WINDOWS_NTFS, RO, 040555, false},
        {"n-dir/", ZIP_OPSYS_WINDOWS_NTFS, 0, 040775, false},
        {"m-file", ZIP_OPSYS_MVS, unixWord(0120777) | HL, 0100664, false},
        {"m-ro", ZIP_OPSYS_MVS, RO, 0100444, false},
        {"m-dir-ro/", ZIP_OPSYS_MVS, RO | DOSDIR, 040555, false},
        // Any other host system: fixed modes whatever the word holds.
        {"o-mac", ZIP_OPSYS_MACINTOSH, unixWord(0120777) | HL | RO, 0100664, false},
        {"o-mac-dir/", ZIP_OPSYS_MACINTOSH, RO, 040775, false},
        {"o-vfat", ZIP_OPSYS_VFAT, unixWord(0100600) | RO, 0100664, false},
        {"o-os2-dir/", ZIP_OPSYS_OS_2, unixWord(040700) | RO, 040775, false},
        {"o-255", 255, unixWord(0100600) | HL, 0100664, false},
    };

    TempDir tmp;
    ArchiveBuilder b;
    for (const AttrCase &c : cases) {
        std::string name = c.name;
        if (name.back() == '/') {
            b.dir(name);
        } else {
            b.file(name, "x");
        }
        b.attributes(c.opsys, c.word);
    }
    std::string path = tmp.file("attrs.zip");
    b.write(path);

    std::unique_ptr<OrvaneData> data = openArchive(path, true);
    ASSERT_TRUE(data);
    for (const AttrCase &c : cases) {
        zip_int64_t id = zip_name_locate(data->archive, c.name, ZIP_FL_ENC_RAW);
        ASSERT_GE(id, 0) << c.name;
        const char *stored =
            zip_get_name(data->archive, static_cast<zip_uint64_t>(id), ZIP_FL_ENC_RAW);
        // Start from the wrong answer so that an unset mark shows.
        bool hardlink = !c.hardlink;
        mode_t mode = data->getEntryAttributes(static_cast<zip_uint64_t>(id), stored, hardlink);
        EXPECT_EQ(mode, c.mode) << c.name << ": got 0" << std::oct << mode << ", want 0" << c.mode;
        EXPECT_EQ(hardlink, c.hardlink) << c.name;
    }
}

}  // namespace
