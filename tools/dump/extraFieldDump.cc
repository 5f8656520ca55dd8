/*
 * Prints one extra field: its raw bytes as a list of hex values, then, for the ids it knows, a
 * title and the decoded values. The NTFS, PKWARE and Info-ZIP v1 decoders print a failure line and
 * return true when their ExtraField parser refuses the bytes, so the listing goes on. 0x7875 is
 * read here byte by byte through a ByteCursor. Times go through timeLine, and a false from there
 * is the only false passed back.
 */
#include "tools/dump/extraFieldDump.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "extrafield/byteCursor.h"
#include "extrafield/deviceNumber.h"
#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"
#include "tools/dump/timeLine.h"

namespace {

// A 0x5455 field is one flags byte followed by a four-byte value for each time it holds;
// printExtTimeStamp measures the field with these sizes.
constexpr size_t EXT_TIME_FLAGS_LEN = 1;
constexpr size_t EXT_TIME_VALUE_LEN = 4;

// 0x7875 values wider than this do not fit the decimal line.
constexpr size_t NEW_UNIX_DECIMAL_BYTES = 8;

const char PARSE_FAILED[] = "      parse failed\n";

bool isDevice(zip_uint32_t mode1) {
    const zip_uint32_t type = mode1 & S_IFMT;
    return type == S_IFBLK || type == S_IFCHR;
}

bool printNtfs(FILE *out, FILE *err, zip_uint16_t len, const zip_uint8_t *data) {
    fputs("    NTFS Extra Field\n", out);
    struct timespec mtime = {};
    struct timespec atime = {};
    struct timespec cretime = {};
    // A refused field is not a failure of the listing: it gets one line, then true.
    if (!ExtraField::parseNtfsExtraField(len, data, mtime, atime, cretime)) {
        fputs("      parse failed or no timestamp data\n", out);
        return true;
    }
    return printTimespec(out, err, "mtime:   ", mtime) &&
           printTimespec(out, err, "atime:   ", atime) &&
           printTimespec(out, err, "cretime: ", cretime);
}

bool printPkWareUnix(FILE *out, FILE *err, zip_uint16_t len, const zip_uint8_t *data,
                     zip_uint32_t mode1) {
    fputs("    PKWare Unix\n", out);
    time_t mtime = 0;
    time_t atime = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    const char *target = nullptr;
    zip_uint16_t targetLen = 0;
    if (!ExtraField::parsePkWareUnixField(len, data, static_cast<mode_t>(mode1), mtime, atime, uid,
                                          gid, dev, target, targetLen)) {
        fputs(PARSE_FAILED, out);
        return true;
    }
    // atime prints before mtime, and either one failing ends the listing.
    if (!printTime(out, err, "atime:   ", atime) || !printTime(out, err, "mtime:   ", mtime)) {
        return false;
    }
    fprintf(out, "      UID %u\n", static_cast<unsigned>(uid));
    fprintf(out, "      GID %u\n", static_cast<unsigned>(gid));
    if (isDevice(mode1)) {
        // The numbers as stored in the field.
        const zip_uint64_t d = static_cast<zip_uint64_t>(dev);
        fprintf(out, "      device: %u, %u\n", static_cast<unsigned>(DeviceNumber::majorOf(d)),
                static_cast<unsigned>(DeviceNumber::minorOf(d)));
    }
    if (targetLen > 0) {
        // The precision reads at most targetLen bytes of target.
        fprintf(out, "      link target: %.*s\n", static_cast<int>(targetLen), target);
    }
    return true;
}

// The central copy announces the local copy's times but holds only the
// modification time, so the reader's verdict cannot decide what prints: the
// location does, and the length tells which announced times the field
// holds (the reader stops at the first one missing).
bool printExtTimeStamp(FILE *out, FILE *err, zip_uint16_t len, const zip_uint8_t *data,
                       bool central) {
    fputs("    extended timestamp\n", out);
    // An empty field gets the failure line before data[0] is ever read.
    if (len < EXT_TIME_FLAGS_LEN) {
        fputs(PARSE_FAILED, out);
        return true;
    }
    bool hasMTime = false;
    bool hasATime = false;
    bool hasCreTime = false;
    time_t mtime = 0;
    time_t atime = 0;
    time_t cretime = 0;
    ExtraField::parseExtTimeStamp(len, data, hasMTime, mtime, hasATime, atime, hasCreTime, cretime);
    // data[0] is the flags byte as stored, printed in decimal next to what the reader made of it.
    fprintf(out, "      flags %d: mod %d acc %d cre %d\n", data[0], hasMTime ? 1 : 0,
            hasATime ? 1 : 0, hasCreTime ? 1 : 0);

    const struct {
        bool present;
        time_t value;
        const char *label;
    } times[] = {{hasMTime, mtime, "mtime:   "},
                 {hasATime, atime, "atime:   "},
                 {hasCreTime, cretime, "cretime: "}};
    // Traced with all three times announced: a local field of len 13 ends the values at 5, 9 and
    // 13 and prints all three. With len 9 it prints mtime and atime, then the failure line at 13.
    // A central field of len 5 prints mtime only. A time not announced takes no bytes, so end
    // stays where it was.
    const size_t shown = central ? 1 : 3;
    size_t end = EXT_TIME_FLAGS_LEN;
    for (size_t i = 0; i < shown; ++i) {
        if (!times[i].present) {
            continue;
        }
        end += EXT_TIME_VALUE_LEN;
        if (end > len) {
            fputs(PARSE_FAILED, out);
            return true;
        }
        if (!printTime(out, err, times[i].label, times[i].value)) {
            return false;
        }
    }
    return true;
}

bool printInfoZipUnixV1(FILE *out, FILE *err, zip_uint16_t len, const zip_uint8_t *data) {
    fputs("    Info-ZIP Unix v1\n", out);
    bool hasUidGid = false;
    uid_t uid = 0;
    gid_t gid = 0;
    time_t mtime = 0;
    time_t atime = 0;
    if (!ExtraField::parseSimpleUnixField(FieldId::INFOZIP_UNIX_1, len, data, hasUidGid, uid, gid,
                                          mtime, atime)) {
        fputs(PARSE_FAILED, out);
        return true;
    }
    // UID and GID print only when the parser reports them; both times print either way.
    if (hasUidGid) {
        fprintf(out, "      UID %u\n", static_cast<unsigned>(uid));
        fprintf(out, "      GID %u\n", static_cast<unsigned>(gid));
    }
    return printTime(out, err, "atime:   ", atime) && printTime(out, err, "mtime:   ", mtime);
}

void printInfoZipUnixV2(FILE *out, zip_uint16_t len, const zip_uint8_t *data) {
    fputs("    Info-ZIP Unix v2\n", out);
    uid_t uid = 0;
    gid_t gid = 0;
    if (ExtraField::parseUnixUidGidField(FieldId::INFOZIP_UNIX_2, len, data, uid, gid)) {
        fprintf(out, "      UID %u\n", static_cast<unsigned>(uid));
        fprintf(out, "      GID %u\n", static_cast<unsigned>(gid));
    }
}

// One owner value of 0x7875: little-endian, of any width. In decimal when it
// fits 64 bits, else as its bytes in hexadecimal, most significant first.
void printNewUnixValue(FILE *out, const char *name, const zip_uint8_t *value, size_t size) {
    // fits stays true only when every byte from the ninth on is zero. A value of zero bytes fits
    // and prints 0.
    bool fits = true;
    for (size_t i = NEW_UNIX_DECIMAL_BYTES; i < size; ++i) {
        fits = fits && value[i] == 0;
    }
    if (fits) {
        unsigned long long decimal = 0;
        const size_t low = size < NEW_UNIX_DECIMAL_BYTES ? size : NEW_UNIX_DECIMAL_BYTES;
        // The value is built from the most significant byte down: e8 03 00 00 gives 0x3E8, printed
        // as 1000.
        for (size_t i = low; i > 0; --i) {
            decimal = (decimal << 8) | value[i - 1];
        }
        fprintf(out, "      %s %llu\n", name, decimal);
        return;
    }
    fprintf(out, "      %s 0x", name);
    // Nine bytes 01, seven zeros and 01 print as 0x010000000000000001.
    for (size_t i = size; i > 0; --i) {
        fprintf(out, "%02X", value[i - 1]);
    }
    fputc('\n', out);
}

// Decoded here rather than by the codec, which takes only values of 32 bits
// and refuses any other version; the listing shows what the field holds.
void printInfoZipNewUnix(FILE *out, zip_uint16_t len, const zip_uint8_t *data) {
    fputs("    Info-ZIP Unix (new)\n", out);
    ByteCursor in(data, len);
    zip_uint8_t version = 0;
    zip_uint8_t uidSize = 0;
    // Each early return keeps the lines printed so far, so a short field shows the values it does
    // hold.
    if (!in.readU8(version) || !in.readU8(uidSize)) {
        return;
    }
    fprintf(out, "      version %d\n", version);
    fprintf(out, "      len(UID) %d\n", uidSize);
    // The start is taken before skip moves past the bytes, and the value prints only once skip
    // succeeds.
    const zip_uint8_t *uid = in.position();
    if (!in.skip(uidSize)) {
        return;
    }
    printNewUnixValue(out, "UID", uid, uidSize);
    zip_uint8_t gidSize = 0;
    if (!in.readU8(gidSize)) {
        return;
    }
    fprintf(out, "      len(GID) %d\n", gidSize);
    const zip_uint8_t *gid = in.position();
    if (!in.skip(gidSize)) {
        return;
    }
    printNewUnixValue(out, "GID", gid, gidSize);
}

}  // namespace

bool printExtraField(FILE *out, FILE *err, zip_uint16_t id, zip_uint16_t len,
                     const zip_uint8_t *data, bool central, zip_uint32_t mode1) {
    // Each byte prints as "0x%02X, ", so bytes 01 02 give "0x01, 0x02, ", and an empty field only
    // ends the line.
    for (zip_uint16_t i = 0; i < len; ++i) {
        fprintf(out, "0x%02X, ", data[i]);
    }
    fputc('\n', out);

    // Other ids get only the raw bytes. 0x7855 and 0x7875 print no times and so cannot fail.
    switch (id) {
    case FieldId::NTFS:
        return printNtfs(out, err, len, data);
    case FieldId::PKWARE_UNIX:
        return printPkWareUnix(out, err, len, data, mode1);
    case FieldId::EXT_TIMESTAMP:
        return printExtTimeStamp(out, err, len, data, central);
    case FieldId::INFOZIP_UNIX_1:
        return printInfoZipUnixV1(out, err, len, data);
    case FieldId::INFOZIP_UNIX_2:
        printInfoZipUnixV2(out, len, data);
        return true;
    case FieldId::INFOZIP_NEW_UNIX:
        printInfoZipNewUnix(out, len, data);
        return true;
    default:
        return true;
    }
}
