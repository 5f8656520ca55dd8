// Write-back at unmount, through the tree model: which nodes reach the
// archive, with which extra fields in which header and order, which
// external-attributes word, and what is reported when libzip refuses. Each
// test changes a mounted tree, saves, closes, and reads the archive again
// through libzip; expected field bytes are encoded here by hand.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveNames.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"
#include "tests/support/timespecs.h"
#include "tests/tree/treeMount.h"
#include "tests/tree/unixFieldBytes.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

// Field IDs in stored order; tests compare them with EXPECT_EQ, so both the set and the order of
// fields matter.
typedef std::vector<zip_uint16_t> Ids;
// Each field as its ID and its data bytes; sorting a RawFields orders by ID first, then by bytes.
typedef std::vector<std::pair<zip_uint16_t, std::string>> RawFields;

// Short names for the field IDs, so the case tables below stay one line per entry.
const zip_uint16_t PK = fields::PKWARE;
const zip_uint16_t UT = fields::EXT_TIME;
const zip_uint16_t NT = fields::NTFS;
const zip_uint16_t UX = fields::NEW_UNIX;
// IDs for foreign fields, none of them among the ones the save writes;
// OtherFieldsStayAndTheOldNtfsFieldIsEdited expects them to come through the save unchanged.
const zip_uint16_t OTHER_BOTH = 0xCAFE;
const zip_uint16_t OTHER_LOCAL = 0xBEEF;

// Label for failure messages; any flag other than ZIP_FL_CENTRAL reads as "local".
const char *where(zip_flags_t location) { return location == ZIP_FL_CENTRAL ? "central" : "local"; }

// An archive after the save, read through libzip.
class Written {
public:
    // Opens read-only and without ZIP_CHECKCONS. A failed open is only a non-fatal failure and
    // leaves za_ null, so each test checks ok() with an ASSERT before reading anything.
    explicit Written(const std::string &path) : path_(path) {
        int err = 0;
        za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
        EXPECT_NE(nullptr, za_) << path << ": error " << err;
    }
    // Discard rather than close: the handle is read-only and nothing is to be written back.
    ~Written() {
        if (za_ != nullptr) {
            zip_discard(za_);
        }
    }
    // Copies are deleted because two objects would otherwise discard the same handle.
    Written(const Written &) = delete;
    Written &operator=(const Written &) = delete;

    bool ok() const { return za_ != nullptr; }
    // ZIP_FL_ENC_RAW matches the stored name bytes as they are, with no conversion of the name's
    // encoding; a missing name gives a negative index.
    zip_int64_t index(const std::string &name) const {
        return zip_name_locate(za_, name.c_str(), ZIP_FL_ENC_RAW);
    }
    bool has(const std::string &name) const { return index(name) >= 0; }

    // The header's fields in stored order. libzip merges a local field into
    // an equal central one and so loses the local order; the local header
    // is therefore read from the file, and checked against libzip's view.
    RawFields raw(const std::string &name, zip_flags_t location) const {
        // The central header is taken from libzip as it stands; only the local header needs the
        // file.
        if (location == ZIP_FL_CENTRAL) {
            return viaLibzip(name, location);
        }
        RawFields out;
        // A missing entry is already a failure in located(); the empty list then makes the
        // caller's comparison fail as well.
        const zip_int64_t i = located(name);
        if (i < 0) {
            return out;
        }
        // localHeader gives the offset and length of the entry's local extra block inside the
        // file, so the block is cut straight out of the raw bytes.
        const ArchiveBuilder::LocalHeader h = ArchiveBuilder::localHeader(path_, i);
        const std::string block = readFileBytes(path_).substr(h.extraOffset, h.extraLength);
        // Reads a little-endian 16-bit value: bytes 0x34 0x12 give 0x1234.
        auto le16At = [&block](size_t pos) {
            return static_cast<zip_uint16_t>(static_cast<unsigned char>(block[pos]) |
                                             static_cast<unsigned char>(block[pos + 1]) << 8);
        };
        // Each field is a 2-byte ID, a 2-byte length and the data. For the block 09 00 04 00 'A'
        // 'B' 'C' 'D' one pass yields (9, "ABCD") and moves pos from 0 to 8. Fewer than 4 bytes
        // left ends the loop, and a length running past the end is cut short by substr.
        for (size_t pos = 0; pos + 4 <= block.size();) {
            const size_t len = le16At(pos + 2);
            out.emplace_back(le16At(pos), block.substr(pos + 4, len));
            pos += 4 + len;
        }
        // Compared after sorting, because only the fields themselves, not their order, are
        // expected to agree with libzip; the file's order is what is returned.
        RawFields sortedFile = out;
        RawFields sortedLibzip = viaLibzip(name, location);
        std::sort(sortedFile.begin(), sortedFile.end());
        std::sort(sortedLibzip.begin(), sortedLibzip.end());
        EXPECT_EQ(sortedLibzip, sortedFile) << name << ": libzip and the file differ";
        return out;
    }
    // Counts the fields in the chosen header and fetches each by its position; a field libzip
    // cannot return is a failure and is left out of the list.
    RawFields viaLibzip(const std::string &name, zip_flags_t location) const {
        RawFields out;
        const zip_int64_t i = located(name);
        if (i < 0) {
            return out;
        }
        // On an error the count is -1, so the loop does not run and the list stays empty.
        const zip_int16_t n = zip_file_extra_fields_count(za_, i, location);
        for (zip_int16_t k = 0; k < n; ++k) {
            zip_uint16_t id = 0;
            zip_uint16_t len = 0;
            const zip_uint8_t *d = zip_file_extra_field_get(za_, i, k, &id, &len, location);
            EXPECT_NE(nullptr, d) << name << " " << where(location) << " field " << k;
            if (d != nullptr) {
                out.emplace_back(id, std::string(reinterpret_cast<const char *>(d), len));
            }
        }
        return out;
    }
    // Only the IDs, in the order raw() returns them; for the local header that is the file's
    // order.
    Ids ids(const std::string &name, zip_flags_t location) const {
        Ids out;
        for (const auto &f : raw(name, location)) {
            out.push_back(f.first);
        }
        return out;
    }
    // The data of the first field with this ID.
    std::string field(const std::string &name, zip_uint16_t id, zip_flags_t location) const {
        // Only the first field with this ID counts; a later duplicate is never seen. Without one,
        // a failure is added and the empty string returned.
        for (const auto &f : raw(name, location)) {
            if (f.first == id) {
                return f.second;
            }
        }
        ADD_FAILURE() << name << " has no field " << std::hex << id << " in " << where(location);
        return "";
    }
    // Reads the whole entry in one zip_fread of its uncompressed size; a short read is a failure,
    // and the unread part of the buffer stays as NUL bytes.
    std::string contents(const std::string &name) const {
        const zip_int64_t i = located(name);
        if (i < 0) {
            return "";
        }
        zip_stat_t st;
        EXPECT_EQ(0, zip_stat_index(za_, i, 0, &st));
        zip_file_t *f = zip_fopen_index(za_, i, 0);
        if (f == nullptr) {
            ADD_FAILURE() << "cannot open " << name;
            return "";
        }
        std::string out(st.size, '\0');
        EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, &out[0], st.size)) << name;
        zip_fclose(f);
        return out;
    }
    // The external-attributes word; opsys receives the host system.
    zip_uint32_t attributes(const std::string &name, zip_uint8_t *opsys) const {
        // Preset so that a missing entry leaves both a zero word and a host system unequal to
        // ZIP_OPSYS_UNIX.
        zip_uint32_t word = 0;
        *opsys = 0xFF;
        const zip_int64_t i = located(name);
        if (i >= 0) {
            EXPECT_EQ(0, zip_file_get_external_attributes(za_, i, 0, opsys, &word));
        }
        return word;
    }
    // The length returned by libzip bounds the copy, so a comment holding a NUL byte, such as
    // "new\0comment", comes back whole.
    std::string comment(const std::string &name) const {
        const zip_int64_t i = located(name);
        zip_uint32_t len = 0;
        const char *c = i < 0 ? nullptr : zip_file_get_comment(za_, i, &len, ZIP_FL_ENC_RAW);
        return c == nullptr ? "" : std::string(c, len);
    }
    // The archive comment; with no comment the result is the empty string.
    std::string archiveComment() const {
        int len = 0;
        const char *c = zip_get_archive_comment(za_, &len, ZIP_FL_ENC_RAW);
        return c == nullptr ? "" : std::string(c, len);
    }
    // The time libzip reports for the entry, or -1 if the entry is missing or cannot be stat'ed.
    time_t mtime(const std::string &name) const {
        zip_stat_t st;
        const zip_int64_t i = located(name);
        if (i < 0 || zip_stat_index(za_, i, 0, &st) != 0) {
            return -1;
        }
        return st.mtime;
    }

private:
    // Every per-entry accessor goes through here, so a missing entry is always reported once as a
    // failure.
    zip_int64_t located(const std::string &name) const {
        const zip_int64_t i = index(name);
        EXPECT_GE(i, 0) << name << " is not in the archive";
        return i;
    }

    // Kept for raw(), which reads the local header from the file itself.
    std::string path_;
    // Null after a failed open; ok() tells.
    zip_t *za_ = nullptr;
};

// The central form of the extended timestamp: the flags of the local one,
// the modification time alone.
std::string centralExtTime(bool hasC, uint32_t m) {
    // Builds the local form with the modification time alone, then overwrites its first byte, the
    // flags, with 7 (modification, access and creation bits) or 3 (modification and access bits),
    // as the local header of the same entry carries them.
    return fields::extTime(true, m, false, 0, false, 0).replace(0, 1, 1, hasC ? 7 : 3);
}

// Each test gets its own temporary archive path; data holds the mounted tree between mount() and
// saveAndClose().
class WriteBackTest : public ::testing::Test {
protected:
    // A failed ASSERT here only returns from this helper, so a test that must stop wraps the call
    // in ASSERT_NO_FATAL_FAILURE, as the implied-directory test does.
    void mount(bool alwaysNtfsTimes = false) {
        Mount m = mountArchive(path, false, alwaysNtfsTimes);
        ASSERT_TRUE(m.data) << m.error;
        data = std::move(m.data);
    }
    // The save alone writes nothing to disk: destroying data is what closes the archive, which is
    // where AFailedCloseIsReportedAndKeepsTheOldArchive sees its error.
    void saveAndClose() {
        data->save();
        data.reset();
    }
    // A missing node is a non-fatal failure and yields null, which callers that go on to use it
    // assert against.
    FileNode *node(const char *p) {
        FileNode *n = data->find(p);
        EXPECT_NE(nullptr, n) << p;
        return n;
    }
    // The node is inserted before any write; with empty contents nothing is written, so fifos and
    // device nodes stay without data.
    FileNode *addFile(const char *p, mode_t mode, const std::string &contents = "", dev_t dev = 0,
                      uid_t uid = 0, gid_t gid = 0) {
        FileNode *n = FileNode::createFile(data->archive, p, uid, gid, mode, dev);
        EXPECT_NE(nullptr, n);
        data->insertNode(n);
        if (!contents.empty()) {
            write(n, contents, 0);
        }
        return n;
    }
    // The link's target is written as its contents.
    FileNode *addSymlink(const char *p, const std::string &target, uid_t uid = 0, gid_t gid = 0) {
        FileNode *n = FileNode::createSymlink(data->archive, p, uid, gid);
        EXPECT_NE(nullptr, n);
        data->insertNode(n);
        write(n, target, 0);
        return n;
    }
    // As mkdir does: the entry first, then the node.
    FileNode *addDir(const char *p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
        // The directory entry is added to libzip first, and its index is what the node is created
        // with.
        const zip_int64_t id = zip_dir_add(data->archive, p, 0);
        EXPECT_GE(id, 0) << zip_strerror(data->archive);
        FileNode *n = FileNode::createDir(data->archive, p, id, uid, gid, mode);
        EXPECT_NE(nullptr, n);
        data->insertNode(n);
        return n;
    }
    // Open, write at the offset and close; a write that reports fewer bytes than given is a
    // failure.
    static void write(FileNode *n, const std::string &s, size_t offset) {
        ASSERT_EQ(0, n->open());
        EXPECT_EQ(static_cast<int>(s.size()), n->write(s.data(), s.size(), offset));
        n->close();
    }

    // Declared before path: members are built in declaration order, so the directory exists when
    // path is made from it.
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    // Null whenever no tree is mounted.
    std::unique_ptr<OrvaneData> data;
};

// What each kind of node made while mounted carries. Their creation time is
// known, so the NTFS field is written whatever the flag says, but never in a
// symbolic link's central header.
class NewNodeFieldsTest : public WriteBackTest, public ::testing::WithParamInterface<bool> {};

// Every kind of node a mount can create, saved once and read back through libzip field by field.
TEST_P(NewNodeFieldsTest, EachKindCarriesItsFields) {
    const bool alwaysNtfsTimes = GetParam();
    // 70000 needs 17 bits: the PKWARE field keeps 70000 - 65536 = 4464, the new Unix field keeps
    // it whole.
    const uid_t uid = 70000;  // wider than the 16 bits of the PKWARE field
    const gid_t gid = 100;
    mount(alwaysNtfsTimes);
    struct Case {
        const char *name;
        mode_t mode;
        dev_t device;
        Ids central;
        Ids local;
    };
    // Device nodes carry only the PKWARE field centrally, and the link lacks NTFS in its central
    // header, whatever the flag.
    const Case cases[] = {
        {"file", S_IFREG | 0644, 0, {UT, NT, UX}, {UT, NT, UX}},
        {"socket", S_IFSOCK | 0755, 0, {UT, NT, UX}, {UT, NT, UX}},
        {"fifo", S_IFIFO | 0600, 0, {PK, UT, NT, UX}, {PK, UT, NT, UX}},
        {"chr", S_IFCHR | 0620, makedev(4, 64), {PK}, {PK, UT, NT, UX}},
        {"blk", S_IFBLK | 0660, makedev(259, 300), {PK}, {PK, UT, NT, UX}},
        {"link", S_IFLNK | 0777, 0, {UT, UX}, {UT, NT, UX}},
        {"dir", S_IFDIR | 0750, 0, {UT, NT, UX}, {UT, NT, UX}},
    };
    // Times and owners are taken from each node before the save, since the tree is gone once data
    // is reset.
    struct Saved {
        struct timespec m, a, b;
        uid_t uid;
        gid_t gid;
    };
    std::vector<Saved> saved;
    for (const Case &c : cases) {
        FileNode *n;
        if (S_ISLNK(c.mode)) {
            n = addSymlink(c.name, "file", uid, gid);
        } else if (S_ISDIR(c.mode)) {
            // addDir takes permission bits only; the type comes from the directory itself.
            n = addDir(c.name, c.mode & 07777, uid, gid);
        } else {
            // Only the regular file gets contents; the others get none written.
            n = addFile(c.name, c.mode, S_ISREG(c.mode) ? "contents" : "", c.device, uid, gid);
        }
        // Captured right after creation, so the expected field bytes are built from the same
        // values the save read.
        saved.push_back({n->mtime(), n->atime(), n->data()->btime(), n->uid(), n->gid()});
    }
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case &c = cases[i];
        const Saved &s = saved[i];
        // Directories are stored with a trailing slash.
        const std::string name = S_ISDIR(c.mode) ? std::string(c.name) + "/" : c.name;
        EXPECT_EQ(c.central, w.ids(name, ZIP_FL_CENTRAL)) << c.name;
        EXPECT_EQ(c.local, w.ids(name, ZIP_FL_LOCAL)) << c.name;

        // The PKWARE and extended-timestamp fields hold 32-bit seconds, so the expectations
        // truncate the same way.
        const uint32_t m = static_cast<uint32_t>(s.m.tv_sec);
        const uint32_t a = static_cast<uint32_t>(s.a.tv_sec);
        for (zip_flags_t loc : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
            const Ids ids = w.ids(name, loc);
            auto carries = [&](zip_uint16_t id) {
                return std::find(ids.begin(), ids.end(), id) != ids.end();
            };
            if (carries(PK)) {
                // Only character and block devices append their major and minor numbers to the
                // PKWARE field.
                const std::string tail = S_ISCHR(c.mode) || S_ISBLK(c.mode)
                                             ? fields::deviceTail(major(c.device), minor(c.device))
                                             : "";
                EXPECT_EQ(fields::pkware(a, m, static_cast<uint16_t>(s.uid), s.gid, tail),
                          w.field(name, PK, loc))
                    << c.name << " " << where(loc);
            }
            if (carries(UT)) {
                // The local extended timestamp holds all three times; the central one holds the
                // modification time alone.
                const std::string ut =
                    loc == ZIP_FL_LOCAL
                        ? fields::extTime(true, m, true, a, true, static_cast<uint32_t>(s.b.tv_sec))
                        : centralExtTime(true, m);
                EXPECT_EQ(ut, w.field(name, UT, loc)) << c.name << " " << where(loc);
            }
            if (carries(NT)) {
                EXPECT_EQ(fields::ntfs(s.m, s.a, s.b), w.field(name, NT, loc))
                    << c.name << " " << where(loc);
            }
            if (carries(UX)) {
                EXPECT_EQ(fields::newUnix(s.uid, s.gid), w.field(name, UX, loc))
                    << c.name << " " << where(loc);
            }
        }
        zip_uint8_t opsys;
        // The upper 16 bits are the full mode: S_IFREG | 0644 = 0100644 = 0x81A4.
        EXPECT_EQ(c.mode, w.attributes(name, &opsys) >> 16) << c.name;
        EXPECT_EQ(ZIP_OPSYS_UNIX, opsys) << c.name;
    }
    // The data of each kind: file contents, the link's target, and nothing for the fifo.
    EXPECT_EQ("contents", w.contents("file"));
    EXPECT_EQ("file", w.contents("link"));
    EXPECT_EQ("", w.contents("fifo"));
}

// Each parameterised test runs once without and once with the flag that always asks for NTFS
// times.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutNtfsTimes, NewNodeFieldsTest, ::testing::Bool());

// Read back by the tree model, a saved tree shows what was saved: types
// (the FIFO through its PKWARE field), owners, device numbers, link targets,
// contents and times.
TEST_F(WriteBackTest, ASavedTreeMountsAsItWasSaved) {
    mount();
    // 5000 bytes, so the contents are more than a few bytes long.
    addFile("file", S_IFREG | 0640, std::string(5000, 'q'), 0, 1000, 100);
    addFile("fifo", S_IFIFO | 0600, "", 0, 1000, 100);
    addFile("chr", S_IFCHR | 0600, "", makedev(4, 64), 0, 5);
    addSymlink("link", "some/target");
    struct Want {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        dev_t device;
        std::string contents;
        time_t mtime;
    };
    // What each node shows before the save, to be matched by the same node after a fresh mount.
    std::vector<std::pair<std::string, Want>> want;
    for (const char *p : {"file", "fifo", "chr", "link"}) {
        FileNode *n = node(p);
        // The node's own size bounds the read, so the link yields its target.
        std::string contents(n->size(), '\0');
        ASSERT_EQ(0, n->open());
        n->read(&contents[0], contents.size(), 0);
        n->close();
        want.push_back(
            {p, {n->mode(), n->uid(), n->gid(), n->device(), contents, n->mtime().tv_sec}});
    }
    saveAndClose();

    // A second mount of the saved file: what follows is the tree rebuilt from the archive alone.
    mount();
    for (const auto &w : want) {
        FileNode *n = node(w.first.c_str());
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(w.second.mode, n->mode()) << w.first;
        EXPECT_EQ(w.second.uid, n->uid()) << w.first;
        EXPECT_EQ(w.second.gid, n->gid()) << w.first;
        EXPECT_EQ(w.second.device, n->device()) << w.first;
        // Only seconds are compared for the modification time.
        EXPECT_EQ(w.second.mtime, n->mtime().tv_sec) << w.first;
        std::string contents(n->size(), '\0');
        ASSERT_EQ(0, n->open());
        n->read(&contents[0], contents.size(), 0);
        n->close();
        EXPECT_EQ(w.second.contents, contents) << w.first;
    }
}

// Entries without time fields: their creation time is unknown, so only the
// flag brings an NTFS field; a symbolic link whose central NTFS field made
// its creation time known gets one in the local header only.
class ExistingEntryFieldsTest : public WriteBackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExistingEntryFieldsTest, NtfsOnlyWhenTheCreationTimeIsKnownOrAlwaysAsked) {
    const bool alwaysNtfsTimes = GetParam();
    // 123456700 ns is a whole number of 100 ns ticks (1234567), so an NTFS field holds this time
    // exactly.
    const struct timespec t = {1500000000, 123456700};
    ArchiveBuilder b;
    b.file("file", "abc").unixMode(S_IFREG | 0644);
    b.dir("dir/").unixMode(S_IFDIR | 0755);
    // The fifo's and the device's PKWARE fields sit in the local header only; their owner is 3 and
    // group 4.
    b.file("fifo").unixMode(S_IFIFO | 0600).extra(PK, fields::pkware(1, 2, 3, 4), ZIP_FL_LOCAL);
    b.file("chr")
        .unixMode(S_IFCHR | 0600)
        .extra(PK, fields::pkware(1, 2, 3, 4, fields::deviceTail(1, 3)), ZIP_FL_LOCAL);
    // Only the link gets a central NTFS field, which makes its creation time known.
    b.symlink("link", "file").extra(NT, fields::ntfs(t, t, t), ZIP_FL_CENTRAL);
    b.write(path);
    mount(alwaysNtfsTimes);
    // Changing the owner marks each node changed, so each entry is rewritten.
    for (const char *p : {"file", "dir", "fifo", "chr", "link"}) {
        node(p)->setUid(7);
    }
    saveAndClose();

    // Without the flag, only the link, whose creation time is known, gains an NTFS field.
    const Ids withNtfs = alwaysNtfsTimes ? Ids{UT, NT, UX} : Ids{UT, UX};
    const Ids pkWithNtfs = alwaysNtfsTimes ? Ids{PK, UT, NT, UX} : Ids{PK, UT, UX};
    struct Case {
        const char *name;
        Ids central;
        Ids local;
        // 4 for fifo and chr, whose PKWARE fields give owner 3 and group 4; the owner becomes 7,
        // the group stays.
        gid_t gid;  // from the PKWARE field, where there is one
    };
    // As for new nodes: the device's central header holds only PKWARE, the link's central header
    // no NTFS.
    const Case cases[] = {
        {"file", withNtfs, withNtfs, 0},     {"dir/", withNtfs, withNtfs, 0},
        {"fifo", pkWithNtfs, pkWithNtfs, 4}, {"chr", {PK}, pkWithNtfs, 4},
        {"link", {UT, UX}, {UT, NT, UX}, 0},
    };
    Written w(path);
    ASSERT_TRUE(w.ok());
    for (const Case &c : cases) {
        EXPECT_EQ(c.central, w.ids(c.name, ZIP_FL_CENTRAL)) << c.name;
        EXPECT_EQ(c.local, w.ids(c.name, ZIP_FL_LOCAL)) << c.name;
        EXPECT_EQ(fields::newUnix(7, c.gid), w.field(c.name, UX, ZIP_FL_LOCAL)) << c.name;
    }
    // Read from the link's NTFS field, the times come back whole.
    EXPECT_EQ(fields::ntfs(t, t, t), w.field("link", NT, ZIP_FL_LOCAL));
    // The device number survives in the field that carries it.
    EXPECT_EQ(fields::pkware(1, 2, 7, 4, fields::deviceTail(1, 3)),
              w.field("chr", PK, ZIP_FL_CENTRAL));
    // Contents are untouched by a change of owner.
    EXPECT_EQ("abc", w.contents("file"));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutNtfsTimes, ExistingEntryFieldsTest, ::testing::Bool());

// What a node shows after setTimes is what a mount of the saved archive
// shows: for every kind of node, entries with and without a known creation
// time, with and without the flag, times inside and outside what the
// fields hold. Nodes whose creation time is known show it back as well.
class KeptTimesTest : public WriteBackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptTimesTest, TimesShownBeforeTheSaveComeBackAfterIt) {
    const bool alwaysNtfsTimes = GetParam();
    const struct timespec t = {1500000000, 123456700};
    // Values inside and outside the 32-bit seconds of the fields: 4294967301 is 2^32 + 5, and some
    // are negative or carry nanoseconds.
    const struct timespec values[] = {
        {-5, 0},         {4294967301LL, 0},    {-20000000000LL, 0},       {1234567890, 123456789},
        {-6, 500000050}, {1833029933771LL, 0}, {4294967295LL, 999999999},
    };
    const size_t count = sizeof(values) / sizeof(values[0]);
    const char *const names[] = {"file", "dir",  "link",     "fifo",    "chr",    "ntfs",
                                 "born", "made", "madelink", "madechr", "madedir"};
    for (size_t i = 0; i < count; ++i) {
        const struct timespec atime = values[i];
        // Modification takes the next value round the list, so the two times always differ; at i =
        // 6 it takes values[0].
        const struct timespec mtime = values[(i + 1) % count];
        // Every failure below names the pair of times it was found with.
        SCOPED_TRACE("access " + std::to_string(atime.tv_sec) + "." +
                     std::to_string(atime.tv_nsec) + ", modification " +
                     std::to_string(mtime.tv_sec) + "." + std::to_string(mtime.tv_nsec));
        ArchiveBuilder b;
        b.file("file", "abc").unixMode(S_IFREG | 0644);
        b.dir("dir/").unixMode(S_IFDIR | 0755);
        b.symlink("link", "file");
        b.file("fifo").unixMode(S_IFIFO | 0600).extra(PK, fields::pkware(1, 2, 3, 4), ZIP_FL_LOCAL);
        b.file("chr")
            .unixMode(S_IFCHR | 0600)
            .extra(PK, fields::pkware(1, 2, 3, 4, fields::deviceTail(1, 3)), ZIP_FL_LOCAL);
        b.file("ntfs", "n")
            .unixMode(S_IFREG | 0644)
            .extra(NT, fields::ntfs(t, t, t), ZIP_FL_CENTRAL);
        // A creation time in the extended timestamp alone.
        b.file("born", "b")
            .unixMode(S_IFREG | 0644)
            .extra(UT, fields::extTime(true, 7, true, 8, true, 9), ZIP_FL_LOCAL);
        // The archive is rebuilt from scratch in each round, so no round sees the previous one's
        // save.
        b.write(path);
        mount(alwaysNtfsTimes);
        // Nodes made while mounted have a known creation time.
        addFile("made", S_IFREG | 0644, "made");
        addSymlink("madelink", "made");
        addFile("madechr", S_IFCHR | 0600, "", makedev(4, 64));
        addDir("madedir", 0755);

        struct Shown {
            struct timespec a, m, b;
            bool hasB;
        };
        std::vector<Shown> shown;
        // The expectation is what the node shows after setTimes, which need not be the value
        // passed in; only the round trip through the save is checked.
        for (const char *p : names) {
            FileNode *n = node(p);
            ASSERT_NE(nullptr, n);
            n->setTimes(atime, mtime);
            shown.push_back({n->atime(), n->mtime(), n->data()->btime(), n->data()->has_btime()});
        }
        saveAndClose();

        // Mounted again with the same flag, so the read path matches the write path.
        mount(alwaysNtfsTimes);
        for (size_t k = 0; k < sizeof(names) / sizeof(names[0]); ++k) {
            const FileNode *n = node(names[k]);
            ASSERT_NE(nullptr, n);
            const Shown &s = shown[k];
            EXPECT_TRUE(sameTime(s.a, n->atime())) << names[k] << ": access time";
            EXPECT_TRUE(sameTime(s.m, n->mtime())) << names[k] << ": modification time";
            // A creation time is compared only where the node knew one before the save.
            if (s.hasB) {
                EXPECT_TRUE(sameTime(s.b, n->data()->btime())) << names[k] << ": creation time";
            }
        }
        // The second mount made no change and is closed before the next round rewrites the file.
        data.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutNtfsTimes, KeptTimesTest, ::testing::Bool());

TEST_F(WriteBackTest, OtherFieldsStayAndTheOldNtfsFieldIsEdited) {
    const struct timespec t = {1400000000, 500};
    // Field bytes that are the same in both headers reach libzip as one
    // field kept in both.
    const std::string tag9 = le16(9) + le16(4) + "ABCD";
    const std::string tag7 = le16(7) + le16(4) + "WXYZ";
    // Three 8-byte FILETIMEs, the 24 bytes of the time attribute, tag 1.
    const std::string times =
        le64(fields::filetime(t)) + le64(fields::filetime(t)) + le64(fields::filetime(t));
    // Reserved 4 bytes, the foreign attribute (8 bytes), then the time attribute (28 bytes): 40
    // bytes, differing from ntfsB in the tag 9/7 attribute only.
    const std::string ntfsA = le32(0) + tag9 + le16(1) + le16(24) + times;
    const std::string ntfsB = le32(0) + tag7 + le16(1) + le16(24) + times;
    ArchiveBuilder b;
    // Centrally: a foreign field, NTFS A and a timestamp. Locally: UNIX1, the same foreign field,
    // a local-only field, NTFS A then B, UNIX2 and the new Unix field.
    b.file("keep", "old")
        .unixMode(S_IFREG | 0644)
        .extra(OTHER_BOTH, "both", ZIP_FL_CENTRAL)
        .extra(NT, ntfsA, ZIP_FL_CENTRAL)
        .extra(UT, fields::extTime(true, 5, false, 0, false, 0), ZIP_FL_CENTRAL)
        .extra(fields::UNIX1, fields::unix1(1, 2, 3, 4), ZIP_FL_LOCAL)
        .extra(OTHER_BOTH, "both", ZIP_FL_LOCAL)
        .extra(OTHER_LOCAL, "local", ZIP_FL_LOCAL)
        .extra(NT, ntfsA, ZIP_FL_LOCAL)
        .extra(NT, ntfsB, ZIP_FL_LOCAL)
        .extra(fields::UNIX2, fields::unix2(3, 4), ZIP_FL_LOCAL)
        .extra(UX, fields::newUnix(3, 4), ZIP_FL_LOCAL);
    b.write(path);
    mount();
    FileNode *n = node("keep");
    // New contents make the node changed, so both headers are rebuilt.
    write(n, "new contents", 0);
    const struct timespec m = n->mtime(), a = n->atime(), bt = n->data()->btime();
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    // UNIX1 and UNIX2 are gone; the foreign fields keep their place ahead of the fields the save
    // writes.
    EXPECT_EQ((Ids{OTHER_BOTH, UT, NT, UX}), w.ids("keep", ZIP_FL_CENTRAL));
    EXPECT_EQ((Ids{OTHER_BOTH, OTHER_LOCAL, UT, NT, UX}), w.ids("keep", ZIP_FL_LOCAL));
    EXPECT_EQ("both", w.field("keep", OTHER_BOTH, ZIP_FL_CENTRAL));
    EXPECT_EQ("local", w.field("keep", OTHER_LOCAL, ZIP_FL_LOCAL));
    // Of two NTFS fields the first is kept and edited: its other attribute
    // stays, the times are new; the second one's attribute is gone.
    const std::string edited = le32(0) + tag9 + fields::ntfs(m, a, bt).substr(4);
    // Dropping the 4 reserved bytes of a freshly built field leaves its time attribute, which
    // follows the kept tag 9 attribute.
    EXPECT_EQ(edited, w.field("keep", NT, ZIP_FL_CENTRAL));
    EXPECT_EQ(edited, w.field("keep", NT, ZIP_FL_LOCAL));
    // The node's creation time came from the old NTFS field.
    EXPECT_EQ(t.tv_sec, bt.tv_sec);
    EXPECT_EQ("new contents", w.contents("keep"));
}

TEST_F(WriteBackTest, NtfsFieldsWithoutTimes) {
    // An NTFS field without a time attribute does not make the creation
    // time known: without the flag the entry loses it, attributes and all.
    // With the flag it is edited, and one too short to edit is replaced.
    const std::string noTimes = le32(0) + le16(9) + le16(4) + "ABCD";
    for (bool alwaysNtfsTimes : {false, true}) {
        ArchiveBuilder b;
        b.file("f", "x")
            .unixMode(S_IFREG | 0644)
            .extra(NT, noTimes, ZIP_FL_CENTRAL)
            .extra(NT, bytes({1, 2}), ZIP_FL_LOCAL);
        b.write(path);
        mount(alwaysNtfsTimes);
        FileNode *n = node("f");
        // A change of group marks the node changed without touching its contents.
        n->setGid(9);
        const struct timespec m = n->mtime(), a = n->atime(), bt = n->data()->btime();
        saveAndClose();

        Written w(path);
        ASSERT_TRUE(w.ok());
        if (!alwaysNtfsTimes) {
            EXPECT_EQ((Ids{UT, UX}), w.ids("f", ZIP_FL_CENTRAL));
            EXPECT_EQ((Ids{UT, UX}), w.ids("f", ZIP_FL_LOCAL));
        } else {
            // Centrally the old field keeps its attribute and gains the times; locally a fresh
            // field takes the short one's place.
            EXPECT_EQ(noTimes + fields::ntfs(m, a, bt).substr(4), w.field("f", NT, ZIP_FL_CENTRAL));
            EXPECT_EQ(fields::ntfs(m, a, bt), w.field("f", NT, ZIP_FL_LOCAL));
        }
    }
}

TEST_F(WriteBackTest, ACommentAloneChangesNothingElse) {
    ArchiveBuilder b;
    b.file("f", "x")
        .unixMode(S_IFREG | 0600)
        .comment("old")
        .extra(fields::UNIX1, fields::unix1(1, 2, 3, 4), ZIP_FL_LOCAL)
        .extra(UT, fields::extTime(true, 5, false, 0, false, 0), ZIP_FL_CENTRAL);
    // This comment is to be cleared.
    b.file("g", "y").comment("dropped");
    b.archiveComment("archive");
    b.write(path);
    // The header fields and the word as written before the mount, to compare byte for byte after
    // the save.
    RawFields central, local;
    zip_uint8_t opsys;
    zip_uint32_t word;
    {
        Written before(path);
        central = before.raw("f", ZIP_FL_CENTRAL);
        local = before.raw("f", ZIP_FL_LOCAL);
        word = before.attributes("f", &opsys);
    }
    mount();
    // 11 bytes with a NUL inside: the length, not a terminator, bounds the comment.
    ASSERT_TRUE(node("f")->setComment("new\0comment", 11));
    // A null comment of length 0 clears it.
    ASSERT_TRUE(node("g")->setComment(nullptr, 0));
    // The root node's comment is the archive comment.
    ASSERT_TRUE(data->root->setComment("archive comment", 15));
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::string("new\0comment", 11), w.comment("f"));
    EXPECT_EQ("", w.comment("g"));
    EXPECT_EQ("archive comment", w.archiveComment());
    // A comment alone leaves the fields and the external-attributes word exactly as they were.
    EXPECT_EQ(central, w.raw("f", ZIP_FL_CENTRAL));
    EXPECT_EQ(local, w.raw("f", ZIP_FL_LOCAL));
    zip_uint8_t opsysAfter;
    EXPECT_EQ(word, w.attributes("f", &opsysAfter));
    EXPECT_EQ(opsys, opsysAfter);
}

TEST_F(WriteBackTest, StoredContentsBringTheirMetadata) {
    // A truncate marks no metadata as changed, yet the stored contents carry
    // a rewrite of the fields and of the word.
    ArchiveBuilder b;
    // A DOS word and a UNIX1 field, neither of which the save keeps once it rewrites the entry.
    b.file("f", "0123456789")
        .attributes(ZIP_OPSYS_DOS, 0x20)
        .extra(fields::UNIX1, fields::unix1(1, 2, 3, 4), ZIP_FL_LOCAL);
    b.write(path);
    mount();
    FileNode *n = node("f");
    ASSERT_EQ(0, n->open());
    // 10 bytes cut to 4: "0123".
    ASSERT_EQ(0, n->truncate(4));
    n->close();
    // The truncate changed no metadata, yet the expectations below show fields and word rewritten.
    ASSERT_FALSE(n->isMetadataChanged());
    const mode_t mode = n->mode();
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ("0123", w.contents("f"));
    // UNIX1 is replaced by the fields the save writes, in both headers.
    EXPECT_EQ((Ids{UT, UX}), w.ids("f", ZIP_FL_LOCAL));
    EXPECT_EQ((Ids{UT, UX}), w.ids("f", ZIP_FL_CENTRAL));
    zip_uint8_t opsys;
    // The word now holds the node's mode, with the Unix host system.
    EXPECT_EQ(mode, w.attributes("f", &opsys) >> 16);
    EXPECT_EQ(ZIP_OPSYS_UNIX, opsys);
}

TEST_F(WriteBackTest, StoredContentsCarryTheModificationTime) {
    // An even number of seconds: the DOS time of the headers has no odd ones.
    const struct timespec when = {1300000000, 999999999};
    // UTIME_OMIT leaves the access time as it was; only the modification time is set.
    const struct timespec omit = {0, UTIME_OMIT};
    mount();
    FileNode *n = addFile("f", S_IFREG | 0644, "data");
    n->setTimes(omit, when);
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    // The time libzip reports for the entry is the set one.
    EXPECT_EQ(when.tv_sec, w.mtime("f"));
    EXPECT_EQ(centralExtTime(true, static_cast<uint32_t>(when.tv_sec)),
              w.field("f", UT, ZIP_FL_CENTRAL));
}

TEST_F(WriteBackTest, OnlyChangedNodesAreSaved) {
    ArchiveBuilder b;
    // Three directories that exist only through the paths of their entries.
    b.file("implied-child/a", "a");
    b.file("implied-comment/b", "b");
    b.file("implied-untouched/c", "c");
    b.file("read", "read only").extra(fields::UNIX1, fields::unix1(1, 2, 3, 4), ZIP_FL_LOCAL);
    b.file("renamed", "moved").extra(fields::UNIX1, fields::unix1(1, 2, 3, 4), ZIP_FL_LOCAL);
    b.file("vlink-changed")
        .unixMode(S_IFLNK | 0777)
        .extra(PK, fields::pkware(1, 2, 3, 4, "target-one"), ZIP_FL_LOCAL);
    b.file("vlink-untouched")
        .unixMode(S_IFLNK | 0777)
        .extra(PK, fields::pkware(1, 2, 3, 4, "target-two"), ZIP_FL_LOCAL);
    b.write(path);
    // Fields as written before the mount, for the nodes that are only read or renamed.
    RawFields readFields, renamedFields;
    {
        Written before(path);
        readFields = before.raw("read", ZIP_FL_LOCAL);
        renamedFields = before.raw("renamed", ZIP_FL_LOCAL);
    }
    mount();
    // A new child in an implied directory.
    addFile("implied-child/new", S_IFREG | 0644, "new");
    ASSERT_TRUE(node("implied-comment")->setComment("on a directory", 14));
    {
        FileNode *n = node("read");
        char buf[32];
        ASSERT_EQ(0, n->open());
        // "read only" is 9 bytes; a buffer of 32 reads it all, and reading alone changes nothing.
        EXPECT_EQ(9, n->read(buf, sizeof(buf), 0));
        n->close();
    }
    {
        // A rename reaches libzip at once and marks nothing.
        FileNode *n = node("renamed");
        // libzip renames the entry first, then the tree follows.
        ASSERT_EQ(0, zip_file_rename(data->archive, n->id(), "moved-here", 0));
        data->renameNode(n, "moved-here", true);
    }
    // A change of owner marks the link changed.
    node("vlink-changed")->setUid(5);
    saveAndClose();

    Written w(path);
    ASSERT_TRUE(w.ok());
    // A directory that gained a child becomes an entry of its own; so does
    // one whose only change is its comment, which needs an entry to live in.
    EXPECT_EQ((Ids{UT, NT, UX}), w.ids("implied-child/", ZIP_FL_LOCAL));
    EXPECT_EQ("new", w.contents("implied-child/new"));
    EXPECT_EQ("on a directory", w.comment("implied-comment/"));
    // The untouched implied directory still has no entry of its own.
    EXPECT_FALSE(w.has("implied-untouched/"));
    EXPECT_EQ(readFields, w.raw("read", ZIP_FL_LOCAL));
    EXPECT_EQ(renamedFields, w.raw("moved-here", ZIP_FL_LOCAL));
    EXPECT_FALSE(w.has("renamed"));
    // The changed link's target becomes its contents; its PKWARE field,
    // which held the target, is gone.
    EXPECT_EQ("target-one", w.contents("vlink-changed"));
    EXPECT_EQ((Ids{UT, UX}), w.ids("vlink-changed", ZIP_FL_LOCAL));
    // The untouched link keeps its target in the PKWARE field and has no contents.
    EXPECT_EQ("", w.contents("vlink-untouched"));
    EXPECT_EQ((Ids{PK}), w.ids("vlink-untouched", ZIP_FL_LOCAL));
}

TEST_F(WriteBackTest, AnArchiveLeftWithoutEntriesIsRemoved) {
    ArchiveBuilder b;
    b.file("only", "x");
    b.write(path);
    mount();
    // Removing the only entry leaves an archive with nothing in it.
    ASSERT_EQ(0, data->removeNode(node("only")));
    saveAndClose();
    // The archive file itself is gone after the close.
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST_F(WriteBackTest, ExternalAttributesWords) {
    mount();
    addDir(".cache", 0755);
    addFile("rw", S_IFREG | 0644, "x");
    addFile("ro", S_IFREG | 0444, "x");
    addFile(".hidden-ro", S_IFREG | 0400, "x");
    addSymlink("link", "rw");
    saveAndClose();

    struct Case {
        const char *name;
        zip_uint32_t upper;
        zip_uint32_t lower;
    };
    // Upper: 0x41ED = 040755, 0x8124 = 0100444, 0x8100 = 0100400, 0xA1FF = 0120777. Lower DOS
    // bits: 0x01 read-only with no write bit for the owner, 0x02 hidden for a leading dot, 0x10
    // directory, so ".cache/" has 0x12 and ".hidden-ro" 0x03.
    const Case cases[] = {
        {".cache/", 0x41ED, 0x0012},    {"rw", 0x81A4, 0x0000},   {"ro", 0x8124, 0x0001},
        {".hidden-ro", 0x8100, 0x0003}, {"link", 0xA1FF, 0x0000},
    };
    Written w(path);
    ASSERT_TRUE(w.ok());
    for (const Case &c : cases) {
        zip_uint8_t opsys;
        const zip_uint32_t word = w.attributes(c.name, &opsys);
        EXPECT_EQ(ZIP_OPSYS_UNIX, opsys) << c.name;
        EXPECT_EQ(c.upper, word >> 16) << c.name;
        EXPECT_EQ(c.lower, word & 0xFFFF) << c.name;
    }
}

TEST_F(WriteBackTest, ARefusedNodeIsReportedAndTheOthersAreSaved) {
    mount();
    data->programName = "writeBack_test";
    // An entry that the tree does not know takes the new node's name, so
    // libzip refuses to add the node.
    zip_source_t *src = zip_source_buffer(data->archive, "theirs", 6, 0);
    // Added straight through libzip, so the tree has no node for it.
    ASSERT_GE(zip_file_add(data->archive, "clash", src, 0), 0);
    addFile("clash", S_IFREG | 0644, "ours");
    addFile("fine", S_IFREG | 0644, "saved");
    // The refused node's comment must not reach the entry that holds its name.
    ASSERT_TRUE(node("clash")->setComment("not stored", 10));

    ::testing::internal::CaptureStderr();
    data->save();
    const std::string err = ::testing::internal::GetCapturedStderr();
    data.reset();

    // Exactly one line of report, for the refused node alone.
    EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ(0u, err.find("writeBack_test: cannot save clash in ZIP archive " + path + ": "))
        << err;
    Written w(path);
    ASSERT_TRUE(w.ok());
    // The entry that was there first keeps its contents and has no comment.
    EXPECT_EQ("theirs", w.contents("clash"));
    EXPECT_EQ("", w.comment("clash"));
    EXPECT_EQ("saved", w.contents("fine"));
}

// "\xc3\xa9" is implied beside "\x82/", which libzip reads as CP437 "é/":
// libzip refuses its entry. The callbacks refuse every change that would
// need it; the save adds what its children did without it, and reports
// anything that the directory itself would lose.
TEST_F(WriteBackTest, AnImpliedDirectoryThatLibzipWouldNotAddIsSavedThroughItsChildren) {
    // Entry names as stored bytes.
    typedef std::set<std::string> Names;
    struct Case {
        const char *what;
        void (*change)(OrvaneData &data);
        bool reported;
        // The entries after the save: never one for the directory.
        Names saved;
    };
    // Each case makes one change to the mounted tree; reported says whether the save must name the
    // directory.
    const Case cases[] = {
        {"a child added",
         [](OrvaneData &data) {
             FileNode *n =
                 FileNode::createFile(data.archive, "\xc3\xa9/new", 0, 0, S_IFREG | 0644, 0);
             ASSERT_NE(nullptr, n);
             data.insertNode(n);
         },
         false,
         {"\x82/", "\xc3\xa9/f", "\xc3\xa9/new"}},
        {"its mode",
         [](OrvaneData &data) { data.find("\xc3\xa9")->chmod(0700); },
         true,
         {"\x82/", "\xc3\xa9/f"}},
        {"its owner",
         [](OrvaneData &data) { data.find("\xc3\xa9")->setUid(5); },
         true,
         {"\x82/", "\xc3\xa9/f"}},
        {"its comment",
         [](OrvaneData &data) { ASSERT_TRUE(data.find("\xc3\xa9")->setComment("c", 1)); },
         true,
         {"\x82/", "\xc3\xa9/f"}},
        // Nothing would imply it any more.
        {"its last child removed",
         [](OrvaneData &data) { EXPECT_EQ(0, data.removeNode(data.find("\xc3\xa9/f"))); },
         true,
         {"\x82/"}},
    };
    // Each case starts from the same raw archive: the "\x82/" directory and "\xc3\xa9/f" with the
    // UTF-8 name flag, modes in the upper attribute bits.
    for (const Case &c : cases) {
        writeFileBytes(path, rawArchive({
                                 {"\x82/", "", 0, 040755u << 16},
                                 {"\xc3\xa9/f", "f", 1, 0100644u << 16, UTF8_NAME_FLAG},
                             }));
        // mount() and the lambdas use ASSERTs that only leave the helper, so the wrapper stops
        // this test on their failure.
        ASSERT_NO_FATAL_FAILURE(mount()) << c.what;
        data->programName = "writeBack_test";
        ASSERT_NO_FATAL_FAILURE(c.change(*data)) << c.what;

        ::testing::internal::CaptureStderr();
        // The save's result is false exactly in the reported cases.
        const bool saved = data->save();
        const std::string err = ::testing::internal::GetCapturedStderr();
        data.reset();

        EXPECT_EQ(!c.reported, saved) << c.what;
        if (c.reported) {
            EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << c.what << ": " << err;
            EXPECT_EQ(
                0u, err.find("writeBack_test: cannot save \xc3\xa9 in ZIP archive " + path + ": "))
                << c.what << ": " << err;
        } else {
            EXPECT_EQ("", err) << c.what;
        }
        // The names read from the file; no case gains an entry for "\xc3\xa9/".
        EXPECT_EQ(c.saved, entryNamesInFile(path)) << c.what;
    }
}

TEST_F(WriteBackTest, AFailedCloseIsReportedAndKeepsTheOldArchive) {
    // libzip writes a temporary file beside the archive and renames it; with
    // the directory moved away it cannot, and the old file stays as it was.
    const std::string dir = tmp.file("sub");
    // The archive lives in a directory of its own so that the directory can be moved away from
    // under it.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    const std::string archive = dir + "/a.zip";
    ArchiveBuilder b;
    b.file("f", "old");
    b.write(archive);
    const std::string before = readFileBytes(archive);

    Mount m = mountArchive(archive, false);
    ASSERT_TRUE(m.data) << m.error;
    m.data->programName = "writeBack_test";
    FileNode *n = m.data->find("f");
    ASSERT_NE(nullptr, n);
    write(n, "new", 0);
    // The save succeeds; the temporary file and rename happen at close.
    m.data->save();
    // Moved after the save and before the close, so the close fails.
    ASSERT_EQ(0, rename(dir.c_str(), tmp.file("moved").c_str()));

    ::testing::internal::CaptureStderr();
    // Destroying the tree closes the archive, which reports its failure.
    m.data.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\n')) << err;
    // The report names the archive, not a node.
    EXPECT_EQ(0u, err.find("writeBack_test: cannot save ZIP archive " + archive + ": ")) << err;
    // The file under its new directory is byte for byte the archive from before the mount.
    EXPECT_EQ(before, readFileBytes(tmp.file("moved/a.zip")));
}

}  // namespace
