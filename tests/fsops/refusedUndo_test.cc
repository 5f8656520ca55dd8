// A refused change that libzip will not undo in full: a name that an entry
// of a refused move cannot take back, a new directory's entry that libzip
// will not delete when its node cannot be made, names that the save of a
// comment cannot give back. No archive makes libzip refuse these once moves
// of entries that it takes for one name are refused, so it is made to
// refuse them here, as when its memory runs out. Written, the archive would
// hold an entry under a name aside, or one that the mount never showed; the
// mount leaves the archive file as it was instead, and its end says so in a
// line that names the entry and answers false.
#include "fsops/orvane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/fsops/libzipRefusals.h"
#include "tests/fsops/mountEnd.h"
#include "tests/fsops/requestContext.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/archiveNames.h"
#include "tests/support/tempDir.h"
#include "tests/tree/failingAlloc.h"
#include "tests/tree/treeMount.h"
#include "tree/orvaneData.h"

namespace {

typedef std::vector<std::string> Names;

const char PROGRAM[] = "refusedUndo_test";

// Names longer than a string keeps in place, so that the names aside and
// back are allocated.
#define LONG_A "a-name-longer-than-fits"
#define LONG_B "b-name-longer-than-fits"
#define LONG_C "c-name-longer-than-fits"

class RefusedUndoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(mount()); }
    void TearDown() override {
        stopRefusing();
        unmount();
    }

    // A fresh archive, mounted.
    void mount() {
        ArchiveBuilder b;
        b.dir("d/").unixMode(040755);
        b.file("d/x", "x!").unixMode(0100644);
        b.file("d/y", "y!").unixMode(0100644);
        b.file(LONG_A, "a!").unixMode(0100644);
        b.file(LONG_C, "c!").unixMode(0100644);
        b.write(archivePath());
        original = readFileBytes(archivePath());
        data = initOrvane(PROGRAM, archivePath().c_str(), false, false);
        ASSERT_NE(nullptr, data);
        context.reset(new RequestContext(data));
    }
    // Renames one entry, gives its stored name to another and sets a
    // comment on the first, which the save stores while the entry has its
    // stored name for a moment (see FileNode::saveComment), the other
    // stepping aside meanwhile.
    void commentOnARenamedEntry() {
        ASSERT_EQ(0, orvane_rename("/" LONG_A, "/" LONG_B));
        ASSERT_EQ(0, orvane_rename("/" LONG_C, "/" LONG_A));
        const std::string comment = "note";
        ASSERT_EQ(0,
                  orvane_setxattr("/" LONG_B, "user.comment", comment.data(), comment.size(), 0));
    }
    // Ends the mount as a host does; returns finishOrvane's answer and what
    // it printed.
    bool unmount(std::string *printed = nullptr) {
        context.reset();
        return finishCapturing(data, printed);
    }
    // The line that the end of the mount prints for an entry gone astray.
    std::string astrayLine(const std::string &entry, const std::string &what) const {
        return std::string(PROGRAM) + ": cannot save ZIP archive " + archivePath() + ": entry " +
               entry + " " + what +
               "; the archive is left as it was, without any change of this mount\n";
    }
    std::string archivePath() const { return tmp.file("a.zip"); }

    TempDir tmp;
    std::string original;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;
};

TEST_F(RefusedUndoTest, AMoveWhoseUndoIsRefusedLeavesTheArchiveAsItWas) {
    // Lost with the rest.
    ASSERT_EQ(0, orvane_unlink("/" LONG_C));
    const Names before = indexPaths(*data);
    // d/x, d/y and d/ step aside, d/x takes its new name, d/y is refused
    // its own; d/x, aside again, is refused its old name.
    refuseRenamesTo(data->archive, "e/y");
    refuseRenamesTo(data->archive, "d/x");
    EXPECT_EQ(-ENOMEM, orvane_rename("/d", "/e"));
    EXPECT_EQ(2, refusedCalls());
    stopRefusing();
    EXPECT_EQ(before, indexPaths(*data));

    std::string printed;
    EXPECT_FALSE(unmount(&printed));
    EXPECT_EQ(astrayLine("d/x", "could not take back its name after a refused move"), printed);
    EXPECT_EQ(original, readFileBytes(archivePath()));
}

TEST_F(RefusedUndoTest, AMkdirWhoseEntryLibzipWillNotDeleteLeavesTheArchiveAsItWas) {
    const Names before = indexPaths(*data);
    refuseDeletes(data->archive);
    // Memory runs out at each allocation of mkdir in turn, until one
    // comes after libzip added the entry.
    for (long passing = 0; passing < 100 && refusedCalls() == 0; ++passing) {
        failAllocationAfter(passing);
        const int result = orvane_mkdir("/d/new", 0755);
        ASSERT_TRUE(stopFailingAllocations()) << passing;
        ASSERT_EQ(-ENOMEM, result) << passing;
    }
    EXPECT_EQ(1, refusedCalls());
    stopRefusing();
    EXPECT_EQ(before, indexPaths(*data));

    std::string printed;
    EXPECT_FALSE(unmount(&printed));
    EXPECT_EQ(
        astrayLine("d/new/", "of a directory that could not be made could not be removed again"),
        printed);
    EXPECT_EQ(original, readFileBytes(archivePath()));
}

// Both entries of the comment's save must take back their names after it.
TEST_F(RefusedUndoTest, ACommentWhoseEntriesCannotTakeBackTheirNamesLeavesTheArchiveAsItWas) {
    ASSERT_NO_FATAL_FAILURE(commentOnARenamedEntry());
    refuseRenamesTo(data->archive, LONG_B);

    std::string printed;
    EXPECT_FALSE(unmount(&printed));
    // The comment's line, with libzip's reason, comes first.
    const std::string astray =
        astrayLine(LONG_B, "could not take back its name after its comment was stored");
    ASSERT_LE(astray.size(), printed.size());
    EXPECT_EQ(astray, printed.substr(printed.size() - astray.size())) << printed;
    EXPECT_EQ(0u, printed.find(std::string(PROGRAM) + ": cannot save " LONG_B " in ZIP archive "))
        << printed;
    EXPECT_EQ(2, std::count(printed.begin(), printed.end(), '\n')) << printed;
    EXPECT_EQ(original, readFileBytes(archivePath()));
}

// Memory runs out at each allocation of that save in turn: the archive is
// written with the names that the mount showed, or not at all, and never
// with a name aside.
TEST_F(RefusedUndoTest, ACommentSaveOutOfMemoryNeverStoresANameAside) {
    const std::set<std::string> shown = {"d/", "d/x", "d/y", LONG_A, LONG_B};
    long k = 0;
    for (; k < 1000; ++k) {
        if (data == nullptr) {
            ASSERT_NO_FATAL_FAILURE(mount());
        }
        const std::set<std::string> before = entryNamesInFile(archivePath());
        ASSERT_NO_FATAL_FAILURE(commentOnARenamedEntry());
        context.reset();
        ::testing::internal::CaptureStderr();
        failAllocationAfter(k);
        const bool saved = finishOrvane(data);
        const bool failed = stopFailingAllocations();
        const std::string err = ::testing::internal::GetCapturedStderr();
        data = nullptr;

        // An allocation that fails where libzip has another way (keeping
        // the front of the old file, then writing it all) costs nothing.
        if (!failed) {
            EXPECT_TRUE(saved) << k << ": " << err;
        }
        const std::set<std::string> names = entryNamesInFile(archivePath());
        EXPECT_TRUE(names == shown || names == before) << k << ": " << err;
        if (!failed) {
            EXPECT_EQ(shown, names);
            break;
        }
    }
    EXPECT_LT(k, 1000);
}

}  // namespace
