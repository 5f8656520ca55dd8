// The tree node: paths and base names, parent names, renames, identity per
// factory, comments read from the archive and set by the user, hard links
// sharing one data node, and the child list.
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/dataNodeTestAccess.h"
#include "tree/fileNode.h"

namespace {

using NodePtr = std::unique_ptr<FileNode>;

// An open archive for the factories that read an entry.
class Archive {
public:
    // Writes the builder's archive to tmp/name and opens it read-only; it throws after ADD_FAILURE
    // so that no test goes on with a null archive.
    Archive(const TempDir &tmp, const ArchiveBuilder &b, const std::string &name = "a.zip")
        : path(tmp.file(name)) {
        b.write(path);
        int err = 0;
        zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (zip == nullptr) {
            ADD_FAILURE() << "cannot open " << path << ": " << err;
            throw std::runtime_error("zip_open");
        }
    }
    ~Archive() { zip_discard(zip); }
    std::string path;
    zip_t *zip;
};

// A single entry, index 0, with contents and an entry comment. It sets no archive comment, so a
// root node made from it has none.
ArchiveBuilder oneEntry() {
    ArchiveBuilder b;
    b.file("entry", "contents").comment("entry comment");
    return b;
}

// Every factory that takes a path, as a function of the path.
std::vector<std::pair<const char *, std::function<FileNode *(const char *)>>> pathFactories(
    zip_t *zip) {
    // Each lambda returns a new node owned by the caller, which wraps it in NodePtr. The zip-entry
    // factory always uses index 0, the one entry of oneEntry.
    return {
        {"createFile",
         [zip](const char *p) { return FileNode::createFile(zip, p, 1, 2, S_IFREG | 0644, 0); }},
        {"createSymlink", [zip](const char *p) { return FileNode::createSymlink(zip, p, 1, 2); }},
        {"createIntermediateDir",
         [zip](const char *p) { return FileNode::createIntermediateDir(zip, p); }},
        {"createDir", [zip](const char *p) { return FileNode::createDir(zip, p, 3, 1, 2, 0700); }},
        {"createNodeForZipEntry",
         [zip](const char *p) {
             return FileNode::createNodeForZipEntry(zip, p, 0, S_IFREG | 0644);
         }},
    };
}

// storedLength is the length of the path given, not of the text read back. "top/" reads as "top"
// but keeps size 4, so both strlen and size() are checked. name must point into full_name's own
// buffer.
void expectPath(const FileNode &n, const char *readsAs, const char *name, const char *parent,
                size_t storedLength, const std::string &what) {
    EXPECT_STREQ(readsAs, n.full_name.c_str()) << what;
    // A trailing "/" is cut in place: the stored string keeps its length.
    EXPECT_EQ(storedLength, n.full_name.size()) << what;
    EXPECT_STREQ(name, n.name) << what;
    EXPECT_TRUE(n.name >= n.full_name.c_str() &&
                n.name <= n.full_name.c_str() + strlen(n.full_name.c_str()))
        << what << ": name points outside full_name";
    EXPECT_EQ(parent, n.getParentName()) << what;
}

struct PathCase {
    const char *path, *readsAs, *name, *parent;
};

// Columns: input path, full name read back, base name, parent name. Example: "dir/sub/" reads
// "dir/sub", with name "sub" and parent "dir". The last case uses bytes that are not valid UTF-8
// to show that names are split on bytes, whatever their encoding.
const PathCase pathCases[] = {
    {"top", "top", "top", ""},
    {"top/", "top", "top", ""},
    {"a/b", "a/b", "b", "a"},
    {"dir/sub/", "dir/sub", "sub", "dir"},
    {"a/b/c.txt", "a/b/c.txt", "c.txt", "a/b"},
    {"x/y/z/", "x/y/z", "z", "x/y"},
    {"\xe4/\xf6", "\xe4/\xf6", "\xf6", "\xe4"},
};

// Tries every factory with every path. A freshly made node has no parent and no children whichever
// factory made it.
TEST(FileNodeTest, NamesAndParentNames) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    for (const auto &f : pathFactories(archive.zip)) {
        for (const PathCase &c : pathCases) {
            NodePtr n(f.second(c.path));
            ASSERT_NE(nullptr, n) << f.first << " " << c.path;
            expectPath(*n, c.readsAs, c.name, c.parent, strlen(c.path),
                       std::string(f.first) + " " + c.path);
            EXPECT_EQ(nullptr, n->parent);
            EXPECT_TRUE(n->children.empty());
        }
    }
}

TEST(FileNodeTest, RenameCutsTrailingSlashAndTouchesOnlyTheChangeTime) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    // false calls rename with a const char *, true with a std::string, so both overloads meet the
    // same cases.
    for (bool prebuilt : {false, true}) {
        for (const PathCase &c : pathCases) {
            std::string what = std::string(prebuilt ? "string " : "char ") + c.path;
            // Each case starts from a directory named "old/place/", with the trailing slash, read
            // from entry 0.
            NodePtr n(
                FileNode::createNodeForZipEntry(archive.zip, "old/place/", 0, S_IFDIR | 0755));
            ASSERT_NE(nullptr, n);
            DataNode *data = n->data();
            struct timespec mtime = n->mtime();
            struct timespec before = currentTime();
            if (prebuilt) {
                n->rename(std::string(c.path));
            } else {
                n->rename(c.path);
            }
            struct timespec after = currentTime();
            expectPath(*n, c.readsAs, c.name, c.parent, strlen(c.path), what);
            // Only the change time moves. mtime, the metadata flag, the shared data node and the
            // entry id all stay as they were.
            EXPECT_TRUE(before <= n->ctime() && n->ctime() <= after) << what;
            EXPECT_EQ(mtime, n->mtime()) << what;
            EXPECT_FALSE(n->isMetadataChanged()) << what;
            EXPECT_EQ(data, n->data()) << what;
            EXPECT_EQ(0, n->id()) << what;
        }
    }
}

// Shows, for each factory, the entry id, the flags and the ownership that a new node starts with.
TEST(FileNodeTest, IdentityByFactory) {
    TempDir tmp;
    ArchiveBuilder b = oneEntry();
    b.file("link", "").comment("link comment");
    Archive archive(tmp, b);
    zip_t *z = archive.zip;
    // The target for createHardlink. Its mode 0640, not a mode of the link's own, is what the hard
    // link row expects.
    NodePtr entry(FileNode::createNodeForZipEntry(z, "entry", 0, S_IFREG | 0640));

    struct Case {
        const char *what;
        std::function<FileNode *()> make;
        zip_int64_t id;
        bool present, temporary, commentChanged, metadataChanged, changed;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        dev_t dev;
    };
    // New files and symlinks get NEW_NODE_INDEX, and intermediate directories TMP_DIR_INDEX, as
    // temporary. createDir keeps the id it is given (7) and counts as present. Only the two
    // factories that read an existing entry start out unchanged. Symlinks always take mode 0777.
    const Case cases[] = {
        {"createFile",
         [z] { return FileNode::createFile(z, "f", 1000, 100, S_IFCHR | 0600, 0x801); },
         FileNode::NEW_NODE_INDEX, false, true, true, true, true, S_IFCHR | 0600, 1000, 100, 0x801},
        {"createSymlink", [z] { return FileNode::createSymlink(z, "l", 1000, 100); },
         FileNode::NEW_NODE_INDEX, false, true, true, true, true, S_IFLNK | 0777, 1000, 100, 0},
        {"createIntermediateDir", [z] { return FileNode::createIntermediateDir(z, "d"); },
         FileNode::TMP_DIR_INDEX, false, true, false, false, true, S_IFDIR | 0755, 0, 0, 0},
        {"createDir", [z] { return FileNode::createDir(z, "m", 7, 1000, 100, 0700); }, 7, true,
         false, false, true, true, S_IFDIR | 0700, 1000, 100, 0},
        {"createRootNode", [z] { return FileNode::createRootNode(z); }, FileNode::ROOT_NODE_INDEX,
         false, false, false, true, true, S_IFDIR | 0755, 0, 0, 0},
        {"createNodeForZipEntry",
         [z] { return FileNode::createNodeForZipEntry(z, "e", 0, S_IFREG | 0640); }, 0, true, false,
         false, false, false, S_IFREG | 0640, 0, 0, 0},
        {"createHardlink", [z, &entry] { return FileNode::createHardlink(z, "h", 1, entry.get()); },
         1, true, false, false, false, false, S_IFREG | 0640, 0, 0, 0},
    };
    for (const Case &c : cases) {
        NodePtr n(c.make());
        ASSERT_NE(nullptr, n) << c.what;
        EXPECT_EQ(c.id, n->id()) << c.what;
        EXPECT_EQ(c.present, n->present_in_zip()) << c.what;
        EXPECT_EQ(c.temporary, n->isTemporaryDir()) << c.what;
        EXPECT_EQ(c.commentChanged, n->isCommentChanged()) << c.what;
        EXPECT_EQ(c.metadataChanged, n->isMetadataChanged()) << c.what;
        EXPECT_EQ(c.changed, n->isChanged()) << c.what;
        EXPECT_EQ(c.mode, n->mode()) << c.what;
        EXPECT_EQ((c.mode & S_IFMT) == S_IFDIR, n->is_dir()) << c.what;
        EXPECT_EQ(c.uid, n->uid()) << c.what;
        EXPECT_EQ(c.gid, n->gid()) << c.what;
        EXPECT_EQ(c.dev, n->device()) << c.what;
    }
}

// The root has empty names, no parent and no comment, because oneEntry writes no archive comment.
// Its data node starts in the CREATED state.
TEST(FileNodeTest, RootNode) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    NodePtr root(FileNode::createRootNode(archive.zip));
    ASSERT_NE(nullptr, root);
    EXPECT_STREQ("", root->full_name.c_str());
    EXPECT_STREQ("", root->name);
    EXPECT_EQ("", root->getParentName());
    EXPECT_EQ(nullptr, root->parent);
    EXPECT_FALSE(root->hasComment());
    EXPECT_EQ(NodeState::CREATED, DataNodeTestAccess::state(*root->data()));
}

// set: whether the builder writes a comment at all; flags: the encoding flag it is written with.
struct CommentCase {
    const char *what;
    bool set;
    std::string stored;
    zip_flags_t flags;
    bool has;  // read back as a comment: then its bytes are `stored`
};

// An empty comment and one starting with NUL both read as no comment. A NUL later on is kept, so
// "a\0b" reads back with length 3.
const CommentCase commentCases[] = {
    {"no comment", false, "", ZIP_FL_ENC_RAW, false},
    {"empty comment", true, "", ZIP_FL_ENC_RAW, false},
    {"NUL first", true, std::string("\0abc", 4), ZIP_FL_ENC_RAW, false},
    {"plain", true, "hello", ZIP_FL_ENC_RAW, true},
    // Not valid UTF-8: libzip would convert it from CP437 unless asked for
    // the raw bytes.
    {"CP437 bytes", true, "\x81\x94 \xe1", ZIP_FL_ENC_RAW, true},
    {"UTF-8 flagged", true, "\xc3\xa9t\xc3\xa9", ZIP_FL_ENC_UTF_8, true},
    {"NUL inside", true, std::string("a\0b", 3), ZIP_FL_ENC_RAW, true},
};

// Reading a comment never marks it changed. With no comment, the pointer is null and the length is
// 0.
void expectComment(const FileNode &n, const CommentCase &c, const std::string &what) {
    EXPECT_FALSE(n.isCommentChanged()) << what;
    EXPECT_EQ(c.has, n.hasComment()) << what;
    if (!c.has) {
        EXPECT_EQ(nullptr, n.getComment()) << what;
        EXPECT_EQ(0u, n.getCommentLength()) << what;
        return;
    }
    ASSERT_NE(nullptr, n.getComment()) << what;
    EXPECT_EQ(c.stored, std::string(n.getComment(), n.getCommentLength())) << what;
}

// Entry i carries comment case i, and "first" (index 0) serves as the hard link target. Each link
// is made with index i, so it must show entry i's comment, not the target's.
TEST(FileNodeCommentTest, EntryCommentsReadRaw) {
    TempDir tmp;
    ArchiveBuilder b;
    for (const CommentCase &c : commentCases) {
        b.file(c.what, "x");
        if (c.set) {
            b.comment(c.stored, c.flags);
        }
    }
    Archive archive(tmp, b);
    NodePtr first(FileNode::createNodeForZipEntry(archive.zip, "first", 0, S_IFREG | 0644));
    // The sizeof ratio counts the seven comment cases.
    for (size_t i = 0; i < sizeof commentCases / sizeof commentCases[0]; ++i) {
        const CommentCase &c = commentCases[i];
        NodePtr n(FileNode::createNodeForZipEntry(archive.zip, "n", i, S_IFREG | 0644));
        ASSERT_NE(nullptr, n);
        expectComment(*n, c, c.what);
        // A hard link reads its own entry's comment.
        NodePtr h(FileNode::createHardlink(archive.zip, "h", i, first.get()));
        ASSERT_NE(nullptr, h);
        expectComment(*h, c, std::string(c.what) + " (hard link)");
    }
}

// The same cases as archive comments, read through the root node.
TEST(FileNodeCommentTest, ArchiveCommentReadRaw) {
    TempDir tmp;
    for (const CommentCase &c : commentCases) {
        ArchiveBuilder b;
        b.file("x", "");
        if (c.set) {
            b.archiveComment(c.stored);
        }
        // The case's index, taken by pointer difference, names each archive (c0.zip to c6.zip), so
        // no two cases share a file.
        Archive archive(tmp, b, std::string("c") + std::to_string(&c - commentCases) + ".zip");
        NodePtr root(FileNode::createRootNode(archive.zip));
        ASSERT_NE(nullptr, root);
        expectComment(*root, c, c.what);
    }
}

// setComment keeps its own copy, leaves libzip's comment untouched, and treats an empty value and
// a null value differently.
TEST(FileNodeCommentTest, SetComment) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    NodePtr n(FileNode::createNodeForZipEntry(archive.zip, "e", 0, S_IFREG | 0644));
    ASSERT_NE(nullptr, n);
    const char *fromArchive = n->getComment();
    ASSERT_NE(nullptr, fromArchive);

    // An owned copy of exactly the bytes, not the caller's array.
    char value[] = {'n', 'e', '\0', 'w'};
    ASSERT_TRUE(n->setComment(value, sizeof value));
    // Changing the caller's array after the call must not show in the node's comment.
    value[0] = 'X';
    EXPECT_TRUE(n->isCommentChanged());
    EXPECT_NE(static_cast<const char *>(value), n->getComment());
    EXPECT_EQ(std::string("ne\0w", 4), std::string(n->getComment(), n->getCommentLength()));
    // libzip's bytes are left alone.
    zip_uint32_t len = 0;
    EXPECT_EQ(fromArchive, zip_file_get_comment(archive.zip, 0, &len, ZIP_FL_ENC_RAW));
    EXPECT_EQ("entry comment", std::string(fromArchive, len));

    // The second copy replaces the first (the sanitizer build sees a leak).
    ASSERT_TRUE(n->setComment("second", 6));
    EXPECT_EQ("second", std::string(n->getComment(), n->getCommentLength()));

    // An empty value is a comment that exists.
    ASSERT_TRUE(n->setComment("", 0));
    EXPECT_TRUE(n->hasComment());
    EXPECT_EQ(0u, n->getCommentLength());

    // A null pointer removes the comment. It still counts as a change, because the archive's
    // comment would go away.
    ASSERT_TRUE(n->setComment(nullptr, 0));
    EXPECT_FALSE(n->hasComment());
    EXPECT_EQ(0u, n->getCommentLength());
    EXPECT_TRUE(n->isCommentChanged());

    // A node without a comment of its own gets one, too.
    NodePtr dir(FileNode::createIntermediateDir(archive.zip, "d"));
    ASSERT_TRUE(dir->setComment("dir", 3));
    EXPECT_EQ("dir", std::string(dir->getComment(), dir->getCommentLength()));
}

// The target is entry 0 and the link entry 1. They share one data node but keep separate ids and
// separate entry comments.
TEST(FileNodeTest, HardLinksShareOneDataNode) {
    TempDir tmp;
    ArchiveBuilder b;
    b.file("target", "shared").comment("target's");
    b.file("link", "").comment("link's");
    Archive archive(tmp, b);
    NodePtr target(FileNode::createNodeForZipEntry(archive.zip, "target", 0, S_IFREG | 0644));
    NodePtr link(FileNode::createHardlink(archive.zip, "dir/link", 1, target.get()));
    ASSERT_NE(nullptr, target);
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(target->data(), link->data());
    EXPECT_EQ(0, target->id());
    EXPECT_EQ(1, link->id());
    EXPECT_EQ("target's", std::string(target->getComment(), target->getCommentLength()));
    EXPECT_EQ("link's", std::string(link->getComment(), link->getCommentLength()));

    // Mode is shared: chmod through the link shows on the target and keeps the regular file type
    // bits.
    link->chmod(0600);
    EXPECT_EQ(S_IFREG | 0600u, target->mode());
    // The contents come from the target's entry, and a write through one
    // name shows through the other.
    ASSERT_EQ(0, link->open());
    ASSERT_EQ(0, target->open());
    // Writing "S" at offset 0 over "shared" gives "Shared", so the link reads 6 bytes of it.
    EXPECT_EQ(1, target->write("S", 1, 0));
    char buf[16] = {};
    EXPECT_EQ(6, link->read(buf, sizeof buf, 0));
    EXPECT_STREQ("Shared", buf);
    link->close();
    target->close();
    // The link counts as changed even though the write went through the target.
    EXPECT_TRUE(link->isChanged());

    // The data node lives as long as the last name that shows it.
    target.reset();
    EXPECT_EQ(6u, link->size());
}

// appendChild keeps the order of the calls and does not drop duplicates, so a appears twice.
// Detaching a node that is not a child changes nothing. Detaching a removes every one of its
// entries.
TEST(FileNodeTest, Children) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    NodePtr dir(FileNode::createIntermediateDir(archive.zip, "d"));
    NodePtr a(FileNode::createIntermediateDir(archive.zip, "d/a"));
    NodePtr b(FileNode::createIntermediateDir(archive.zip, "d/b"));
    NodePtr c(FileNode::createIntermediateDir(archive.zip, "d/c"));
    NodePtr stranger(FileNode::createIntermediateDir(archive.zip, "x"));
    dir->appendChild(b.get());
    dir->appendChild(a.get());
    dir->appendChild(c.get());
    dir->appendChild(a.get());
    using List = std::list<FileNode *>;
    EXPECT_EQ((List{b.get(), a.get(), c.get(), a.get()}), dir->children);
    dir->detachChild(stranger.get());
    EXPECT_EQ((List{b.get(), a.get(), c.get(), a.get()}), dir->children);
    dir->detachChild(a.get());
    EXPECT_EQ((List{b.get(), c.get()}), dir->children);
}

// Negative entry ids and empty full names stop the process with the assertion text. The regex
// escapes the parentheses of "empty()".
TEST(FileNodeDeathTest, BrokenInvariantsStop) {
    TempDir tmp;
    Archive archive(tmp, oneEntry());
    NodePtr entry(FileNode::createNodeForZipEntry(archive.zip, "entry", 0, S_IFREG | 0644));
    EXPECT_DEATH(FileNode::createDir(archive.zip, "d", -1, 0, 0, 0755), "id >= 0");
    EXPECT_DEATH(FileNode::createNodeForZipEntry(archive.zip, "e", -3, S_IFREG), "id >= 0");
    EXPECT_DEATH(FileNode::createHardlink(archive.zip, "h", -1, entry.get()), "id >= 0");
    // An empty path to createFile hits the same full-name assertion as rename("") below.
    EXPECT_DEATH(FileNode::createFile(archive.zip, "", 0, 0, S_IFREG, 0), "!full_name.empty\\(\\)");
    EXPECT_DEATH(entry->rename(""), "!full_name.empty\\(\\)");
}

}  // namespace
