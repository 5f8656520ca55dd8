// Readers and writers for the data parts of the ZIP extra fields that carry
// Unix metadata and times:
//
//   0x5455 extended timestamp      read, written
//   0x5855 Info-ZIP Unix type 1    read
//   0x7855 Info-ZIP Unix type 2    read
//   0x7875 Info-ZIP new Unix       read, written
//   0x000d PKWARE Unix             read, written
//   0x000a NTFS                    read, written, edited in place
//
// libzip handles each field's 4-byte header and its location; the codec sees
// only a field's data part and its length. Multi-byte values are little-endian
// at any offset. Times in the 32-bit fields are unsigned seconds since 1970:
// read zero-extended, written as their low 32 bits.
//
// Parsers return false for a malformed field or a field of an ID they do not
// take, never throw, and never read outside [data, data + length). After
// false, outputs may hold what was decoded before the fault was found.
//
// Builders return a static buffer owned by the builder; it stays valid until
// the same builder is called again. Not reentrant: callers run one at a time.
#ifndef ORVANE_EXTRAFIELD_EXTRAFIELD_H_
#define ORVANE_EXTRAFIELD_EXTRAFIELD_H_

#include <stddef.h>
#include <sys/types.h>
#include <time.h>
#include <zip.h>

class ExtraField {
public:
    ExtraField() = delete;

    // Read a little-endian value at pos and advance pos past it. The caller
    // has checked that the bytes are there.
    static zip_uint16_t getShort(const zip_uint8_t *&pos);
    static zip_uint64_t getLong(const zip_uint8_t *&pos);
    static zip_uint64_t getLong64(const zip_uint8_t *&pos);

    static bool parseExtTimeStamp(zip_uint16_t len, const zip_uint8_t *data, bool &hasMTime,
                                  time_t &mtime, bool &hasATime, time_t &atime, bool &hasCreTime,
                                  time_t &cretime);

    // location is ZIP_FL_LOCAL (all times) or ZIP_FL_CENTRAL (modification
    // time only); anything else stops the process.
    static const zip_uint8_t *createExtTimeStamp(zip_flags_t location, time_t mtime, time_t atime,
                                                 bool set_cretime, time_t cretime,
                                                 zip_uint16_t &len);

    static bool parseSimpleUnixField(zip_uint16_t type, zip_uint16_t len, const zip_uint8_t *data,
                                     bool &hasUidGid, uid_t &uid, gid_t &gid, time_t &mtime,
                                     time_t &atime);

    static bool parseUnixUidGidField(zip_uint16_t type, zip_uint16_t len, const zip_uint8_t *data,
                                     uid_t &uid, gid_t &gid);

    // mode decides whether the tail after the first 12 bytes is a device
    // number (block and character devices) or a link target. The target
    // points into data, is not NUL-terminated and lives as long as data.
    static bool parsePkWareUnixField(zip_uint16_t len, const zip_uint8_t *data, mode_t mode,
                                     time_t &mtime, time_t &atime, uid_t &uid, gid_t &gid,
                                     dev_t &dev, const char *&link_target,
                                     zip_uint16_t &link_target_len);

    static const zip_uint8_t *createPkWareUnixField(time_t mtime, time_t atime, mode_t mode,
                                                    uid_t uid, gid_t gid, dev_t dev,
                                                    zip_uint16_t &len);

    // The last time attribute wins. A time before 1970 comes back with its
    // seconds rounded down, so tv_nsec always lies in 0..999999900.
    static bool parseNtfsExtraField(zip_uint16_t len, const zip_uint8_t *data,
                                    struct timespec &mtime, struct timespec &atime,
                                    struct timespec &btime);

    static const zip_uint8_t *createInfoZipNewUnixField(uid_t uid, gid_t gid, zip_uint16_t &len);

    static const zip_uint8_t *createNtfsExtraField(const struct timespec &mtime,
                                                   const struct timespec &atime,
                                                   const struct timespec &btime, zip_uint16_t &len);

    // Rewrites the caller's copy of an existing NTFS field in place: other
    // attributes keep their order and bytes, every time attribute is replaced
    // by one fresh attribute at the end; broken attributes and all after
    // them are dropped. When the times would not fit the 16-bit length, kept
    // attributes give way from the end. REQUIRES: data has room for
    // ntfsEditRoom(len) bytes. Returns the new length, never above 65535.
    // The bytes a copy of an NTFS field of len bytes needs before it is
    // edited: the old length plus one fresh time attribute (28), and never
    // less than a whole fresh field (32), which replaces one too short to
    // edit.
    static size_t ntfsEditRoom(zip_uint16_t len);
    static zip_uint16_t editNtfsExtraField(zip_uint16_t len, zip_uint8_t *data,
                                           const struct timespec &mtime,
                                           const struct timespec &atime,
                                           const struct timespec &btime);

    // The time that a field gives back for t: the latest time that it holds
    // and that is not later than t, or, for a t before its range, the
    // earliest. Within the range that is what writing t and reading it again
    // gives; outside it, where writing would wrap, it is the end of the range
    // that t passed. Nanoseconds outside 0..999999999 are carried into the
    // seconds first.
    //  - 32-bit fields (0x5455, 0x5855, 0x000d): whole seconds from
    //    1970-01-01 00:00:00 to 2106-02-07 06:28:15 UTC;
    //  - NTFS (0x000a): 100-nanosecond ticks from 1601-01-01 00:00:00 UTC to
    //    the last tick of 64 bits, in the year 60056.
    static struct timespec keptInUnixField(const struct timespec &t);
    static struct timespec keptInNtfsField(const struct timespec &t);
};

#endif  // ORVANE_EXTRAFIELD_EXTRAFIELD_H_
