// An archive made by Info-ZIP zip that holds names which are not UTF-8:
// "caf\x82" and "dir\x82/" (é in CP437). zip stores them without the UTF-8
// flag, so libzip reads them as CP437 and takes "café" for "caf\x82", while
// the mount shows the bytes. A new name that libzip takes for an entry's is
// refused with EEXIST and changes nothing: the host exits 0 without a word
// and the archive mounts again with its entries as they were. A rename that
// changes only the encoding of a node's own name is kept. An archive may
// even hold both "d/caf\x82" and "d/café" (this one with the UTF-8 flag),
// which libzip opens; a move of the directory that holds them is refused
// with EEXIST and leaves the archive as it was. A directory that only the
// paths below it imply, under a name that libzip takes for a stored
// entry's, cannot become an entry: a change of its own metadata and the
// move of its last file out are refused with EEXIST, and a file made in it
// is saved without a word.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveNames.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"

namespace {

// é in CP437 and in UTF-8; U+00A0 in UTF-8 and in CP437.
#define CP437_E "\x82"
#define UTF8_E "\xc3\xa9"
#define UTF8_NBSP "\xc2\xa0"
#define CP437_NBSP "\xff"

std::string errorText() { return strerror(errno); }

// Paths and modes of a listing: what a refused call must not change.
std::map<std::string, mode_t> modes(const std::string &root) {
    std::map<std::string, mode_t> out;
    for (const auto &entry : listTree(root)) {
        out[entry.first] = entry.second.st_mode;
    }
    return out;
}

void writeFile(const std::string &path, const std::string &contents) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path << ": " << errorText();
    EXPECT_EQ(contents.size(), fwrite(contents.data(), 1, contents.size(), f));
    ASSERT_EQ(0, fclose(f)) << path;
}

class EqualNamesMountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const std::string src = dir.file("src");
        ASSERT_EQ(0, mkdir(src.c_str(), 0755)) << errorText();
        ASSERT_NO_FATAL_FAILURE(writeFile(src + "/plain", "plain!"));
        ASSERT_NO_FATAL_FAILURE(writeFile(src + "/caf" CP437_E, "cp437!"));
        ASSERT_EQ(0, mkdir((src + "/dir" CP437_E).c_str(), 0755)) << errorText();
        ASSERT_NO_FATAL_FAILURE(writeFile(src + "/dir" CP437_E "/in", "in!"));
        const ProcessResult zip = runProgram("zip", {"-q", "-r", "../a.zip", "."}, src);
        if (zip.exitStatus == 127) {
            ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
        }
        ASSERT_EQ(0, zip.exitStatus) << zip.err;

        stored = entryNamesInFile(dir.file("a.zip"));
        ASSERT_EQ(
            std::set<std::string>({"plain", "caf" CP437_E, "dir" CP437_E "/", "dir" CP437_E "/in"}),
            stored);
        // Stored without the UTF-8 flag: libzip finds the entry by its
        // name read as CP437.
        int err = 0;
        zip_t *za = zip_open(dir.file("a.zip").c_str(), ZIP_RDONLY, &err);
        ASSERT_NE(nullptr, za) << err;
        const zip_int64_t cafe = zip_name_locate(za, "caf" UTF8_E, 0);
        const char *raw = cafe >= 0 ? zip_get_name(za, cafe, ZIP_FL_ENC_RAW) : nullptr;
        const std::string rawName = raw != nullptr ? raw : "<none>";
        zip_discard(za);
        ASSERT_EQ("caf" CP437_E, rawName);

        ASSERT_TRUE(mount.start("a.zip", {}));
    }

    std::set<std::string> stored;
};

TEST_F(EqualNamesMountTest, ANameLibzipTakesForAnEntrysIsRefused) {
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"mv plain café",
         [this] { return rename(mount.path("plain").c_str(), mount.path("caf" UTF8_E).c_str()); }},
        {"create café",
         [this] {
             const int fd =
                 open(mount.path("caf" UTF8_E).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd < 0 ? -1 : close(fd);
         }},
        {"mkdir diré", [this] { return mkdir(mount.path("dir" UTF8_E).c_str(), 0755); }},
    };
    const std::map<std::string, mode_t> before = modes(mount.mountPoint());
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_EQ(EEXIST, errno) << c.what << ": " << errorText();
        EXPECT_EQ(before, modes(mount.mountPoint())) << c.what;
    }
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_EQ(stored, entryNamesInFile(dir.file("a.zip")));

    ASSERT_TRUE(mount.start("a.zip", {})) << mount.hostErrors();
    EXPECT_EQ(before, modes(mount.mountPoint()));
    EXPECT_EQ("plain!", readFileBytes(mount.path("plain")));
    EXPECT_EQ("cp437!", readFileBytes(mount.path("caf" CP437_E)));
    EXPECT_TRUE(mount.unmount());
}

TEST_F(EqualNamesMountTest, ANewEncodingOfANodesOwnNameIsKept) {
    ASSERT_EQ(0, rename(mount.path("caf" CP437_E).c_str(), mount.path("caf" UTF8_E).c_str()))
        << errorText();
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_EQ(
        std::set<std::string>({"plain", "caf" UTF8_E, "dir" CP437_E "/", "dir" CP437_E "/in"}),
        entryNamesInFile(dir.file("a.zip")));

    ASSERT_TRUE(mount.start("a.zip", {})) << mount.hostErrors();
    const std::map<std::string, mode_t> after = modes(mount.mountPoint());
    EXPECT_EQ(1u, after.count("caf" UTF8_E));
    EXPECT_EQ(0u, after.count("caf" CP437_E));
    EXPECT_EQ("cp437!", readFileBytes(mount.path("caf" UTF8_E)));
    EXPECT_TRUE(mount.unmount());
}

// Written byte by byte: libzip itself refuses the second name.
class TwinEntriesMountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const uint32_t file = 0100644u << 16;
        writeFileBytes(dir.file("a.zip"), rawArchive({
                                              {"d/", "", 0, 040755u << 16},
                                              {"d/caf" CP437_E, "cp437!", 6, file},
                                              {"d/caf" UTF8_E, "utf-8!", 6, file, UTF8_NAME_FLAG},
                                              {"other", "other!", 6, file},
                                          }));
        original = readFileBytes(dir.file("a.zip"));
        ASSERT_TRUE(mount.start("a.zip", {})) << mount.hostErrors();
    }

    std::string original;
};

TEST_F(TwinEntriesMountTest, AMoveOfEntriesThatLibzipTakesForOneIsRefused) {
    const std::map<std::string, mode_t> before = modes(mount.mountPoint());
    ASSERT_EQ(1u, before.count("d/caf" CP437_E));
    ASSERT_EQ(1u, before.count("d/caf" UTF8_E));
    errno = 0;
    EXPECT_EQ(-1, rename(mount.path("d").c_str(), mount.path("e").c_str()));
    EXPECT_EQ(EEXIST, errno) << errorText();
    EXPECT_EQ(before, modes(mount.mountPoint()));
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_EQ(original, readFileBytes(dir.file("a.zip")));

    ASSERT_TRUE(mount.start("a.zip", {})) << mount.hostErrors();
    EXPECT_EQ(before, modes(mount.mountPoint()));
    EXPECT_EQ("cp437!", readFileBytes(mount.path("d/caf" CP437_E)));
    EXPECT_EQ("utf-8!", readFileBytes(mount.path("d/caf" UTF8_E)));
    EXPECT_TRUE(mount.unmount());
}

// Written byte by byte, as another archiver stores the names: "\x82/"
// without the UTF-8 flag, which libzip reads as CP437 "é/", beside
// "\xc3\xa9/f" with the flag, whose directory has no entry; and the other
// way round, "\xc2\xa0/" beside "\xff/f" without the flag, which libzip
// reads as "\xc2\xa0/f".
class ImpliedDirMountTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        const uint32_t file = 0100644u << 16;
        const uint32_t directory = 040755u << 16;
        writeFileBytes(dir.file("a1.zip"), rawArchive({
                                               {CP437_E "/", "", 0, directory},
                                               {UTF8_E "/f", "utf-8!", 6, file, UTF8_NAME_FLAG},
                                               {UTF8_NBSP "/", "", 0, directory, UTF8_NAME_FLAG},
                                               {CP437_NBSP "/f", "cp437!", 6, file},
                                           }));
        ASSERT_TRUE(mount.start("a1.zip", {})) << mount.hostErrors();
    }
};

TEST_F(ImpliedDirMountTest, ADirectoryThatLibzipWouldNotAddKeepsWhatItsChildrenDo) {
    for (const char *implied : {UTF8_E, CP437_NBSP}) {
        errno = 0;
        EXPECT_EQ(-1, chmod(mount.path(implied).c_str(), 0700)) << implied;
        EXPECT_EQ(EEXIST, errno) << implied << ": " << errorText();
        struct stat st;
        ASSERT_EQ(0, stat(mount.path(implied).c_str(), &st)) << implied << ": " << errorText();
        EXPECT_EQ(static_cast<mode_t>(040755), st.st_mode) << implied;
    }
    ASSERT_NO_FATAL_FAILURE(writeFile(mount.path(UTF8_E "/new"), "new!"));
    // Its last file: nothing would imply the directory at the next mount.
    errno = 0;
    EXPECT_EQ(-1, rename(mount.path(CP437_NBSP "/f").c_str(), mount.path("f").c_str()));
    EXPECT_EQ(EEXIST, errno) << errorText();
    const std::map<std::string, mode_t> shown = modes(mount.mountPoint());

    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());
    EXPECT_EQ(std::set<std::string>(
                  {CP437_E "/", UTF8_E "/f", UTF8_E "/new", UTF8_NBSP "/", CP437_NBSP "/f"}),
              entryNamesInFile(dir.file("a1.zip")));

    ASSERT_TRUE(mount.start("a1.zip", {})) << mount.hostErrors();
    EXPECT_EQ(shown, modes(mount.mountPoint()));
    EXPECT_EQ("new!", readFileBytes(mount.path(UTF8_E "/new")));
    EXPECT_EQ("utf-8!", readFileBytes(mount.path(UTF8_E "/f")));
    EXPECT_EQ("cp437!", readFileBytes(mount.path(CP437_NBSP "/f")));
    EXPECT_TRUE(mount.unmount());
}

}  // namespace
