// libzip's source over a held archive file: reads of every size and place
// give the file's bytes whatever the buffer held before; writes and seeks
// back (as libzip completes a header after its data) give exactly the bytes
// written; an archive read and written through it is the archive libzip
// reads and writes by name; an empty file is an empty archive only where
// the archive may be written.
#include "tree/archiveSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/rawArchive.h"
#include "tests/support/tempDir.h"
#include "tree/archiveFile.h"

namespace {

// Bytes that differ from place to place, so that a piece read from the
// wrong offset shows.
std::string patterned(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 12345;
    for (char &c : out) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// The archive's entries and their contents.
std::vector<std::pair<std::string, std::string>> entriesOf(zip_t *za) {
    std::vector<std::pair<std::string, std::string>> out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            ADD_FAILURE() << "stat of entry " << i;
            continue;
        }
        std::string data(st.size, '\0');
        zip_file_t *f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        EXPECT_NE(nullptr, f) << st.name;
        if (f != nullptr) {
            EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, &data[0], st.size));
            zip_fclose(f);
        }
        out.emplace_back(st.name, data);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> entriesByName(const std::string &path) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (za == nullptr) {
        ADD_FAILURE() << path << ": libzip error " << err;
        return {};
    }
    auto out = entriesOf(za);
    zip_discard(za);
    return out;
}

// The local extra fields of every entry, as libzip reads them from the
// local headers.
std::vector<std::string> localExtraFields(zip_t *za) {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        std::string fields;
        const zip_int16_t count = zip_file_extra_fields_count(za, index, ZIP_FL_LOCAL);
        EXPECT_GE(count, 0) << "entry " << i;
        for (zip_int16_t k = 0; k < count; ++k) {
            zip_uint16_t id = 0;
            zip_uint16_t length = 0;
            const zip_uint8_t *data = zip_file_extra_field_get(
                za, index, static_cast<zip_uint16_t>(k), &id, &length, ZIP_FL_LOCAL);
            fields += std::to_string(id) + ":";
            if (data != nullptr) {
                fields.append(reinterpret_cast<const char *>(data), length);
            }
        }
        out.push_back(fields);
    }
    return out;
}

std::vector<std::string> localExtraFields(const std::string &path) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (za == nullptr) {
        ADD_FAILURE() << path << ": libzip error " << err;
        return {};
    }
    auto out = localExtraFields(za);
    zip_discard(za);
    return out;
}

// An archive opened through the source over file; null with the error's
// libzip code in zipError.
zip_t *openThrough(ArchiveFile &file, bool writable, int &zipError) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = ArchiveSource::create(file, writable, &error);
    zip_t *za = nullptr;
    if (source != nullptr) {
        za = zip_open_from_source(source, writable ? 0 : ZIP_RDONLY, &error);
        if (za == nullptr) {
            zip_source_free(source);
        }
    }
    zipError = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return za;
}

TEST(ArchiveSource, ReadsGiveTheFilesBytesAtEverySizeAndPlace) {
    TempDir tmp;
    const std::string path = tmp.file("data");
    const size_t KIB = 1024;
    const std::string bytes = patterned(300 * KIB + 17);
    writeFileBytes(path, bytes);
    ArchiveFile file;
    ASSERT_EQ(0, file.openForReading(path.c_str()));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = ArchiveSource::create(file, false, &error);
    ASSERT_NE(nullptr, src);
    ASSERT_EQ(0, zip_source_open(src));

    struct Step {
        zip_int64_t seekTo;  // -1: read on from where the last read ended
        size_t length;
    };
    const Step steps[] = {
        {0, 30},          {-1, 46},
        {-1, 1},          {60 * KIB, 8 * KIB},
        {200, 10},        {64 * KIB - 5, 10},
        {-1, 64 * KIB},   {-1, 64 * KIB + 3},
        {10, 128 * KIB},  {64 * KIB, 1},
        {300 * KIB, 100}, {0, 300 * KIB + 17},
        {5 * KIB, 0},     {-1, 3},
    };
    zip_int64_t at = 0;
    for (const Step &s : steps) {
        if (s.seekTo >= 0) {
            ASSERT_EQ(0, zip_source_seek(src, s.seekTo, SEEK_SET));
            at = s.seekTo;
        }
        SCOPED_TRACE("at " + std::to_string(at) + ", " + std::to_string(s.length) + " bytes");
        EXPECT_EQ(at, zip_source_tell(src));
        std::string got(s.length, '\0');
        const size_t want = std::min(s.length, bytes.size() - static_cast<size_t>(at));
        ASSERT_EQ(static_cast<zip_int64_t>(want), zip_source_read(src, &got[0], s.length));
        got.resize(want);
        EXPECT_TRUE(bytes.substr(static_cast<size_t>(at), want) == got);
        at += static_cast<zip_int64_t>(want);
    }
    // From the end, and past it.
    ASSERT_EQ(0, zip_source_seek(src, -7, SEEK_END));
    std::string tail(20, '\0');
    EXPECT_EQ(7, zip_source_read(src, &tail[0], tail.size()));
    EXPECT_EQ(bytes.substr(bytes.size() - 7), tail.substr(0, 7));
    EXPECT_EQ(-1, zip_source_seek(src, 1, SEEK_END));
    zip_source_close(src);
    zip_source_free(src);
    zip_error_fini(&error);
}

TEST(ArchiveSource, WritesAndSeeksBackGiveExactlyTheBytesWritten) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    writeFileBytes(path, "old");
    ArchiveFile file;
    ASSERT_EQ(0, file.resolve(path.c_str()));
    ASSERT_EQ(0, file.lock());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *src = ArchiveSource::create(file, true, &error);
    ASSERT_NE(nullptr, src);

    // Rolled back: nothing changes, nothing is left.
    ASSERT_EQ(0, zip_source_begin_write(src));
    ASSERT_EQ(3, zip_source_write(src, "new", 3));
    zip_source_rollback_write(src);
    EXPECT_EQ("old", readFileBytes(path));
    EXPECT_EQ(1u, namesIn(tmp.path()).size()) << "the new file was left";

    ASSERT_EQ(0, zip_source_begin_write(src));
    // What the file should hold, and where the next write should land.
    std::string model;
    size_t pos = 0;
    const auto write = [&](const std::string &data) {
        ASSERT_EQ(static_cast<zip_int64_t>(pos), zip_source_tell_write(src));
        ASSERT_EQ(static_cast<zip_int64_t>(data.size()),
                  zip_source_write(src, data.data(), data.size()));
        if (model.size() < pos + data.size()) {
            model.resize(pos + data.size(), '\0');
        }
        model.replace(pos, data.size(), data);
        pos += data.size();
    };
    const auto seek = [&](zip_int64_t offset, int whence) {
        ASSERT_EQ(0, zip_source_seek_write(src, offset, whence));
        const zip_int64_t from = whence == SEEK_SET   ? 0
                                 : whence == SEEK_CUR ? static_cast<zip_int64_t>(pos)
                                                      : static_cast<zip_int64_t>(model.size());
        pos = static_cast<size_t>(from + offset);
    };
    write("HEADER??");
    write(patterned(10000));
    seek(6, SEEK_SET);
    write("OK");
    seek(0, SEEK_END);
    write(patterned(300 * 1024));  // larger than the buffer
    seek(-(300 * 1024 + 2), SEEK_CUR);
    write("xy");
    seek(0, SEEK_END);
    for (int i = 0; i < 5000; ++i) {
        write("local header " + std::to_string(i));
    }
    seek(1, SEEK_SET);
    write("E");
    EXPECT_EQ(-1, zip_source_seek_write(src, -1, SEEK_SET));
    seek(0, SEEK_END);
    EXPECT_EQ(static_cast<zip_int64_t>(model.size()), zip_source_tell_write(src));
    EXPECT_EQ("old", readFileBytes(path)) << "written before the commit";
    ASSERT_EQ(0, zip_source_commit_write(src));
    EXPECT_TRUE(model == readFileBytes(path));
    EXPECT_EQ(1u, namesIn(tmp.path()).size());
    zip_source_free(src);
    zip_error_fini(&error);
}

// An archive of many small entries (a local header each, read while
// mounting) and a large one, changed and written back through the source:
// it reads as libzip reads it by name, and the result is what libzip makes.
TEST(ArchiveSource, AnArchiveReadAndWrittenThroughItIsTheOneLibzipKnowsByName) {
    TempDir tmp;
    const std::string path = tmp.file("a.zip");
    {
        ArchiveBuilder b;
        for (int i = 0; i < 2000; ++i) {
            b.file("small/" + std::to_string(i), "entry " + std::to_string(i))
                .extra(0x7875, bytes({1, 4}) + le32(1000 + i) + bytes({4}) + le32(2000),
                       ZIP_FL_LOCAL);
        }
        b.file("large", patterned(3 * 1024 * 1024 + 5));
        b.write(path);
    }
    const auto before = entriesByName(path);
    ASSERT_EQ(2001u, before.size());

    ArchiveFile file;
    ASSERT_EQ(0, file.resolve(path.c_str()));
    ASSERT_EQ(0, file.lock());
    int zipError = 0;
    zip_t *za = openThrough(file, true, zipError);
    ASSERT_NE(nullptr, za) << "libzip error " << zipError;
    EXPECT_TRUE(before == entriesOf(za));
    // The mount reads every local header: small reads all over the file.
    EXPECT_EQ(localExtraFields(path), localExtraFields(za));
    const std::string changed = patterned(70000);
    zip_source_t *data = zip_source_buffer(za, changed.data(), changed.size(), 0);
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(0, zip_file_replace(za, 5, data, 0));
    ASSERT_EQ(0, zip_delete(za, 6));
    ASSERT_EQ(0, zip_close(za));

    auto expected = before;
    expected[5].second = changed;
    expected.erase(expected.begin() + 6);
    EXPECT_TRUE(expected == entriesByName(path));
}

// libzip keeps the bytes before the first entry it changes: a
// self-extracting archive keeps its stub, and the entries in front of the
// change stay byte for byte as they were, whatever libzip would have made
// of their headers.
TEST(ArchiveSource, WhatPrecedesTheFirstChangedEntryIsKeptByteForByte) {
    const std::string stub = "#!/bin/sh\necho this archive extracts itself\nexit 0\n";
    const std::vector<RawEntry> entries = {
        {"a", "first", 5, 0100644u << 16},
        {"b", patterned(100000), 100000, 0100644u << 16},
        {"c", "third", 5, 0100644u << 16},
    };
    struct Case {
        const char *label;
        // Changes the archive; gets the archive handle.
        void (*change)(zip_t *za);
        // How much of the old file stays as it was, up to the start of
        // this entry's local header; -1: up to the old central directory.
        int keptUpTo;
    };
    static const std::string changed = "changed";
    const Case cases[] = {
        {"last entry replaced",
         [](zip_t *za) {
             zip_source_t *src = zip_source_buffer(za, changed.data(), changed.size(), 0);
             ASSERT_EQ(0, zip_file_replace(za, 2, src, 0));
         },
         2},
        {"first entry replaced",
         [](zip_t *za) {
             zip_source_t *src = zip_source_buffer(za, changed.data(), changed.size(), 0);
             ASSERT_EQ(0, zip_file_replace(za, 0, src, 0));
         },
         0},
        {"middle entry renamed", [](zip_t *za) { ASSERT_EQ(0, zip_file_rename(za, 1, "bb", 0)); },
         1},
        {"entry added",
         [](zip_t *za) {
             zip_source_t *src = zip_source_buffer(za, changed.data(), changed.size(), 0);
             ASSERT_GE(zip_file_add(za, "d", src, 0), 0);
         },
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        const std::string path = tmp.file("sfx.zip");
        const std::string old = rawArchive(entries, stub);
        writeFileBytes(path, old);
        // Where each entry's local header starts, and the central directory.
        std::vector<size_t> starts;
        size_t at = stub.size();
        for (const RawEntry &e : entries) {
            starts.push_back(at);
            at += 30 + e.name.size() + e.data.size();
        }
        const size_t kept = c.keptUpTo < 0 ? at : starts[static_cast<size_t>(c.keptUpTo)];

        ArchiveFile file;
        ASSERT_EQ(0, file.resolve(path.c_str()));
        ASSERT_EQ(0, file.lock());
        int zipError = 0;
        zip_t *za = openThrough(file, true, zipError);
        ASSERT_NE(nullptr, za) << "libzip error " << zipError;
        c.change(za);
        ASSERT_EQ(0, zip_close(za)) << zip_strerror(za);

        const std::string now = readFileBytes(path);
        ASSERT_GE(now.size(), kept);
        EXPECT_TRUE(old.substr(0, kept) == now.substr(0, kept)) << "the front was written anew";
        // And libzip reads the whole archive, stub and all.
        const auto got = entriesByName(path);
        ASSERT_EQ(c.keptUpTo < 0 ? 4u : 3u, got.size());
        EXPECT_EQ(entries[1].data, got[1].second);
    }
}

TEST(ArchiveSource, AnEmptyFileIsAnEmptyArchiveOnlyWhereItMayBeWritten) {
    TempDir tmp;
    const std::string path = tmp.file("empty.zip");
    writeFileBytes(path, "");
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        ArchiveFile file;
        ASSERT_EQ(0, writable ? file.resolve(path.c_str()) : file.openForReading(path.c_str()));
        if (writable) {
            ASSERT_EQ(0, file.lock());
        }
        int zipError = 0;
        zip_t *za = openThrough(file, writable, zipError);
        if (writable) {
            ASSERT_NE(nullptr, za) << "libzip error " << zipError;
            EXPECT_EQ(0, zip_get_num_entries(za, 0));
            zip_discard(za);
        } else {
            EXPECT_EQ(nullptr, za);
            EXPECT_EQ(ZIP_ER_NOZIP, zipError);
        }
    }
    EXPECT_EQ("", readFileBytes(path));
}

}  // namespace
