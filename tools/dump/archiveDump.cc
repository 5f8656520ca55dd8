/*
 * Opens a ZIP archive through libzip and prints its comment, then each entry in index order:
 * header and attribute lines, comment, statistics, and central then local extra fields, with the
 * decoding done in the other dump files. Each printing step returns false only on a failure that
 * must end the listing, and the && chains stop at the first one. dumpArchive then discards the
 * archive and returns 1, or after the last entry closes it and returns 0.
 */
#include "tools/dump/archiveDump.h"

#include <zip.h>

#include "tools/dump/entryAttributes.h"
#include "tools/dump/extraFieldDump.h"
#include "tools/dump/methodNames.h"
#include "tools/dump/timeLine.h"

namespace {

// A comment of len raw bytes: right-aligned in a field of len, up to its
// first NUL, never past its end.
void printComment(FILE *out, const char *start, const char *text, int len) {
    // Width and precision are both len. The precision caps the bytes read at len. When a NUL comes
    // first, the width pads the shorter text on the left, so "ab\0cd" with len 5 prints three
    // blanks and then "ab".
    fprintf(out, "%s%*.*s\n", start, len, len, text);
}

// Prints only the statistics whose bit is set in st.valid, so an entry with only its size known
// gets the heading and one line. Returns false only when the modification time cannot be shown.
bool printStatistics(FILE *out, FILE *err, const zip_stat_t &st) {
    fputs("  zip_stat:\n", out);
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
        fprintf(out, "      orig.size:  %llu\n", static_cast<unsigned long long>(st.size));
    }
    if ((st.valid & ZIP_STAT_COMP_SIZE) != 0) {
        fprintf(out, "      comp.size:  %llu\n", static_cast<unsigned long long>(st.comp_size));
    }
    if ((st.valid & ZIP_STAT_MTIME) != 0 && !printTime(out, err, "stat.mtime: ", st.mtime)) {
        return false;
    }
    if ((st.valid & ZIP_STAT_CRC) != 0) {
        fprintf(out, "      CRC:        0x%08lX\n", static_cast<unsigned long>(st.crc));
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0) {
        fprintf(out, "      compressed: %s (%u)\n", compressionMethodName(st.comp_method),
                static_cast<unsigned>(st.comp_method));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0) {
        fprintf(out, "      encrypted:  %s (0x%04X)\n", encryptionMethodName(st.encryption_method),
                static_cast<unsigned>(st.encryption_method));
    }
    return true;
}

// The fields of one location, ZIP_FL_CENTRAL or ZIP_FL_LOCAL. A location
// that libzip cannot read lists no further field.
bool printExtraFields(FILE *out, FILE *err, zip_t *za, zip_uint64_t index, zip_flags_t location,
                      zip_uint32_t mode1) {
    const bool central = location == ZIP_FL_CENTRAL;
    // The count is asked for on each pass. A negative count, which libzip returns on error, runs
    // no pass.
    for (int i = 0; i < zip_file_extra_fields_count(za, index, location); ++i) {
        zip_uint16_t id = 0;
        zip_uint16_t len = 0;
        const zip_uint8_t *data =
            zip_file_extra_field_get(za, index, static_cast<zip_uint16_t>(i), &id, &len, location);
        if (data == nullptr) {
            // Returning true ends this location quietly, so the other location and the next
            // entries are still listed.
            return true;
        }
        fprintf(out, "  0x%04X len=%d %s: ", static_cast<unsigned>(id), static_cast<int>(len),
                central ? "central" : "local");
        if (!printExtraField(out, err, id, len, data, central, mode1)) {
            return false;
        }
    }
    return true;
}

// Everything about one entry; false when the listing must end with status 1.
bool printEntry(FILE *out, FILE *err, zip_t *za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, index, 0, &opsys, &attributes);
    // The 32-bit word splits in halves: 0x81A40000 gives mode1 0100644 (a regular file, rw-r--r--)
    // and mode2 0.
    const zip_uint32_t mode1 = attributes >> 16;
    const zip_uint32_t mode2 = attributes & 0xFFFF;

    const char *name = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    fprintf(out, "%s\t(opsys: %s (%d), mode1: 0%06o, mode2: 0x%04X):\n",
            name != nullptr ? name : "(null)", hostSystemName(opsys), static_cast<int>(opsys),
            static_cast<unsigned>(mode1), static_cast<unsigned>(mode2));
    printAttributeLines(out, opsys, mode1, mode2);

    zip_uint32_t commentLen = 0;
    const char *comment = zip_file_get_comment(za, index, &commentLen, ZIP_FL_ENC_RAW);
    if (comment != nullptr && commentLen != 0) {
        printComment(out, "  comment: ", comment, static_cast<int>(commentLen));
    }

    zip_stat_t st;
    // Failing here ends the listing after the header and attribute lines are already on out.
    if (zip_stat_index(za, index, 0, &st) != 0) {
        fputs("zip_stat_index failed\n", err);
        return false;
    }
    // The order fixes the output: statistics, then central fields, then local fields. The first
    // false skips what follows.
    return printStatistics(out, err, st) &&
           printExtraFields(out, err, za, index, ZIP_FL_CENTRAL, mode1) &&
           printExtraFields(out, err, za, index, ZIP_FL_LOCAL, mode1);
}

}  // namespace

int dumpArchive(const char *path, FILE *out, FILE *err) {
    int openError = 0;
    zip_t *za = zip_open(path, 0, &openError);
    if (za == nullptr) {
        fputs("file open error\n", err);
        return 1;
    }

    int commentLen = 0;
    const char *comment = zip_get_archive_comment(za, &commentLen, ZIP_FL_ENC_RAW);
    if (comment != nullptr && commentLen > 0) {
        printComment(out, "archive comment: ", comment, commentLen);
    }

    // The count is asked again for each entry, as libzip may learn of more.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        if (!printEntry(out, err, za, static_cast<zip_uint64_t>(i))) {
            // Nothing was changed, so nothing is written either way.
            zip_discard(za);
            return 1;
        }
    }
    zip_close(za);
    return 0;
}
