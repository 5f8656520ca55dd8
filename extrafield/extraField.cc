#include "extrafield/extraField.h"

#include <sys/stat.h>

#include <cassert>
#include <cstring>

#include "extrafield/byteCursor.h"
#include "extrafield/deviceNumber.h"
#include "extrafield/fieldIds.h"

namespace {

// Extended timestamp flags: which times follow, in this order.
constexpr zip_uint8_t EXT_TIME_MTIME = 0x01;
constexpr zip_uint8_t EXT_TIME_ATIME = 0x02;
constexpr zip_uint8_t EXT_TIME_CRETIME = 0x04;

// 0x000d: times, uid and gid come first; a device number or a link target
// follows.
constexpr zip_uint16_t PKWARE_FIXED_LEN = 12;
constexpr zip_uint16_t PKWARE_DEVICE_LEN = 20;

constexpr zip_uint8_t NEW_UNIX_VERSION = 1;
// Widest owner value we keep; longer encodings must be zero beyond it.
constexpr unsigned NEW_UNIX_VALUE_BYTES = 4;

// 0x000a: a reserved word, then tagged attributes; tag 1 holds the times.
constexpr size_t NTFS_RESERVED_LEN = 4;
constexpr size_t NTFS_ATTR_HEADER_LEN = 4;
constexpr zip_uint16_t NTFS_TAG_TIMES = 1;
constexpr zip_uint16_t NTFS_TIMES_SIZE = 24;
constexpr size_t NTFS_TIMES_ATTR_LEN = NTFS_ATTR_HEADER_LEN + NTFS_TIMES_SIZE;
constexpr size_t NTFS_FIELD_LEN = NTFS_RESERVED_LEN + NTFS_TIMES_ATTR_LEN;
constexpr size_t FIELD_MAX_LEN = 0xFFFF;

// FILETIME: 100-nanosecond ticks since 1601-01-01 00:00 UTC.
constexpr zip_uint64_t NTFS_UNIX_EPOCH = 116444736000000000ULL;
constexpr zip_uint64_t NTFS_TICKS_PER_SECOND = 10000000;
constexpr long NANOSECONDS_PER_NTFS_TICK = 100;

// The 32-bit fields hold unsigned seconds: times before 1970 or after 2106
// wrap, as every other writer of these fields does.
zip_uint32_t timeLow32(time_t t) { return static_cast<zip_uint32_t>(t); }

bool isDevice(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode); }

// Unsigned arithmetic modulo 2^64: negative seconds land before the epoch
// tick, which is what a time before 1970 is in a FILETIME.
zip_uint64_t timespecToNtfsTime(const struct timespec &t) {
    return static_cast<zip_uint64_t>(t.tv_sec) * NTFS_TICKS_PER_SECOND +
           static_cast<zip_uint64_t>(t.tv_nsec / NANOSECONDS_PER_NTFS_TICK) + NTFS_UNIX_EPOCH;
}

// Before the epoch tick the seconds are rounded down, so the nanoseconds stay
// in 0..999999900 as every timespec user expects.
struct timespec ntfsTimeToTimespec(zip_uint64_t ticks) {
    struct timespec t = {};
    if (ticks >= NTFS_UNIX_EPOCH) {
        zip_uint64_t since = ticks - NTFS_UNIX_EPOCH;
        t.tv_sec = static_cast<time_t>(since / NTFS_TICKS_PER_SECOND);
        t.tv_nsec = static_cast<long>(since % NTFS_TICKS_PER_SECOND) * NANOSECONDS_PER_NTFS_TICK;
    } else {
        zip_uint64_t before = NTFS_UNIX_EPOCH - ticks;
        time_t whole = static_cast<time_t>(before / NTFS_TICKS_PER_SECOND);
        zip_uint64_t rest = before % NTFS_TICKS_PER_SECOND;
        if (rest == 0) {
            t.tv_sec = -whole;
        } else {
            t.tv_sec = -whole - 1;
            t.tv_nsec = static_cast<long>(NTFS_TICKS_PER_SECOND - rest) * NANOSECONDS_PER_NTFS_TICK;
        }
    }
    return t;
}

constexpr long NANOSECONDS_PER_SECOND = 1000000000;

// The ends of what a field holds, as timespecs with 0 <= tv_nsec < 10^9.
constexpr time_t UNIX_FIELD_FIRST_SECOND = 0;
constexpr time_t UNIX_FIELD_LAST_SECOND = 0xFFFFFFFF;
// FILETIME 0 and the largest FILETIME, counted from the Unix epoch.
constexpr time_t NTFS_FIRST_SECOND = -static_cast<time_t>(NTFS_UNIX_EPOCH / NTFS_TICKS_PER_SECOND);
constexpr zip_uint64_t NTFS_LAST_TICK_AFTER_EPOCH = ~zip_uint64_t(0) - NTFS_UNIX_EPOCH;
constexpr time_t NTFS_LAST_SECOND =
    static_cast<time_t>(NTFS_LAST_TICK_AFTER_EPOCH / NTFS_TICKS_PER_SECOND);
constexpr long NTFS_LAST_NANOSECONDS =
    static_cast<long>(NTFS_LAST_TICK_AFTER_EPOCH % NTFS_TICKS_PER_SECOND) *
    NANOSECONDS_PER_NTFS_TICK;
static_assert(NTFS_UNIX_EPOCH % NTFS_TICKS_PER_SECOND == 0, "FILETIME 0 is a whole second");

// The latest time not later than t that lies on the granularity's steps
// between first (whole seconds) and last, or first for a t before it.
struct timespec keptTime(const struct timespec &t, time_t firstSecond, time_t lastSecond,
                         long lastNanoseconds, long granularity) {
    // Carried nanoseconds are below 2^34 seconds, far from the ends of
    // time_t and from the ranges' ends, so neither sum below overflows.
    time_t carry = static_cast<time_t>(t.tv_nsec / NANOSECONDS_PER_SECOND);
    long nanoseconds = t.tv_nsec % NANOSECONDS_PER_SECOND;
    if (nanoseconds < 0) {
        nanoseconds += NANOSECONDS_PER_SECOND;
        --carry;
    }
    struct timespec kept = {};
    if (t.tv_sec < firstSecond - carry) {
        kept.tv_sec = firstSecond;
        kept.tv_nsec = 0;
        return kept;
    }
    if (t.tv_sec > lastSecond - carry) {
        kept.tv_sec = lastSecond;
        kept.tv_nsec = lastNanoseconds;
        return kept;
    }
    kept.tv_sec = t.tv_sec + carry;
    if (kept.tv_sec == lastSecond && nanoseconds > lastNanoseconds) {
        nanoseconds = lastNanoseconds;
    }
    kept.tv_nsec = nanoseconds - nanoseconds % granularity;
    return kept;
}

void putNtfsTimesAttribute(ByteWriter &out, const struct timespec &mtime,
                           const struct timespec &atime, const struct timespec &btime) {
    out.putU16(NTFS_TAG_TIMES);
    out.putU16(NTFS_TIMES_SIZE);
    out.putU64(timespecToNtfsTime(mtime));
    out.putU64(timespecToNtfsTime(atime));
    out.putU64(timespecToNtfsTime(btime));
}

// An owner value of n bytes. Encoders may pad to any width, so a long value
// is taken as long as nothing beyond its low four bytes is set. On false the
// value is 0.
bool decodeNewUnixValue(const zip_uint8_t *p, zip_uint8_t n, zip_uint32_t &value) {
    value = 0;
    for (size_t i = n; i > 0; --i) {
        zip_uint8_t byte = p[i - 1];
        if (i > NEW_UNIX_VALUE_BYTES && byte != 0) {
            value = 0;
            return false;
        }
        value = value * 256 + byte;
    }
    return true;
}

// Reads one size-prefixed value of 0x7875 into out. Gives false without
// touching out when the size byte or the value bytes are missing, and false
// with out 0 when the value does not fit. Never reads out: callers may hand
// in an output they have not initialised.
template <typename Id>
bool readNewUnixValue(ByteCursor &in, Id &out) {
    zip_uint8_t size;
    if (!in.readU8(size)) {
        return false;
    }
    const zip_uint8_t *bytes = in.position();
    if (!in.skip(size)) {
        return false;
    }
    zip_uint32_t value;
    bool ok = decodeNewUnixValue(bytes, size, value);
    out = value;
    return ok;
}

}  // namespace

zip_uint16_t ExtraField::getShort(const zip_uint8_t *&pos) {
    zip_uint16_t v = loadLe16(pos);
    pos += 2;
    return v;
}

zip_uint64_t ExtraField::getLong(const zip_uint8_t *&pos) {
    zip_uint64_t v = loadLe32(pos);
    pos += 4;
    return v;
}

zip_uint64_t ExtraField::getLong64(const zip_uint8_t *&pos) {
    zip_uint64_t v = loadLe64(pos);
    pos += 8;
    return v;
}

bool ExtraField::parseExtTimeStamp(zip_uint16_t len, const zip_uint8_t *data, bool &hasMTime,
                                   time_t &mtime, bool &hasATime, time_t &atime, bool &hasCreTime,
                                   time_t &cretime) {
    ByteCursor in(data, len);
    zip_uint8_t flags;
    if (!in.readU8(flags)) {
        return false;
    }
    hasMTime = (flags & EXT_TIME_MTIME) != 0;
    hasATime = (flags & EXT_TIME_ATIME) != 0;
    hasCreTime = (flags & EXT_TIME_CRETIME) != 0;

    // The central directory copy keeps the flags of the local one but only
    // the modification time; without the location we cannot tell the two
    // apart, so a flagged time that is missing makes the field malformed.
    const struct {
        bool present;
        time_t &out;
    } times[] = {{hasMTime, mtime}, {hasATime, atime}, {hasCreTime, cretime}};
    for (const auto &t : times) {
        if (!t.present) {
            continue;
        }
        zip_uint32_t v;
        if (!in.readU32(v)) {
            return false;
        }
        t.out = static_cast<time_t>(v);
    }
    return true;
}

const zip_uint8_t *ExtraField::createExtTimeStamp(zip_flags_t location, time_t mtime, time_t atime,
                                                  bool set_cretime, time_t cretime,
                                                  zip_uint16_t &len) {
    assert(location == ZIP_FL_LOCAL || location == ZIP_FL_CENTRAL);
    static zip_uint8_t buf[13];
    ByteWriter out(buf, sizeof buf);
    // The central copy announces the same times as the local one but carries
    // only the modification time.
    out.putU8(EXT_TIME_MTIME | EXT_TIME_ATIME | (set_cretime ? EXT_TIME_CRETIME : 0));
    out.putU32(timeLow32(mtime));
    if (location == ZIP_FL_LOCAL) {
        out.putU32(timeLow32(atime));
        if (set_cretime) {
            out.putU32(timeLow32(cretime));
        }
    }
    len = static_cast<zip_uint16_t>(out.offset());
    return buf;
}

bool ExtraField::parseSimpleUnixField(zip_uint16_t type, zip_uint16_t len, const zip_uint8_t *data,
                                      bool &hasUidGid, uid_t &uid, gid_t &gid, time_t &mtime,
                                      time_t &atime) {
    if (type != FieldId::INFOZIP_UNIX_1 && type != FieldId::PKWARE_UNIX) {
        return false;
    }
    hasUidGid = false;
    ByteCursor in(data, len);
    zip_uint32_t a;
    zip_uint32_t m;
    if (!in.readU32(a) || !in.readU32(m)) {
        return false;
    }
    // Stored access time first.
    atime = static_cast<time_t>(a);
    mtime = static_cast<time_t>(m);
    zip_uint16_t u;
    zip_uint16_t g;
    if (in.readU16(u) && in.readU16(g)) {
        hasUidGid = true;
        uid = u;
        gid = g;
    }
    return true;
}

bool ExtraField::parseUnixUidGidField(zip_uint16_t type, zip_uint16_t len, const zip_uint8_t *data,
                                      uid_t &uid, gid_t &gid) {
    ByteCursor in(data, len);
    if (type == FieldId::INFOZIP_UNIX_2) {
        zip_uint16_t u;
        zip_uint16_t g;
        if (!in.readU16(u) || !in.readU16(g)) {
            return false;
        }
        uid = u;
        gid = g;
        return true;
    }
    if (type != FieldId::INFOZIP_NEW_UNIX) {
        return false;
    }
    zip_uint8_t version;
    if (!in.readU8(version) || version != NEW_UNIX_VERSION) {
        return false;
    }
    return readNewUnixValue(in, uid) && readNewUnixValue(in, gid);
}

bool ExtraField::parsePkWareUnixField(zip_uint16_t len, const zip_uint8_t *data, mode_t mode,
                                      time_t &mtime, time_t &atime, uid_t &uid, gid_t &gid,
                                      dev_t &dev, const char *&link_target,
                                      zip_uint16_t &link_target_len) {
    if (len < PKWARE_FIXED_LEN) {
        return false;
    }
    ByteCursor in(data, len);
    zip_uint32_t a = 0;
    zip_uint32_t m = 0;
    zip_uint16_t u = 0;
    zip_uint16_t g = 0;
    in.readU32(a);
    in.readU32(m);
    in.readU16(u);
    in.readU16(g);
    atime = static_cast<time_t>(a);
    mtime = static_cast<time_t>(m);
    uid = u;
    gid = g;
    dev = 0;
    link_target = nullptr;
    link_target_len = 0;

    // The field carries no file type; the entry's mode says what the tail is.
    if (isDevice(mode)) {
        zip_uint32_t major;
        zip_uint32_t minor;
        if (!in.readU32(major) || !in.readU32(minor)) {
            return false;
        }
        dev = static_cast<dev_t>(DeviceNumber::fromMajorMinor(major, minor));
    } else {
        // Non-null even for an empty name, so a caller can tell "field
        // present, no name" from "no field".
        link_target = reinterpret_cast<const char *>(in.position());
        link_target_len = static_cast<zip_uint16_t>(in.left());
    }
    return true;
}

const zip_uint8_t *ExtraField::createPkWareUnixField(time_t mtime, time_t atime, mode_t mode,
                                                     uid_t uid, gid_t gid, dev_t dev,
                                                     zip_uint16_t &len) {
    static zip_uint8_t buf[PKWARE_DEVICE_LEN];
    ByteWriter out(buf, sizeof buf);
    out.putU32(timeLow32(atime));
    out.putU32(timeLow32(mtime));
    // The field has room for 16-bit owners only; 0x7875 keeps them whole.
    out.putU16(static_cast<zip_uint16_t>(uid));
    out.putU16(static_cast<zip_uint16_t>(gid));
    out.putU32(DeviceNumber::majorOf(dev));
    out.putU32(DeviceNumber::minorOf(dev));
    len = isDevice(mode) ? PKWARE_DEVICE_LEN : PKWARE_FIXED_LEN;
    return buf;
}

bool ExtraField::parseNtfsExtraField(zip_uint16_t len, const zip_uint8_t *data,
                                     struct timespec &mtime, struct timespec &atime,
                                     struct timespec &btime) {
    ByteCursor in(data, len);
    if (!in.skip(NTFS_RESERVED_LEN)) {
        return false;
    }
    bool found = false;
    // A rest too short for more than an attribute header is padding.
    while (in.left() > NTFS_ATTR_HEADER_LEN) {
        zip_uint16_t tag = 0;
        zip_uint16_t size = 0;
        in.readU16(tag);
        in.readU16(size);
        ByteCursor attr(in.position(), size);
        if (!in.skip(size)) {
            return false;
        }
        if (tag != NTFS_TAG_TIMES) {
            continue;
        }
        // Writers may append data after the three times; only the first 24
        // bytes are ours.
        zip_uint64_t m;
        zip_uint64_t a;
        zip_uint64_t b;
        if (!attr.readU64(m) || !attr.readU64(a) || !attr.readU64(b)) {
            return false;
        }
        mtime = ntfsTimeToTimespec(m);
        atime = ntfsTimeToTimespec(a);
        btime = ntfsTimeToTimespec(b);
        found = true;
    }
    return found;
}

const zip_uint8_t *ExtraField::createInfoZipNewUnixField(uid_t uid, gid_t gid, zip_uint16_t &len) {
    static zip_uint8_t buf[11];
    ByteWriter out(buf, sizeof buf);
    out.putU8(NEW_UNIX_VERSION);
    out.putU8(sizeof(zip_uint32_t));
    out.putU32(static_cast<zip_uint32_t>(uid));
    out.putU8(sizeof(zip_uint32_t));
    out.putU32(static_cast<zip_uint32_t>(gid));
    len = static_cast<zip_uint16_t>(out.offset());
    return buf;
}

const zip_uint8_t *ExtraField::createNtfsExtraField(const struct timespec &mtime,
                                                    const struct timespec &atime,
                                                    const struct timespec &btime,
                                                    zip_uint16_t &len) {
    static zip_uint8_t buf[NTFS_FIELD_LEN];
    ByteWriter out(buf, sizeof buf);
    out.putU32(0);
    putNtfsTimesAttribute(out, mtime, atime, btime);
    len = static_cast<zip_uint16_t>(out.offset());
    return buf;
}

size_t ExtraField::ntfsEditRoom(zip_uint16_t len) {
    return len + NTFS_TIMES_ATTR_LEN > NTFS_FIELD_LEN ? len + NTFS_TIMES_ATTR_LEN : NTFS_FIELD_LEN;
}

zip_uint16_t ExtraField::editNtfsExtraField(zip_uint16_t len, zip_uint8_t *data,
                                            const struct timespec &mtime,
                                            const struct timespec &atime,
                                            const struct timespec &btime) {
    if (len < NTFS_RESERVED_LEN) {
        ByteWriter out(data, NTFS_FIELD_LEN);
        out.putU32(0);
        putNtfsTimesAttribute(out, mtime, atime, btime);
        return static_cast<zip_uint16_t>(out.offset());
    }

    // Compact the attributes we keep towards the front. Reading stays at or
    // ahead of writing, so a move never overwrites an attribute not yet read;
    // the ranges may overlap, hence memmove.
    ByteCursor in(data, len);
    in.skip(NTFS_RESERVED_LEN);
    size_t kept = NTFS_RESERVED_LEN;
    while (in.left() > NTFS_ATTR_HEADER_LEN) {
        size_t start = in.offset();
        zip_uint16_t tag = 0;
        zip_uint16_t size = 0;
        in.readU16(tag);
        in.readU16(size);
        if (!in.skip(size)) {
            // Nothing after a broken attribute can be trusted.
            break;
        }
        if (tag != NTFS_TAG_TIMES) {
            size_t whole = NTFS_ATTR_HEADER_LEN + size;
            memmove(data + kept, data + start, whole);
            kept += whole;
        }
    }

    // The field length is 16 bits and the times must be in the field, so
    // kept attributes give way, last first, until the times fit.
    if (kept + NTFS_TIMES_ATTR_LEN > FIELD_MAX_LEN) {
        size_t fits = NTFS_RESERVED_LEN;
        while (fits < kept) {
            size_t next = fits + NTFS_ATTR_HEADER_LEN + loadLe16(data + fits + 2);
            if (next + NTFS_TIMES_ATTR_LEN > FIELD_MAX_LEN) {
                break;
            }
            fits = next;
        }
        kept = fits;
    }

    ByteWriter out(data + kept, NTFS_TIMES_ATTR_LEN);
    putNtfsTimesAttribute(out, mtime, atime, btime);
    return static_cast<zip_uint16_t>(kept + NTFS_TIMES_ATTR_LEN);
}

struct timespec ExtraField::keptInUnixField(const struct timespec &t) {
    return keptTime(t, UNIX_FIELD_FIRST_SECOND, UNIX_FIELD_LAST_SECOND, 0, NANOSECONDS_PER_SECOND);
}

struct timespec ExtraField::keptInNtfsField(const struct timespec &t) {
    return keptTime(t, NTFS_FIRST_SECOND, NTFS_LAST_SECOND, NTFS_LAST_NANOSECONDS,
                    NANOSECONDS_PER_NTFS_TICK);
}
