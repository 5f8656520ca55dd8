// Fuzzes the extra-field codec three ways on every input:
//  - every reader on the input taken as a field's data part, for every ID
//    and file type that changes the layout: no read outside the data, and
//    what a reader accepts is within the field's ranges;
//  - every builder on values drawn from the input, read back by its
//    reader: parse(build(x)) == x, to the precision the field keeps;
//  - the NTFS editor on the input taken as an old field: the result stays
//    in the buffer the contract asks for, keeps the reserved word, and
//    reads back as the new times.
// A broken expectation aborts, which libFuzzer reports as a crash.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"

namespace {

constexpr size_t FIELD_MAX_LEN = 0xFFFF;
constexpr zip_uint16_t PKWARE_FIXED_LEN = 12;
constexpr zip_uint16_t PKWARE_DEVICE_LEN = 20;
constexpr zip_uint16_t NTFS_NEW_LEN = 32;
constexpr size_t NTFS_TIMES_ATTR_LEN = 28;
constexpr long NANOS_PER_TICK = 100;
constexpr long MAX_NANOS = 999999999;
// FILETIME 0 (1601) and a time far enough ahead that seconds * 10^7 plus
// the epoch offset still fits 64 bits: the range an NTFS field can carry.
constexpr time_t NTFS_MIN_SECONDS = -11644473600;
constexpr time_t NTFS_MAX_SECONDS = 1000000000000;

const mode_t FILE_TYPES[] = {S_IFREG, S_IFLNK, S_IFDIR, S_IFIFO, S_IFCHR, S_IFBLK};

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                 \
        }                                                                            \
    } while (0)

bool isDevice(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

bool isUnsigned32(time_t t) { return t >= 0 && t <= static_cast<time_t>(UINT32_MAX); }

time_t low32(time_t t) { return static_cast<time_t>(static_cast<uint32_t>(t)); }

bool sameTick(const struct timespec &read, const struct timespec &written) {
    return read.tv_sec == written.tv_sec &&
           read.tv_nsec == written.tv_nsec / NANOS_PER_TICK * NANOS_PER_TICK;
}

bool validNtfsNanos(const struct timespec &t) {
    return t.tv_nsec >= 0 && t.tv_nsec <= MAX_NANOS && t.tv_nsec % NANOS_PER_TICK == 0;
}

void readEveryField(const zip_uint8_t *data, zip_uint16_t len) {
    bool hasM = false, hasA = false, hasC = false;
    time_t m = 0, a = 0, c = 0;
    if (ExtraField::parseExtTimeStamp(len, data, hasM, m, hasA, a, hasC, c)) {
        CHECK(len >= 1 + 4 * (hasM + hasA + hasC));
        CHECK(!hasM || isUnsigned32(m));
        CHECK(!hasA || isUnsigned32(a));
        CHECK(!hasC || isUnsigned32(c));
    }

    for (zip_uint16_t id :
         {FieldId::INFOZIP_UNIX_1, FieldId::PKWARE_UNIX, FieldId::INFOZIP_UNIX_2, FieldId::NTFS}) {
        bool hasIds = false;
        uid_t uid = 0;
        gid_t gid = 0;
        const bool ok = ExtraField::parseSimpleUnixField(id, len, data, hasIds, uid, gid, m, a);
        CHECK(!ok || id == FieldId::INFOZIP_UNIX_1 || id == FieldId::PKWARE_UNIX);
        if (ok) {
            CHECK(len >= 8 && isUnsigned32(m) && isUnsigned32(a));
            CHECK(hasIds == (len >= 12));
            CHECK(!hasIds || (uid <= 0xFFFF && gid <= 0xFFFF));
        }
    }

    for (zip_uint16_t id :
         {FieldId::INFOZIP_UNIX_2, FieldId::INFOZIP_NEW_UNIX, FieldId::INFOZIP_UNIX_1}) {
        uid_t uid = 0;
        gid_t gid = 0;
        const bool ok = ExtraField::parseUnixUidGidField(id, len, data, uid, gid);
        CHECK(!ok || id != FieldId::INFOZIP_UNIX_1);
        if (ok && id == FieldId::INFOZIP_UNIX_2) {
            CHECK(len >= 4 && uid <= 0xFFFF && gid <= 0xFFFF);
        }
        if (ok && id == FieldId::INFOZIP_NEW_UNIX) {
            CHECK(len >= 3 && data[0] == 1);
        }
    }

    for (mode_t type : FILE_TYPES) {
        uid_t uid = 0;
        gid_t gid = 0;
        dev_t dev = 1;
        const char *target = nullptr;
        zip_uint16_t targetLen = 1;
        if (!ExtraField::parsePkWareUnixField(len, data, type | 0644, m, a, uid, gid, dev, target,
                                              targetLen)) {
            CHECK(len < PKWARE_FIXED_LEN || (isDevice(type) && len < PKWARE_DEVICE_LEN));
            continue;
        }
        CHECK(isUnsigned32(m) && isUnsigned32(a) && uid <= 0xFFFF && gid <= 0xFFFF);
        if (isDevice(type)) {
            CHECK(len >= PKWARE_DEVICE_LEN && target == nullptr && targetLen == 0);
        } else {
            // The target points into the field, never past it.
            CHECK(dev == 0);
            CHECK(target == reinterpret_cast<const char *>(data) + PKWARE_FIXED_LEN);
            CHECK(targetLen == len - PKWARE_FIXED_LEN);
        }
    }

    struct timespec tm, ta, tb;
    if (ExtraField::parseNtfsExtraField(len, data, tm, ta, tb)) {
        CHECK(len >= NTFS_NEW_LEN);
        CHECK(validNtfsNanos(tm) && validNtfsNanos(ta) && validNtfsNanos(tb));
    }
}

struct timespec ntfsTime(FuzzedDataProvider &in) {
    struct timespec t;
    t.tv_sec = in.ConsumeIntegralInRange<time_t>(NTFS_MIN_SECONDS, NTFS_MAX_SECONDS);
    t.tv_nsec = in.ConsumeIntegralInRange<long>(0, MAX_NANOS);
    return t;
}

void roundTripBuilders(FuzzedDataProvider &in) {
    const time_t m = in.ConsumeIntegral<time_t>();
    const time_t a = in.ConsumeIntegral<time_t>();
    const time_t c = in.ConsumeIntegral<time_t>();
    const bool withC = in.ConsumeBool();
    const uid_t uid = in.ConsumeIntegral<uid_t>();
    const gid_t gid = in.ConsumeIntegral<gid_t>();
    const dev_t dev = in.ConsumeIntegral<dev_t>();
    const mode_t mode = FILE_TYPES[in.ConsumeIntegralInRange<size_t>(0, 5)] |
                        in.ConsumeIntegralInRange<mode_t>(0, 07777);

    zip_uint16_t len = 0;
    bool hasM, hasA, hasC;
    time_t rm = 0, ra = 0, rc = 0;
    const zip_uint8_t *field = ExtraField::createExtTimeStamp(ZIP_FL_LOCAL, m, a, withC, c, len);
    CHECK(len == (withC ? 13 : 9));
    CHECK(ExtraField::parseExtTimeStamp(len, field, hasM, rm, hasA, ra, hasC, rc));
    CHECK(hasM && hasA && hasC == withC);
    CHECK(rm == low32(m) && ra == low32(a) && (!withC || rc == low32(c)));
    // The central form holds the modification time alone under the same
    // flags, which the reader, not knowing the location, finds short.
    field = ExtraField::createExtTimeStamp(ZIP_FL_CENTRAL, m, a, withC, c, len);
    CHECK(len == 5);
    CHECK(!ExtraField::parseExtTimeStamp(len, field, hasM, rm, hasA, ra, hasC, rc));
    CHECK(hasM && hasA && hasC == withC && rm == low32(m));

    field = ExtraField::createPkWareUnixField(m, a, mode, uid, gid, dev, len);
    CHECK(len == (isDevice(mode) ? PKWARE_DEVICE_LEN : PKWARE_FIXED_LEN));
    uid_t ruid = 0;
    gid_t rgid = 0;
    dev_t rdev = 0;
    const char *target = nullptr;
    zip_uint16_t targetLen = 1;
    CHECK(ExtraField::parsePkWareUnixField(len, field, mode, rm, ra, ruid, rgid, rdev, target,
                                           targetLen));
    CHECK(rm == low32(m) && ra == low32(a));
    CHECK(ruid == (uid & 0xFFFF) && rgid == (gid & 0xFFFF));
    CHECK(rdev == (isDevice(mode) ? dev : 0));
    CHECK(targetLen == 0);
    bool hasIds = false;
    CHECK(ExtraField::parseSimpleUnixField(FieldId::PKWARE_UNIX, len, field, hasIds, ruid, rgid, rm,
                                           ra));
    CHECK(hasIds && ruid == (uid & 0xFFFF) && rgid == (gid & 0xFFFF));
    CHECK(rm == low32(m) && ra == low32(a));

    field = ExtraField::createInfoZipNewUnixField(uid, gid, len);
    CHECK(len == 11);
    CHECK(ExtraField::parseUnixUidGidField(FieldId::INFOZIP_NEW_UNIX, len, field, ruid, rgid));
    CHECK(ruid == uid && rgid == gid);

    const struct timespec tm = ntfsTime(in), ta = ntfsTime(in), tb = ntfsTime(in);
    field = ExtraField::createNtfsExtraField(tm, ta, tb, len);
    CHECK(len == NTFS_NEW_LEN);
    struct timespec rtm, rta, rtb;
    CHECK(ExtraField::parseNtfsExtraField(len, field, rtm, rta, rtb));
    CHECK(sameTick(rtm, tm) && sameTick(rta, ta) && sameTick(rtb, tb));
}

void editOldNtfsField(const zip_uint8_t *old, zip_uint16_t len, FuzzedDataProvider &in) {
    const struct timespec tm = ntfsTime(in), ta = ntfsTime(in), tb = ntfsTime(in);
    // Exactly the room the contract asks for, so that AddressSanitizer sees
    // a single byte written beyond it.
    const size_t room = std::max<size_t>(len + NTFS_TIMES_ATTR_LEN, NTFS_NEW_LEN);
    zip_uint8_t *field = new zip_uint8_t[room];
    memcpy(field, old, len);
    memset(field + len, 0xA5, room - len);

    const zip_uint16_t newLen = ExtraField::editNtfsExtraField(len, field, tm, ta, tb);
    CHECK(newLen >= NTFS_NEW_LEN && newLen <= room && newLen <= FIELD_MAX_LEN);
    if (len >= 4) {
        CHECK(memcmp(field, old, 4) == 0);
    }
    struct timespec rtm, rta, rtb;
    CHECK(ExtraField::parseNtfsExtraField(newLen, field, rtm, rta, rtb));
    CHECK(sameTick(rtm, tm) && sameTick(rta, ta) && sameTick(rtb, tb));
    // Editing the result again changes nothing but the times.
    zip_uint8_t *again = new zip_uint8_t[newLen + NTFS_TIMES_ATTR_LEN];
    memcpy(again, field, newLen);
    CHECK(ExtraField::editNtfsExtraField(newLen, again, tm, ta, tb) == newLen);
    CHECK(memcmp(again, field, newLen) == 0);
    delete[] again;
    delete[] field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const zip_uint16_t len = static_cast<zip_uint16_t>(std::min(size, FIELD_MAX_LEN));
    readEveryField(data, len);
    FuzzedDataProvider values(data, size);
    roundTripBuilders(values);
    FuzzedDataProvider times(data, size);
    editOldNtfsField(data, len, times);
    return 0;
}
