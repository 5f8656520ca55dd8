// The end of a mount and what it tells: finishOrvane's answer for a save
// that worked and for each way in which changes are lost (a node libzip
// refuses, a close that cannot write, a file that turned up at the path of
// a new archive, an archive comment on an archive left without entries),
// and the read-write mounts that initOrvane refuses before anything could
// be lost: a second one of a held archive, also of a new one, one whose
// directory is missing.
#include "fsops/orvane.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fsops/mountEnd.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/archiveFileTestAccess.h"
#include "tree/orvaneData.h"

namespace {

const char PROGRAM[] = "finishOrvane_test";

// An entry of the archive at path, or "<missing>".
std::string entry(const std::string &path, const char *name) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        return "<no archive>";
    }
    std::string out = "<missing>";
    zip_stat_t st;
    if (zip_stat(za, name, 0, &st) == 0) {
        zip_file_t *f = zip_fopen(za, name, 0);
        out.assign(st.size, '\0');
        if (f == nullptr || zip_fread(f, &out[0], st.size) != static_cast<zip_int64_t>(st.size)) {
            out = "<unreadable>";
        }
        if (f != nullptr) {
            zip_fclose(f);
        }
    }
    zip_discard(za);
    return out;
}

// One mount made, changed and ended, with what it printed.
struct Ended {
    bool result = false;
    std::string err;
};

Ended finish(OrvaneData *data) {
    Ended e;
    e.result = finishCapturing(data, &e.err);
    return e;
}

OrvaneData *mountQuietly(const std::string &path, bool readOnly, std::string &err) {
    ::testing::internal::CaptureStderr();
    OrvaneData *data = initOrvane(PROGRAM, path.c_str(), readOnly, false);
    err = ::testing::internal::GetCapturedStderr();
    return data;
}

TEST(FinishOrvane, TellsWhetherEveryChangeReachedTheArchive) {
    struct Case {
        const char *label;
        bool existing;  // the archive exists before the mount
        // Between the changes and the end; gets the mount and the test's
        // directory.
        std::function<void(OrvaneData *, const TempDir &)> fault;
        bool result;
        // How the one line starts, after the program's name; '@' stands for
        // the archive's path. "" for no line.
        std::string line;
        std::string f;  // entry f afterwards, of the archive at `where`
        const char *where;
    };
    const auto none = [](OrvaneData *, const TempDir &) {};
    const Case cases[] = {
        {"saved", true, none, true, "", "changed", "d/a.zip"},
        {"new archive saved", false, none, true, "", "changed", "d/a.zip"},
        // libzip refuses to add a node whose name an entry the tree does not
        // know has taken since the node was made; the other changes are
        // saved.
        {"refused node", true,
         [](OrvaneData *data, const TempDir &) {
             writeThrough("/clash", "ours");
             zip_source_t *src = zip_source_buffer(data->archive, "theirs", 6, 0);
             ASSERT_GE(zip_file_add(data->archive, "clash", src, 0), 0);
         },
         false, ": cannot save clash in ZIP archive @: ", "changed", "d/a.zip"},
        // The archive is saved in the directory that the mount opened,
        // wherever it has gone, never at whatever its path names now.
        {"directory moved", true,
         [](OrvaneData *, const TempDir &tmp) {
             ASSERT_EQ(0, rename(tmp.file("d").c_str(), tmp.file("moved").c_str()));
             ASSERT_EQ(0, mkdir(tmp.file("d").c_str(), 0755));
         },
         true, "", "changed", "moved/a.zip"},
        {"new archive's directory moved", false,
         [](OrvaneData *, const TempDir &tmp) {
             ASSERT_EQ(0, rename(tmp.file("d").c_str(), tmp.file("moved").c_str()));
             ASSERT_EQ(0, mkdir(tmp.file("d").c_str(), 0755));
         },
         true, "", "changed", "moved/a.zip"},
        // A directory that is gone takes no new file: a failed close.
        {"directory removed", true,
         [](OrvaneData *, const TempDir &tmp) {
             ASSERT_EQ(0, unlink(tmp.file("d/a.zip").c_str()));
             ASSERT_EQ(0, rmdir(tmp.file("d").c_str()));
         },
         false,
         ": cannot save ZIP archive @: Failure to create temporary file: No such file or "
         "directory\n",
         "<no archive>", "d/a.zip"},
        // Someone else made an archive where ours was to be made: theirs
        // stays.
        {"file made at the path", false,
         [](OrvaneData *, const TempDir &tmp) {
             ArchiveBuilder().file("f", "theirs").write(tmp.file("d/a.zip"));
         },
         false, ": cannot save ZIP archive @: a file was made at its path while it was mounted\n",
         "theirs", "d/a.zip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        ASSERT_EQ(0, mkdir(tmp.file("d").c_str(), 0755));
        const std::string path = tmp.file("d/a.zip");
        if (c.existing) {
            ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
        }
        OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
        ASSERT_NE(nullptr, data);
        {
            const RequestContext context(data);
            writeThrough("/f", "changed");
            c.fault(data, tmp);
        }
        const Ended e = finish(data);
        EXPECT_EQ(c.result, e.result);
        EXPECT_EQ(c.f, entry(tmp.file(c.where), "f"));
        if (std::string(c.where) != "d/a.zip") {
            // Nothing was made where the path leads now.
            struct stat st;
            EXPECT_NE(0, lstat(path.c_str(), &st)) << "a file at the path as it reads now";
        }
        if (c.line.empty()) {
            EXPECT_EQ("", e.err);
        } else {
            std::string start = PROGRAM + c.line;
            start.replace(start.find('@'), 1, path);
            EXPECT_EQ(1u, std::count(e.err.begin(), e.err.end(), '\n')) << e.err;
            EXPECT_EQ(0u, e.err.find(start)) << e.err;
        }
    }
}

// A new archive that got no entry leaves libzip nothing to write, so a
// file made at its path meanwhile is no conflict, and stays.
TEST(FinishOrvane, AFileMadeAtTheEmptyNewArchivesPathIsNoLoss) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
    ASSERT_NE(nullptr, data);
    ArchiveBuilder().file("f", "theirs").write(path);
    const std::string theirs = readFileBytes(path);
    const Ended e = finish(data);
    EXPECT_TRUE(e.result);
    EXPECT_EQ("", e.err);
    EXPECT_TRUE(theirs == readFileBytes(path));
}

// orvane_destroy, which FUSE calls, ends the mount in the same way.
TEST(FinishOrvane, DestroySavesAsWell) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
    OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
    ASSERT_NE(nullptr, data);
    {
        const RequestContext context(data);
        writeThrough("/f", "changed");
    }
    EXPECT_NO_THROW(orvane_destroy(data));
    EXPECT_EQ("changed", entry(path, "f"));
}

TEST(InitOrvane, ASecondReadWriteMountOfAHeldArchiveIsRefused) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
    ASSERT_EQ(0, symlink("a.zip", tmp.file("link.zip").c_str()));
    OrvaneData *first = initOrvane(PROGRAM, path.c_str(), false, false);
    ASSERT_NE(nullptr, first);

    for (const std::string &given : {path, tmp.file("link.zip")}) {
        std::string err;
        OrvaneData *second = mountQuietly(given, false, err);
        EXPECT_EQ(nullptr, second) << given;
        if (second != nullptr) {
            finishOrvane(second);
        }
        EXPECT_EQ(std::string(PROGRAM) + ": cannot open ZIP archive " + given +
                      ": locked by another process\n",
                  err);
    }
    // Reading takes no lock and is not refused.
    std::string err;
    OrvaneData *reader = mountQuietly(path, true, err);
    EXPECT_NE(nullptr, reader) << err;
    if (reader != nullptr) {
        EXPECT_TRUE(finishOrvane(reader));
    }

    // The lock goes with the mount.
    EXPECT_TRUE(finishOrvane(first));
    OrvaneData *again = mountQuietly(path, false, err);
    EXPECT_NE(nullptr, again) << err;
    if (again != nullptr) {
        EXPECT_TRUE(finishOrvane(again));
    }
}

// A path that holds no archive yet gets an empty file that the first
// read-write mount locks, so a second one is refused as for an existing
// archive instead of writing over what the first saved.
TEST(InitOrvane, ASecondReadWriteMountOfANewArchiveIsRefused) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    OrvaneData *first = initOrvane(PROGRAM, path.c_str(), false, false);
    ASSERT_NE(nullptr, first);
    std::string err;
    OrvaneData *second = mountQuietly(path, false, err);
    EXPECT_EQ(nullptr, second);
    if (second != nullptr) {
        finishOrvane(second);
    }
    EXPECT_EQ(std::string(PROGRAM) + ": cannot open ZIP archive " + path +
                  ": locked by another process\n",
              err);
    {
        const RequestContext context(first);
        writeThrough("/f", "first");
    }
    const Ended e = finish(first);
    EXPECT_TRUE(e.result);
    EXPECT_EQ("", e.err);
    EXPECT_EQ("first", entry(path, "f"));
}

// libzip removes an archive that it closes without entries, so an archive
// comment set in such a mount cannot be kept: one line says so, and the
// mount counts as not saved. A comment removed again is no loss.
TEST(FinishOrvane, AnArchiveCommentLeftWithoutEntriesIsReportedLost) {
    const auto setComment = [](const char *text) {
        EXPECT_EQ(0, orvane_setxattr("/", "user.comment", text, strlen(text), 0));
    };
    struct Case {
        const char *label;
        bool existing;  // an archive with the entry f before the mount
        std::function<void()> change;
        bool lost;
    };
    const Case cases[] = {
        {"new archive", false, [&] { setComment("kept?"); }, true},
        {"every entry removed", true,
         [&] {
             EXPECT_EQ(0, orvane_unlink("/f"));
             setComment("kept?");
         },
         true},
        {"comment set and removed again", false,
         [&] {
             setComment("kept?");
             EXPECT_EQ(0, orvane_removexattr("/", "user.comment"));
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string path = tmp.file("a.zip");
        if (c.existing) {
            ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
        }
        OrvaneData *data = initOrvane(PROGRAM, path.c_str(), false, false);
        ASSERT_NE(nullptr, data);
        {
            const RequestContext context(data);
            c.change();
        }
        const Ended e = finish(data);
        EXPECT_EQ(!c.lost, e.result);
        if (c.lost) {
            EXPECT_EQ(std::string(PROGRAM) + ": cannot save ZIP archive " + path +
                          ": an archive without entries is not kept, and its comment went "
                          "with it\n",
                      e.err);
        } else {
            EXPECT_EQ("", e.err);
        }
        // No archive is left, nor the file made for a new one.
        struct stat st;
        EXPECT_NE(0, lstat(path.c_str(), &st));
    }
}

// Swaps the archive's name with "swap" beside it, a link to another
// archive: what another user can do between the mount's lock and libzip's
// first read.
void swapInTheLink(const std::string &path) {
    const std::string swap = path.substr(0, path.rfind('/') + 1) + "swap";
    ASSERT_EQ(0, renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE))
        << strerror(errno);
}

// The mount reads the very file that it locked, whatever the name led to
// meanwhile; the other archive is neither read nor written, and the save
// puts nothing over the link that took the name: the mount's archive is
// kept beside it, and the line says where.
TEST(InitOrvane, TheMountReadsTheFileThatItLockedAndReplacesNothingElse) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    ArchiveBuilder().file("f", "old").unixMode(0100644).write(path);
    const std::string other = tmp.file("other.zip");
    ArchiveBuilder().file("secret", "theirs").unixMode(0100600).write(other);
    const std::string otherBytes = readFileBytes(other);
    ASSERT_EQ(0, symlink(other.c_str(), tmp.file("swap").c_str()));

    OrvaneData *data = nullptr;
    {
        const AfterLock hook(swapInTheLink);
        data = initOrvane(PROGRAM, path.c_str(), false, false);
    }
    ASSERT_NE(nullptr, data);
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    if (!S_ISLNK(st.st_mode)) {
        finishOrvane(data);
        GTEST_SKIP() << "the file system cannot exchange two names";
    }
    EXPECT_NE(nullptr, data->find("f"));
    EXPECT_EQ(nullptr, data->find("secret"));
    {
        const RequestContext context(data);
        writeThrough("/f", "changed");
    }
    const Ended e = finish(data);
    EXPECT_FALSE(e.result);
    EXPECT_TRUE(otherBytes == readFileBytes(other)) << "the other archive changed";
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    // The locked file, under the name the link took from it, and the
    // mount's archive under a fresh name.
    const std::set<std::string> names = namesIn(tmp.path());
    ASSERT_EQ(4u, names.size());
    std::string kept;
    for (const std::string &name : names) {
        if (name.compare(0, 6, "a.zip.") == 0) {
            kept = tmp.file(name);
        }
    }
    ASSERT_NE("", kept);
    EXPECT_EQ("changed", entry(kept, "f"));
    EXPECT_EQ("old", entry(tmp.file("swap"), "f"));
    EXPECT_EQ(std::string(PROGRAM) + ": cannot save ZIP archive " + path +
                  ": another file has taken its name; the archive of this mount is kept as " +
                  kept + "\n",
              e.err);
}

TEST(InitOrvane, AReadWriteMountWhoseDirectoryIsMissingIsRefused) {
    TempDir tmp;
    writeFileBytes(tmp.file("file"), "");
    struct Case {
        std::string given;
        int error;
    };
    const Case cases[] = {
        {tmp.file("missing/a.zip"), ENOENT},
        {tmp.file("file/a.zip"), ENOTDIR},
    };
    for (const Case &c : cases) {
        std::string err;
        OrvaneData *data = mountQuietly(c.given, false, err);
        EXPECT_EQ(nullptr, data) << c.given;
        if (data != nullptr) {
            finishOrvane(data);
        }
        EXPECT_EQ(std::string(PROGRAM) + ": cannot open ZIP archive " + c.given + ": " +
                      strerror(c.error) + "\n",
                  err);
    }
    struct stat st;
    EXPECT_NE(0, lstat(tmp.file("missing").c_str(), &st));
}

}  // namespace
