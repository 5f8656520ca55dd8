// A new comment on an entry that has a stored comment and other changes:
// new contents, new metadata, a new name, a new name whose old one another
// entry took meanwhile. libzip 1.7 frees the stored comment twice when the
// comment is replaced after another change of the entry, and the close
// crashes; each case here must save everything and keep every other
// entry's comment.
#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fsops/orvane.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"

namespace {

// The extended attribute name that setComment passes to orvane_setxattr to set an entry's comment.
const char COMMENT[] = "user.comment";

// Name to (contents, comment) of every entry, read back through libzip;
// directories have "/" at the end of their name and no contents.
struct Stored {
    std::string data;
    std::string comment;
};
typedef std::map<std::string, Stored> Entries;

// Opens the saved archive read-only and, for each index, collects the raw comment and all of the
// contents under the raw name. zip_discard closes the archive without writing anything back. If
// the open fails, a failure is recorded and an empty map is returned, so the size check in the
// test fails instead of crashing.
Entries readArchive(const std::string &path) {
    Entries out;
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << err;
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        Stored s;
        zip_uint32_t len = 0;
        // An entry without a comment gives nullptr and leaves the comment empty. A missing comment
        // therefore compares equal to an empty one, which the "d/" expectation of the last case
        // relies on.
        const char *c = zip_file_get_comment(za, index, &len, ZIP_FL_ENC_RAW);
        if (c != nullptr) {
            s.comment.assign(c, len);
        }
        // Directories open too and read zero bytes. A failed open is recorded, and the entry is
        // still kept, with empty data.
        zip_file_t *f = zip_fopen_index(za, index, 0);
        EXPECT_NE(nullptr, f);
        char buf[4096];
        zip_int64_t n;
        // zip_fread returns 0 at the end and a negative value on error; either one ends the loop.
        while (f != nullptr && (n = zip_fread(f, buf, sizeof(buf))) > 0) {
            s.data.append(buf, static_cast<size_t>(n));
        }
        if (f != nullptr) {
            zip_fclose(f);
        }
        out[zip_get_name(za, index, ZIP_FL_ENC_RAW)] = s;
    }
    zip_discard(za);
    return out;
}

// Flags 0 let the call either create or replace the comment.
void setComment(const char *path, const std::string &value) {
    EXPECT_EQ(0, orvane_setxattr(path, COMMENT, value.data(), value.size(), 0)) << path;
}

// Truncates to zero through the handle before writing at offset 0, so old bytes beyond the new
// length cannot remain. The ASSERT on open only returns from this helper, and the case goes on.
void writeAll(const char *path, const std::string &data) {
    struct fuse_file_info fi {};
    ASSERT_EQ(0, orvane_open(path, &fi)) << path;
    EXPECT_EQ(0, orvane_ftruncate(path, 0, &fi)) << path;
    EXPECT_EQ(static_cast<int>(data.size()), orvane_write(path, data.data(), data.size(), 0, &fi))
        << path;
    EXPECT_EQ(0, orvane_release(path, &fi)) << path;
}

struct Case {
    const char *label;
    std::function<void()> change;  // through the callbacks
    Entries want;                  // the saved archive
};

TEST(CommentsAfterChangesTest, EverythingIsSavedAndTheCloseSurvives) {
    const Stored f{"file f", "comment of f"};
    const Stored g{"file g", "comment of g"};
    const Stored d{"", "comment of d"};
    // Most cases change the entry and then set its comment. "new name" sets the comment first and
    // writes the contents after it.
    const Case cases[] = {
        {"new contents",
         [] {
             writeAll("/f", "new contents");
             setComment("/f", "new comment");
         },
         {{"f", {"new contents", "new comment"}}, {"g", g}, {"d/", d}}},
        {"new mode",
         [] {
             EXPECT_EQ(0, orvane_chmod("/f", 0600));
             setComment("/f", "new comment");
         },
         {{"f", {f.data, "new comment"}}, {"g", g}, {"d/", d}}},
        {"new name",
         [] {
             EXPECT_EQ(0, orvane_rename("/f", "/h"));
             setComment("/h", "new comment");
             writeAll("/h", "new contents");
         },
         {{"h", {"new contents", "new comment"}}, {"g", g}, {"d/", d}}},
        {"old name taken by a renamed entry",
         [] {
             EXPECT_EQ(0, orvane_rename("/f", "/h"));
             // After this, the name "f" holds g's data, and "g" must be gone from the saved
             // archive.
             EXPECT_EQ(0, orvane_rename("/g", "/f"));
             setComment("/h", "comment of h");
             setComment("/f", "comment of f, formerly g");
         },
         {{"h", {f.data, "comment of h"}}, {"f", {g.data, "comment of f, formerly g"}}, {"d/", d}}},
        {"old name taken by a new directory",
         [] {
             EXPECT_EQ(0, orvane_rename("/d", "/e"));
             // The new "d" gets no comment, so it is expected with an empty comment, while the
             // comment of the old "d/" moves to "e/".
             EXPECT_EQ(0, orvane_mkdir("/d", 0755));
             setComment("/e", "comment of e");
         },
         {{"f", f}, {"g", g}, {"e/", {"", "comment of e"}}, {"d/", {"", ""}}}},
    };
    // Each case builds its own archive in a fresh temporary directory, so no case sees another's
    // changes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string path = tmp.file("a.zip");
        ArchiveBuilder b;
        b.file("f", f.data).unixMode(0100644).comment(f.comment);
        b.file("g", g.data).unixMode(0100644).comment(g.comment);
        b.dir("d/").unixMode(040755).comment(d.comment);
        b.write(path);

        OrvaneData *data = initOrvane("commentsAfterChanges_test", path.c_str(), false, false);
        ASSERT_NE(nullptr, data);
        {
            RequestContext context(data);
            c.change();
        }
        // Saving reports entries it cannot store on stderr, so empty output means every change was
        // written.
        testing::internal::CaptureStderr();
        orvane_destroy(data);
        EXPECT_EQ("", testing::internal::GetCapturedStderr());

        const Entries got = readArchive(path);
        // The size check catches entries left over that the loop by expected name would miss, such
        // as a "g" that survived its rename.
        EXPECT_EQ(c.want.size(), got.size());
        for (const auto &entry : c.want) {
            const auto it = got.find(entry.first);
            ASSERT_NE(got.end(), it) << entry.first;
            EXPECT_EQ(entry.second.data, it->second.data) << entry.first;
            EXPECT_EQ(entry.second.comment, it->second.comment) << entry.first;
        }
    }
}

}  // namespace
