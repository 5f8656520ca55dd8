// Times set on a read-write mount come back from the archive as the mount
// showed them. An entry keeps its times either in the 32-bit fields (an
// archive made by zip, which records no creation time, mounted without -t)
// or in an NTFS field (written with -t, or for an entry that has one): a
// time is clamped to the range of the entry's field and cut to its
// precision as soon as it is set, so that stat shows the same in the mount
// and after a remount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/e2e/mountFixture.h"
#include "tests/support/archiveBuilder.h"
#include "tests/support/timespecs.h"

namespace {

const zip_uint16_t NTFS = 0x000a;

struct timespec ts(time_t sec, long nsec) {
    struct timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

std::string show(const struct timespec &t) {
    return std::to_string(t.tv_sec) + "s+" + std::to_string(t.tv_nsec) + "ns";
}

// What a row does to its file: utimensat with the row's time as access and
// modification time, or with the access time omitted; utimensat with both
// times now; a write; or a new file made in the mount.
enum class Action { SET, OMIT_ACCESS, NOW, WRITE, CREATE };

struct Row {
    const char *what;
    Action action;
    struct timespec given;
    // The given time as each kind of field keeps it.
    struct timespec inUnixFields, inNtfsField;
};

const Row ROWS[] = {
    {"before 1970", Action::SET, ts(-5, 0), ts(0, 0), ts(-5, 0)},
    {"past 32 bits", Action::SET, ts(4294967301LL, 0), ts(4294967295LL, 0), ts(4294967301LL, 0)},
    {"before 1601", Action::SET, ts(-20000000000LL, 0), ts(0, 0), ts(-11644473600LL, 0)},
    {"nanoseconds", Action::SET, ts(1234567890, 123456789), ts(1234567890, 0),
     ts(1234567890, 123456700)},
    // -5.49999995 s.
    {"before 1970 with nanoseconds", Action::SET, ts(-6, 500000050), ts(0, 0), ts(-6, 500000000)},
    {"first of 32 bits", Action::SET, ts(0, 0), ts(0, 0), ts(0, 0)},
    {"last of 32 bits", Action::SET, ts(4294967295LL, 999999999), ts(4294967295LL, 0),
     ts(4294967295LL, 999999900)},
    {"first of NTFS", Action::SET, ts(-11644473600LL, 0), ts(0, 0), ts(-11644473600LL, 0)},
    {"just before NTFS", Action::SET, ts(-11644473601LL, 999999999), ts(0, 0),
     ts(-11644473600LL, 0)},
    {"last of NTFS", Action::SET, ts(1833029933770LL, 955161599), ts(4294967295LL, 0),
     ts(1833029933770LL, 955161500)},
    {"past NTFS", Action::SET, ts(1833029933771LL, 0), ts(4294967295LL, 0),
     ts(1833029933770LL, 955161500)},
    {"access omitted", Action::OMIT_ACCESS, ts(-5, 0), ts(0, 0), ts(-5, 0)},
    {"now", Action::NOW, {}, {}, {}},
    {"written", Action::WRITE, {}, {}, {}},
    {"made in the mount", Action::CREATE, {}, {}, {}},
};

std::string fileOf(size_t row) { return "t" + std::to_string(row); }

struct Kind {
    const char *what;
    // Made by zip, else by libzip with an NTFS field on every entry.
    bool madeByZip;
    std::vector<std::string> options;
    // The entries' times are saved in an NTFS field.
    bool ntfs;
};

void PrintTo(const Kind &kind, std::ostream *out) { *out << kind.what; }

const Kind KINDS[] = {
    {"zip", true, {}, false},
    {"zip -t", true, {"-t"}, true},
    {"ntfs", false, {}, true},
};

struct Shown {
    struct timespec atime, mtime;
};

Shown shownAt(const std::string &path) {
    struct stat st;
    memset(&st, 0, sizeof(st));
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << strerror(errno);
    return {st.st_atim, st.st_mtim};
}

// The time a clock reading taken after `t` is kept as, at the least.
struct timespec cutTo(struct timespec t, long step) {
    t.tv_nsec -= t.tv_nsec % step;
    return t;
}

class TimesComeBackTest : public MountTest, public ::testing::WithParamInterface<Kind> {
protected:
    // One entry for every row whose file exists in the archive.
    void makeArchive() {
        const Kind &kind = GetParam();
        std::vector<std::string> names;
        for (size_t i = 0; i < sizeof(ROWS) / sizeof(ROWS[0]); ++i) {
            if (ROWS[i].action != Action::CREATE) {
                names.push_back(fileOf(i));
            }
        }
        if (kind.madeByZip) {
            ASSERT_EQ(0, mkdir(dir.file("src").c_str(), 0755));
            for (const std::string &name : names) {
                writeFileBytes(dir.file("src/" + name), name);
            }
            std::vector<std::string> args = {"-q", "../a.zip"};
            args.insert(args.end(), names.begin(), names.end());
            const ProcessResult zip = runProgram("zip", args, dir.file("src"));
            if (zip.exitStatus == 127) {
                ORVANE_REQUIREMENT_MISSING("Info-ZIP zip is not installed");
            }
            ASSERT_EQ(0, zip.exitStatus) << zip.err;
        } else {
            const std::string filetime = le64(116444736000000000ULL + 15000000001234567ULL);
            const std::string field = le32(0) + le16(1) + le16(24) + filetime + filetime + filetime;
            ArchiveBuilder b;
            for (const std::string &name : names) {
                b.file(name, name)
                    .unixMode(0100644)
                    .extra(NTFS, field, ZIP_FL_CENTRAL)
                    .extra(NTFS, field, ZIP_FL_LOCAL);
            }
            b.write(dir.file("a.zip"));
        }
        // The archive is of the kind the test means.
        int err = 0;
        zip_t *za = zip_open(dir.file("a.zip").c_str(), ZIP_RDONLY, &err);
        ASSERT_NE(nullptr, za) << "libzip error " << err;
        for (const std::string &name : names) {
            const zip_int64_t i = zip_name_locate(za, name.c_str(), 0);
            EXPECT_LE(0, i) << name;
            for (zip_flags_t location : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
                EXPECT_EQ(kind.madeByZip ? 0 : 1,
                          zip_file_extra_fields_count_by_id(za, static_cast<zip_uint64_t>(i), NTFS,
                                                            location))
                    << name;
            }
        }
        zip_discard(za);
    }
};

TEST_P(TimesComeBackTest, StatShowsInTheMountWhatARemountShows) {
    const Kind &kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(makeArchive());
    if (IsSkipped()) {
        return;
    }
    const size_t rows = sizeof(ROWS) / sizeof(ROWS[0]);
    std::vector<Shown> shown(rows);

    ASSERT_TRUE(mount.start("a.zip", kind.options));
    for (size_t i = 0; i < rows; ++i) {
        const Row &row = ROWS[i];
        SCOPED_TRACE(std::string(kind.what) + ", " + row.what);
        const std::string path = mount.path(fileOf(i));
        const bool ntfs = kind.ntfs || row.action == Action::CREATE;
        const long step = ntfs ? 100 : 1000000000;
        const struct timespec kept = ntfs ? row.inNtfsField : row.inUnixFields;
        const Shown old = row.action == Action::CREATE ? Shown() : shownAt(path);
        const struct timespec before = clockNow();
        switch (row.action) {
        case Action::SET:
        case Action::OMIT_ACCESS: {
            const struct timespec times[2] = {
                row.action == Action::SET ? row.given : ts(0, UTIME_OMIT), row.given};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << strerror(errno);
            break;
        }
        case Action::NOW: {
            const struct timespec times[2] = {ts(0, UTIME_NOW), ts(0, UTIME_NOW)};
            ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << strerror(errno);
            break;
        }
        case Action::WRITE:
        case Action::CREATE: {
            const bool create = row.action == Action::CREATE;
            const int fd = open(path.c_str(), O_WRONLY | (create ? O_CREAT | O_EXCL : 0), 0644);
            ASSERT_LE(0, fd) << strerror(errno);
            if (!create) {
                EXPECT_EQ(1, pwrite(fd, "w", 1, 0)) << strerror(errno);
            }
            ASSERT_EQ(0, close(fd));
            break;
        }
        }
        const struct timespec after = clockNow();
        shown[i] = shownAt(path);
        const Shown &s = shown[i];
        switch (row.action) {
        case Action::SET:
            EXPECT_TRUE(sameTime(kept, s.atime)) << show(s.atime);
            EXPECT_TRUE(sameTime(kept, s.mtime)) << show(s.mtime);
            break;
        case Action::OMIT_ACCESS:
            EXPECT_TRUE(sameTime(old.atime, s.atime)) << show(s.atime);
            EXPECT_TRUE(sameTime(kept, s.mtime)) << show(s.mtime);
            break;
        case Action::NOW:
        case Action::CREATE:
            EXPECT_TRUE(notBefore(s.atime, cutTo(before, step)) && notBefore(after, s.atime))
                << show(s.atime);
            EXPECT_EQ(0, s.atime.tv_nsec % step) << show(s.atime);
            // Made in the mount, or now: one clock reading for both.
            EXPECT_TRUE(sameTime(s.atime, s.mtime)) << show(s.mtime);
            break;
        case Action::WRITE:
            EXPECT_TRUE(sameTime(old.atime, s.atime)) << show(s.atime);
            EXPECT_TRUE(notBefore(s.mtime, cutTo(before, step)) && notBefore(after, s.mtime))
                << show(s.mtime);
            EXPECT_EQ(0, s.mtime.tv_nsec % step) << show(s.mtime);
            break;
        }
    }
    ASSERT_TRUE(mount.unmount());
    EXPECT_EQ("", mount.hostErrors());

    ASSERT_TRUE(mount.start("a.zip", {"-r"}));
    for (size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(std::string(kind.what) + ", " + ROWS[i].what);
        const Shown back = shownAt(mount.path(fileOf(i)));
        EXPECT_TRUE(sameTime(shown[i].atime, back.atime))
            << "access time " << show(shown[i].atime) << " came back as " << show(back.atime);
        EXPECT_TRUE(sameTime(shown[i].mtime, back.mtime))
            << "modification time " << show(shown[i].mtime) << " came back as " << show(back.mtime);
    }
    EXPECT_TRUE(mount.unmount());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimesComeBackTest, ::testing::ValuesIn(KINDS),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             return std::string(info.param.madeByZip ? "Zip" : "NtfsField") +
                                    (info.param.options.empty() ? "" : "WithT");
                         });

}  // namespace
