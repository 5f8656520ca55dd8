/*
 * These tests check the directory tree that mounting a zip archive builds. Each test writes an
 * archive with ArchiveBuilder into a TempDir, mounts it with mountArchive in read-only or
 * read-write mode, and inspects the result. The checks cover index paths, node ids, modes, parent
 * and child links, prefix directories, and data shared between hard-link entries. The helpers near
 * the top build hard-link entries and plain archives that many tests reuse. Refused archives must
 * yield no data, the exact error text, and archive bytes identical to those read before mounting.
 */
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/treeMount.h"

namespace {

// Ordered list of paths or child names, compared element by element, so order matters as much as
// content.
typedef std::vector<std::string> Names;

// Lies in the low 16 bits of the external attributes; markHardlink places the mode in the high 16
// bits, so the two never overlap.
const zip_uint32_t HARDLINK_MARK = 0x800;
// Extra-field ID under which the PKWARE Unix field is written into the central or local header.
const zip_uint16_t PKWARE_UNIX = 0x000d;

// A PKWARE Unix field: access time, modification time, uid, gid (12 bytes),
// then the name of the entry that a hard link points to.
std::string pkwareField(const std::string &target) {
    // Fixed part is 4+4+2+2 = 12 bytes, so pkwareField("t") is 13 bytes and
    // pkwareField("").substr(0, 11) is one byte short of the fixed part.
    return le32(1600000000) + le32(1600000000) + le16(0) + le16(0) + target;
}

// The entry as a hard link: UNIX mode with the mark in bit 11.
void markHardlink(ArchiveBuilder &b, mode_t mode) {
    // Worked example: mode 0100644 is 0x81A4, shifted gives 0x81A40000, and ORing the mark gives
    // 0x81A40800.
    b.attributes(ZIP_OPSYS_UNIX, (static_cast<zip_uint32_t>(mode) << 16) | HARDLINK_MARK);
}

// An entry marked as a hard link whose PKWARE Unix field, in `where`, names
// `target`.
void addHardlink(ArchiveBuilder &b, const std::string &name, mode_t mode, const std::string &target,
                 zip_flags_t where, const std::string &contents = "") {
    b.file(name, contents);
    markHardlink(b, mode);
    // Contents default to empty, matching the regular-file links used elsewhere; symbolic-link
    // cases pass "t" explicitly.
    b.extra(PKWARE_UNIX, pkwareField(target), where);
}

// An archive of the named entries: a name ending in '/' is a directory,
// any other a file holding its own name.
void writeNamedEntries(const std::string &path, const std::vector<std::string> &names) {
    ArchiveBuilder b;
    for (const std::string &name : names) {
        // Only the final character decides the kind, so "/" and "../" become directory entries.
        if (name.back() == '/') {
            b.dir(name);
        } else {
            // Each file's data equals its name, e.g. "a0" holds "a0".
            b.file(name, name);
        }
    }
    b.write(path);
}

// Builds a failure label with a space after each name, e.g. {"a", "b"} gives "a b ".
std::string joinNames(const std::vector<std::string> &names) {
    std::string joined;
    for (const std::string &name : names) {
        joined += name + " ";
    }
    return joined;
}

// An archive with no entries: only the end-of-central-directory record
// (libzip removes an archive that it would write empty).
void writeEmptyArchive(const std::string &path) {
    // 4 signature bytes plus 18 zero bytes form the 22-byte record; its zero entry counts, sizes
    // and comment length describe an archive with nothing in it.
    writeFileBytes(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

zip_int64_t entryIndex(const OrvaneData &data, const char *name) {
    // Looks the name up as stored, without encoding conversion; libzip returns -1 when no entry
    // has that name.
    return zip_name_locate(data.archive, name, ZIP_FL_ENC_RAW);
}

TEST(BuildTreeTest, EmptyArchiveGivesTheRootAlone) {
    // Both modes must accept an archive with no entries.
    for (bool readonly : {true, false}) {
        TempDir tmp;
        std::string path = tmp.file("empty.zip");
        writeEmptyArchive(path);
        Mount m = mountArchive(path, readonly);
        ASSERT_TRUE(m.data) << "readonly=" << readonly << ": " << m.error;
        EXPECT_EQ(m.data->numFiles(), 0u) << "readonly=" << readonly;
        // Only the root's empty path is indexed.
        EXPECT_EQ(indexPaths(*m.data), Names{""}) << "readonly=" << readonly;
        FileNode *root = m.data->root;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(m.data->find(""), root);
        EXPECT_EQ(root->id(), FileNode::ROOT_NODE_INDEX);
        EXPECT_EQ(root->parent, nullptr);
        EXPECT_TRUE(root->children.empty());
        // The root exists without any entry and takes the default directory mode 040755.
        EXPECT_EQ(root->mode(), static_cast<mode_t>(040755));
    }
}

TEST(BuildTreeTest, ImpliedDirectoriesAreMadeAndLinked) {
    TempDir tmp;
    std::string path = tmp.file("deep.zip");
    ArchiveBuilder b;
    // Only the file is stored; "a" and "a/b" must be created by the mount.
    b.file("a/b/c", "data").unixMode(0100600);
    b.write(path);

    Mount m = mountArchive(path, true);
    ASSERT_TRUE(m.data) << m.error;
    EXPECT_EQ(indexPaths(*m.data), (Names{"", "a", "a/b", "a/b/c"}));
    // Three, though four paths are indexed: the root is not counted, as the empty-archive test
    // shows with 0.
    EXPECT_EQ(m.data->numFiles(), 3u);
    for (const char *implied : {"a", "a/b"}) {
        FileNode *dir = m.data->find(implied);
        ASSERT_NE(dir, nullptr) << implied;
        EXPECT_EQ(dir->mode(), static_cast<mode_t>(040755)) << implied;
        EXPECT_EQ(dir->uid(), 0u) << implied;
        EXPECT_EQ(dir->gid(), 0u) << implied;
        // Implied directories carry TMP_DIR_INDEX instead of an archive index, with mode 040755
        // and uid and gid 0.
        EXPECT_EQ(dir->id(), FileNode::TMP_DIR_INDEX) << implied;
    }
    FileNode *c = m.data->find("a/b/c");
    ASSERT_NE(c, nullptr);
    // An explicit entry's node id is its libzip index.
    EXPECT_EQ(c->id(), entryIndex(*m.data, "a/b/c"));
    EXPECT_EQ(c->mode(), static_cast<mode_t>(0100600));
    EXPECT_EQ(childNames(m.data->root), Names{"a"});
    EXPECT_EQ(childNames(m.data->find("a")), Names{"b"});
    EXPECT_EQ(childNames(m.data->find("a/b")), Names{"c"});
    EXPECT_EQ(c->parent, m.data->find("a/b"));
    EXPECT_EQ(m.data->find("a")->parent, m.data->root);
}

TEST(BuildTreeTest, ChildrenFollowIndexOrder) {
    struct Case {
        Names entries;    // in archive order
        const char *dir;  // whose children are checked
        Names children;
    };
    // Children are listed in index-path order rather than archive order; byte values decide it,
    // '!' 0x21 < '-' 0x2d < '.' 0x2e < '/' 0x2f < '0' 0x30, so "a-b" and "a.txt" come before "a/b"
    // and "a0" after it.
    const Case cases[] = {
        // The implied a/b is linked when a/b/c is, after a/b! was.
        {{"a/b/c", "a/b!"}, "a", {"b!", "b"}},
        // a-b and a.txt sort before a/b, so the implied a comes after them.
        {{"a/b", "a0", "a.txt", "a-b"}, "", {"a-b", "a.txt", "a", "a0"}},
        // An explicit directory entry sorts first of all.
        {{"a/b", "a0", "a.txt", "a-b", "a/"}, "", {"a", "a-b", "a.txt", "a0"}},
        {{"d/z", "d/y/", "d/x", "d/"}, "d", {"x", "y", "z"}},
    };
    for (const Case &c : cases) {
        std::string label = joinNames(c.entries);
        TempDir tmp;
        std::string path = tmp.file("order.zip");
        writeNamedEntries(path, c.entries);
        // Read-write works here because every name is plain and relative.
        Mount m = mountArchive(path, false);
        ASSERT_TRUE(m.data) << label << m.error;
        FileNode *dir = m.data->find(c.dir);
        ASSERT_NE(dir, nullptr) << label;
        EXPECT_EQ(childNames(dir), c.children) << label;
        // Every listed child must point back at the directory that lists it.
        for (const FileNode *child : dir->children) {
            EXPECT_EQ(child->parent, dir) << label << child->name;
        }
    }
}

TEST(BuildTreeTest, EntryNodesCarryTheirIndexAndCutTrailingSlash) {
    TempDir tmp;
    std::string path = tmp.file("dirs.zip");
    ArchiveBuilder b;
    b.file("f", "x").unixMode(0100640);
    // Stored with a trailing slash, but its node is named "d", and it keeps its own mode, comment
    // and index.
    b.dir("d/").unixMode(040700).comment("a dir");
    b.file("d/g", "y");
    b.write(path);
    Mount m = mountArchive(path, false);
    ASSERT_TRUE(m.data) << m.error;
    EXPECT_EQ(indexPaths(*m.data), (Names{"", "d", "d/g", "f"}));
    FileNode *d = m.data->find("d/");
    ASSERT_NE(d, nullptr);
    // Lookup accepts the stored form with the slash and the bare path, returning the same node.
    EXPECT_EQ(d, m.data->find("d"));
    EXPECT_EQ(pathOf(d), "d");
    EXPECT_TRUE(d->is_dir());
    EXPECT_EQ(d->mode(), static_cast<mode_t>(040700));
    EXPECT_EQ(d->id(), entryIndex(*m.data, "d/"));
    ASSERT_TRUE(d->hasComment());
    // The comment is read with its explicit length rather than up to a terminator.
    EXPECT_EQ(std::string(d->getComment(), d->getCommentLength()), "a dir");
    EXPECT_EQ(m.data->find("f")->id(), entryIndex(*m.data, "f"));
    EXPECT_EQ(m.data->find("d/g")->parent, d);
}

TEST(BuildTreeTest, PrefixDirectoriesInReadOnlyMounts) {
    struct Case {
        Names entries;
        bool readonly;
        Names paths;  // the whole index, in order
    };
    // In read-only mounts, once any name starts with "/" or "../", names are moved under ROOT, UP,
    // UPUP or CUR, relative names under CUR; with only relative names, as in {"y"}, nothing moves,
    // and read-write never adds prefixes.
    const Case cases[] = {
        {{"/x", "y"}, true, {"", "CUR", "CUR/y", "ROOT", "ROOT/x"}},
        {{"y", "/x"}, true, {"", "CUR", "CUR/y", "ROOT", "ROOT/x"}},
        {{"y"}, true, {"", "y"}},
        {{"y", "d/"}, false, {"", "d", "y"}},
        {{"../x", "../../y/", "z/w"},
         true,
         {"", "CUR", "CUR/z", "CUR/z/w", "UP", "UP/x", "UPUP", "UPUP/y"}},
        {{"/", "/e", "../"}, true, {"", "ROOT", "ROOT/e", "UP"}},
        // A stored name that looks like a prefix is moved below CUR.
        {{"ROOT/x", "/x"}, true, {"", "CUR", "CUR/ROOT", "CUR/ROOT/x", "ROOT", "ROOT/x"}},
    };
    for (const Case &c : cases) {
        std::string label = joinNames(c.entries);
        label += c.readonly ? "(read-only)" : "(read-write)";
        TempDir tmp;
        std::string path = tmp.file("prefix.zip");
        writeNamedEntries(path, c.entries);
        Mount m = mountArchive(path, c.readonly);
        ASSERT_TRUE(m.data) << label << ": " << m.error;
        EXPECT_EQ(indexPaths(*m.data), c.paths) << label;
        for (const std::string &e : c.entries) {
            // Each stored name is found under the path it was given.
            zip_int64_t id = entryIndex(*m.data, e.c_str());
            bool found = false;
            // Scans every indexed node for that id, since the tree path cannot be derived from the
            // stored name alone.
            for (const auto &kv : m.data->files) {
                found = found || kv.second->id() == id;
            }
            EXPECT_TRUE(found) << label << ": entry " << e;
        }
    }
}

TEST(BuildTreeTest, StoredSlashIsTheRootPrefixDirectory) {
    TempDir tmp;
    std::string path = tmp.file("slash.zip");
    ArchiveBuilder b;
    // The stored "/" entry becomes the ROOT prefix node itself, taking its archive index and mode
    // 040711 instead of TMP_DIR_INDEX.
    b.dir("/").unixMode(040711);
    b.file("/etc/x", "x");
    b.write(path);
    Mount m = mountArchive(path, true);
    ASSERT_TRUE(m.data) << m.error;
    FileNode *rootPrefix = m.data->find("ROOT");
    ASSERT_NE(rootPrefix, nullptr);
    EXPECT_EQ(rootPrefix->id(), entryIndex(*m.data, "/"));
    EXPECT_EQ(rootPrefix->mode(), static_cast<mode_t>(040711));
    EXPECT_EQ(childNames(m.data->root), Names{"ROOT"});
    // "/etc" has no entry of its own, so it is implied under ROOT.
    EXPECT_EQ(m.data->find("ROOT/etc")->id(), FileNode::TMP_DIR_INDEX);
}

// ---- hard links --------------------------------------------------------------

enum Outcome { ORDINARY, LEFT_OUT, LINKED };

// Wording for failure messages only.
const char *describe(Outcome o) {
    return o == ORDINARY ? "ordinary node" : o == LEFT_OUT ? "left out" : "hard link";
}

// Describes one shape of the entry "h"; the expected outcome is given for read-only, and the
// read-write outcome follows from it.
struct HardlinkCase {
    const char *what;
    mode_t linkMode;    // the hard-link entry "h", marked in bit 11
    bool field;         // whether "h" has a PKWARE Unix field
    std::string data;   // its data part
    zip_flags_t where;  // its location
    bool linkFirst;     // "h" stored before its target "t"
    Outcome readonly;   // what a read-only mount makes of "h"
};

TEST(BuildTreeTest, HardlinkOutcomes) {
    // Fields shorter than 12 bytes are ignored, giving an ordinary node; an empty or unknown
    // target leaves "h" out; a symbolic link naming a regular file stays ordinary while a FIFO
    // naming one is left out; matching types link whatever the header or the storage order.
    const HardlinkCase cases[] = {
        {"no field", 0100644, false, "", ZIP_FL_CENTRAL, false, ORDINARY},
        {"field of 11 bytes", 0100644, true, pkwareField("").substr(0, 11), ZIP_FL_CENTRAL, false,
         ORDINARY},
        {"field of 11 bytes, local", 0100644, true, pkwareField("").substr(0, 11), ZIP_FL_LOCAL,
         false, ORDINARY},
        {"no target", 0100644, true, pkwareField(""), ZIP_FL_CENTRAL, false, LEFT_OUT},
        {"unknown target", 0100644, true, pkwareField("nope"), ZIP_FL_CENTRAL, false, LEFT_OUT},
        {"symbolic link to a regular file", 0120777, true, pkwareField("t"), ZIP_FL_CENTRAL, false,
         ORDINARY},
        {"FIFO to a regular file", 010644, true, pkwareField("t"), ZIP_FL_CENTRAL, false, LEFT_OUT},
        {"same type, central field", 0100644, true, pkwareField("t"), ZIP_FL_CENTRAL, false,
         LINKED},
        {"same type, local field", 0100644, true, pkwareField("t"), ZIP_FL_LOCAL, false, LINKED},
        {"same type, target stored after the link", 0100644, true, pkwareField("t"), ZIP_FL_CENTRAL,
         true, LINKED},
    };
    for (const HardlinkCase &c : cases) {
        for (bool readonly : {true, false}) {
            std::string label = std::string(c.what) + (readonly ? " (read-only)" : " (read-write)");
            TempDir tmp;
            std::string path = tmp.file("links.zip");
            ArchiveBuilder b;
            auto addTarget = [&b]() { b.file("t", "target contents").unixMode(0100644); };
            if (!c.linkFirst) {
                addTarget();
            }
            // Regular-mode links get empty data; other modes get "t" as their contents.
            b.file("h", c.linkMode == 0100644 ? "" : "t");
            markHardlink(b, c.linkMode);
            if (c.field) {
                b.extra(PKWARE_UNIX, c.data, c.where);
            }
            if (c.linkFirst) {
                addTarget();
            }
            b.write(path);
            // Snapshot taken before mounting, to prove the mount never rewrites the file.
            const std::string before = readFileBytes(path);

            Outcome expected = c.readonly;
            Mount m = mountArchive(path, readonly);
            // Read-write only accepts the ORDINARY outcome; both LEFT_OUT and LINKED cases are
            // refused with the same message.
            if (!readonly && expected != ORDINARY) {
                // Anything but an ordinary node stops a read-write mount.
                EXPECT_FALSE(m.data) << label;
                EXPECT_EQ(m.error, "hard links are supported only in read-only mode") << label;
                EXPECT_EQ(readFileBytes(path), before) << label;
                continue;
            }
            ASSERT_TRUE(m.data) << label << ": " << m.error;
            FileNode *t = m.data->find("t");
            ASSERT_NE(t, nullptr) << label;
            FileNode *h = m.data->find("h");
            if (expected == LEFT_OUT) {
                EXPECT_EQ(h, nullptr) << label << ": want " << describe(expected);
                // A count of 1 means only "t" is in the tree.
                EXPECT_EQ(m.data->numFiles(), 1u) << label;
                EXPECT_EQ(childNames(m.data->root), Names{"t"}) << label;
                continue;
            }
            ASSERT_NE(h, nullptr) << label << ": want " << describe(expected);
            EXPECT_EQ(h->id(), entryIndex(*m.data, "h")) << label;
            // LINKED means exactly that "h" shares "t"'s DataNode pointer; an ordinary node has
            // its own.
            EXPECT_EQ(h->data() == t->data(), expected == LINKED) << label;
            // The file-type bits come from the link's own mode, e.g. 0120777 stays a symbolic
            // link.
            EXPECT_EQ(h->mode() & S_IFMT, c.linkMode & S_IFMT) << label;
            EXPECT_EQ(h->parent, m.data->root) << label;
        }
    }
}

// With a PKWARE Unix field in both headers only the central one counts, even
// when it cannot be parsed and the local one could.
TEST(BuildTreeTest, HardlinkTargetComesFromTheCentralFieldFirst) {
    struct Case {
        const char *what;
        std::string central, local;
        Outcome expected;
    };
    // The central field is consulted first: a short or unresolved central field decides the
    // outcome even when the local field would link.
    const Case cases[] = {
        {"central names the target, local names nothing known", pkwareField("t"),
         pkwareField("nope"), LINKED},
        {"central names nothing known, local names the target", pkwareField("nope"),
         pkwareField("t"), LEFT_OUT},
        {"central too short, local names the target", pkwareField("").substr(0, 11),
         pkwareField("t"), ORDINARY},
        {"central without target, local names the target", pkwareField(""), pkwareField("t"),
         LEFT_OUT},
    };
    for (const Case &c : cases) {
        TempDir tmp;
        std::string path = tmp.file("both.zip");
        ArchiveBuilder b;
        b.file("t", "target contents").unixMode(0100644);
        b.file("h", "");
        markHardlink(b, 0100644);
        b.extra(PKWARE_UNIX, c.central, ZIP_FL_CENTRAL);
        b.extra(PKWARE_UNIX, c.local, ZIP_FL_LOCAL);
        b.write(path);

        Mount m = mountArchive(path, true);
        ASSERT_TRUE(m.data) << c.what << ": " << m.error;
        FileNode *t = m.data->find("t");
        FileNode *h = m.data->find("h");
        ASSERT_NE(t, nullptr) << c.what;
        if (c.expected == LEFT_OUT) {
            EXPECT_EQ(h, nullptr) << c.what << ": want " << describe(c.expected);
            continue;
        }
        ASSERT_NE(h, nullptr) << c.what << ": want " << describe(c.expected);
        EXPECT_EQ(h->data() == t->data(), c.expected == LINKED)
            << c.what << ": want " << describe(c.expected);
    }
}

TEST(BuildTreeTest, HardlinkChainsResolveOnlyBackwards) {
    TempDir tmp;
    std::string path = tmp.file("chain.zip");
    ArchiveBuilder b;
    // h1 names h2, which is attached only after h1 is handled: left out.
    addHardlink(b, "h1", 0100644, "h2", ZIP_FL_CENTRAL);
    // Its target "t" is stored later, which is allowed, as the target-after-link case shows.
    addHardlink(b, "h2", 0100644, "t", ZIP_FL_CENTRAL);
    // h3 names h2, which comes before it: it shares t's data through h2.
    addHardlink(b, "h3", 0100644, "h2", ZIP_FL_LOCAL);
    b.file("t", "contents").unixMode(0100644);
    // s is attached as an ordinary symbolic link (its target is a regular
    // file); l, a symbolic link naming s, then shares s's data.
    addHardlink(b, "s", 0120777, "t", ZIP_FL_CENTRAL, "t");
    addHardlink(b, "l", 0120777, "s", ZIP_FL_CENTRAL, "t");
    b.write(path);

    Mount m = mountArchive(path, true);
    ASSERT_TRUE(m.data) << m.error;
    // "h1" is absent, while "h2" and "h3" both appear.
    EXPECT_EQ(indexPaths(*m.data), (Names{"", "h2", "h3", "l", "s", "t"}));
    DataNode *shared = m.data->find("t")->data();
    EXPECT_EQ(m.data->find("h2")->data(), shared);
    EXPECT_EQ(m.data->find("h3")->data(), shared);
    // "s" stays ordinary, since a symbolic link naming a regular file does not link, so it keeps
    // its own data.
    EXPECT_NE(m.data->find("s")->data(), shared);
    // "l" and "s" have the same type, so "l" shares "s"'s data.
    EXPECT_EQ(m.data->find("l")->data(), m.data->find("s")->data());
    // A linked node still carries its own archive index, not its target's.
    EXPECT_EQ(m.data->find("h3")->id(), entryIndex(*m.data, "h3"));
}

TEST(BuildTreeTest, HardlinkNamesAreComparedAsStored) {
    // In a prefixed mount the link names its target by the stored name
    // (/t), not by the tree path (ROOT/t).
    TempDir tmp;
    std::string path = tmp.file("stored.zip");
    ArchiveBuilder b;
    b.file("/t", "x").unixMode(0100644);
    addHardlink(b, "h", 0100644, "/t", ZIP_FL_CENTRAL);
    // "ROOT/t" is a tree path, not a stored name, so "g" has no target and is left out.
    addHardlink(b, "g", 0100644, "ROOT/t", ZIP_FL_CENTRAL);
    b.write(path);
    Mount m = mountArchive(path, true);
    ASSERT_TRUE(m.data) << m.error;
    // "h" is relative, so in this prefixed mount its path is CUR/h.
    ASSERT_NE(m.data->find("CUR/h"), nullptr);
    EXPECT_EQ(m.data->find("CUR/h")->data(), m.data->find("ROOT/t")->data());
    EXPECT_EQ(m.data->find("CUR/g"), nullptr);
}

// ---- refusals ----------------------------------------------------------------

struct RefusedCase {
    const char *what;
    bool readonly;
    // Fills a fresh builder, so each case can list any entries with any attributes.
    std::function<void(ArchiveBuilder &)> entries;
    std::string error;
};

TEST(BuildTreeTest, RefusedArchivesStayUnchanged) {
    // Cases include names that collide once the trailing slash is cut ("x" and "x/"), entries
    // below files or symbolic links, a directory mode without a slash, bad name components,
    // prefixes in read-write, and hard links in read-write.
    const RefusedCase cases[] = {
        {"names differing by a trailing slash", false,
         [](ArchiveBuilder &b) {
             b.file("x", "1");
             b.dir("x/");
         },
         "duplicate file names"},
        {"names differing by a trailing slash, read-only", true,
         [](ArchiveBuilder &b) {
             b.dir("d/");
             b.file("e/x", "1");
             // Collides with "d/" even though an unrelated entry comes between them.
             b.file("d", "1");
         },
         "duplicate file names"},
        {"a hard link onto an existing path", true,
         [](ArchiveBuilder &b) {
             b.file("t", "1").unixMode(0100644);
             b.dir("h/");
             // After its slash is cut, "h/" takes the path that the link "h" would also claim.
             addHardlink(b, "h", 0100644, "t", ZIP_FL_CENTRAL);
         },
         "duplicate file names"},
        {"a file with an entry below it", false,
         [](ArchiveBuilder &b) {
             b.file("a", "1");
             b.file("a/b", "2");
         },
         "bad archive structure"},
        {"a file under an implied directory below a file", true,
         [](ArchiveBuilder &b) {
             b.file("a/b/c", "2");
             // Stored after "a/b/c", so the clash is with the implied directory "a".
             b.file("a", "1");
         },
         "bad archive structure"},
        {"a symbolic link with an entry below it", false,
         [](ArchiveBuilder &b) {
             b.symlink("a", "elsewhere");
             b.dir("a/b/");
         },
         "bad archive structure"},
        {"a directory type without a trailing slash", false,
         [](ArchiveBuilder &b) {
             // A directory mode alone does not make an entry a directory, so "a" is a file and
             // "a/b" cannot sit below it.
             b.file("a", "").unixMode(040755);
             b.file("a/b", "2");
         },
         "bad archive structure"},
        {"two slashes", true, [](ArchiveBuilder &b) { b.file("a//b", "1"); },
         "bad file name (two slashes): a//b"},
        {"a dot-dot component", false, [](ArchiveBuilder &b) { b.file("a/../b", "1"); },
         "bad file name: a/../b"},
        {"a dot component, prefixed", true,
         [](ArchiveBuilder &b) {
             b.file("ok", "1");
             // The error message quotes the name as stored, including the leading "/".
             b.file("/./b", "1");
         },
         "bad file name: /./b"},
        {"an absolute name in read-write", false, [](ArchiveBuilder &b) { b.file("/x", "1"); },
         "absolute paths are not supported in read-write mode"},
        {"a parent-relative name in read-write", false,
         [](ArchiveBuilder &b) { b.file("../x", "1"); },
         "paths relative to parent directory are not supported in read-write mode"},
        {"a hard link in read-write", false,
         [](ArchiveBuilder &b) {
             b.file("t", "1").unixMode(0100644);
             addHardlink(b, "h", 0100644, "t", ZIP_FL_LOCAL);
         },
         "hard links are supported only in read-only mode"},
    };
    for (const RefusedCase &c : cases) {
        TempDir tmp;
        std::string path = tmp.file("refused.zip");
        ArchiveBuilder b;
        // The case's lambda adds its entries to a builder that is fresh for each case.
        c.entries(b);
        b.write(path);
        const std::string before = readFileBytes(path);
        Mount m = mountArchive(path, c.readonly);
        EXPECT_FALSE(m.data) << c.what;
        EXPECT_EQ(m.error, c.error) << c.what;
        // A refusal must leave the file byte-for-byte as written.
        EXPECT_EQ(readFileBytes(path), before) << c.what << ": archive changed";
    }
}

TEST(BuildTreeTest, ReadWriteMountLeavesTheArchiveUnchanged) {
    TempDir tmp;
    std::string path = tmp.file("rw.zip");
    ArchiveBuilder b;
    // An entry comment, an explicit directory and an archive comment give a read-write mount more
    // to handle.
    b.file("a/b/c", "data").comment("c");
    b.dir("d/");
    b.archiveComment("archive");
    b.write(path);
    const std::string before = readFileBytes(path);
    {
        Mount m = mountArchive(path, false);
        ASSERT_TRUE(m.data) << m.error;
        // The archive comment is exposed as the root node's comment.
        ASSERT_TRUE(m.data->root->hasComment());
        EXPECT_EQ(std::string(m.data->root->getComment(), m.data->root->getCommentLength()),
                  "archive");
    }
    EXPECT_EQ(readFileBytes(path), before);
}

}  // namespace
