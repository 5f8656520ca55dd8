/*
 * Builds ZIP archive bytes by hand. Each entry appends a local header, its name, an optional ZIP64
 * field and its data to one string, and a matching central header to a second string. An end
 * record that points at the second string closes the file. commonFields and zip64Field are
 * computed once per entry and used in both headers, so the two headers always agree. zipCrc32
 * supplies the checksum that both headers carry.
 */
#include "tests/support/rawArchive.h"

#include "tests/support/archiveBuilder.h"

namespace {

const uint32_t LOCAL_HEADER = 0x04034b50;
const uint32_t CENTRAL_HEADER = 0x02014b50;
const uint32_t END_OF_CENTRAL_DIRECTORY = 0x06054b50;
const uint16_t ZIP64_FIELD = 0x0001;
// 4.5: what a reader needs for ZIP64 fields.
const uint16_t VERSION_ZIP64 = 45;
const uint16_t MADE_BY_UNIX = (3 << 8) | VERSION_ZIP64;
const uint32_t ZIP64_MARK = 0xFFFFFFFF;
// 2020-01-01 00:00 in DOS date and time.
const uint16_t DOS_TIME = 0;
// Year offset 40 goes in bits 9 to 15, month 1 in bits 5 to 8 and day 1 in bits 0 to 4: 40*512 +
// 32 + 1 = 20513.
const uint16_t DOS_DATE = ((2020 - 1980) << 9) | (1 << 5) | 1;

// 0xFFFFFFFF is itself the marker, so a declared size equal to it also needs the ZIP64 field.
bool needsZip64(uint64_t size) { return size >= ZIP64_MARK; }

// The fields from "version needed" to the extra length, shared by the
// local and the central header.
std::string commonFields(const RawEntry &e, const std::string &extra) {
    const bool zip64 = needsZip64(e.declaredSize);
    std::string out;
    out += le16(VERSION_ZIP64);
    out += le16(e.flags);
    out += le16(0);  // stored
    out += le16(DOS_TIME);
    out += le16(DOS_DATE);
    out += le32(zipCrc32(e.data));
    out += le32(zip64 ? ZIP64_MARK : static_cast<uint32_t>(e.data.size()));
    out += le32(zip64 ? ZIP64_MARK : static_cast<uint32_t>(e.declaredSize));
    out += le16(static_cast<uint16_t>(e.name.size()));
    out += le16(static_cast<uint16_t>(extra.size()));
    return out;
}

std::string zip64Field(const RawEntry &e) {
    if (!needsZip64(e.declaredSize)) {
        return "";
    }
    // Uncompressed size first, then compressed size.
    return le16(ZIP64_FIELD) + le16(16) + le64(e.declaredSize) + le64(e.data.size());
}

}  // namespace

uint32_t zipCrc32(const std::string &data) {
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) {
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // reflected polynomial is XORed in only then; empty data gives ~0xFFFFFFFF = 0.
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
    }
    return ~crc;
}

std::string rawArchive(const std::vector<RawEntry> &entries, const std::string &stub) {
    std::string local = stub;
    std::string central;
    for (const RawEntry &e : entries) {
        const std::string extra = zip64Field(e);
        const uint32_t offset = static_cast<uint32_t>(local.size());
        local += le32(LOCAL_HEADER) + commonFields(e, extra) + e.name + extra + e.data;
        central += le32(CENTRAL_HEADER) + le16(MADE_BY_UNIX) + commonFields(e, extra);
        central += le16(0);  // comment length
        central += le16(0);  // disk number
        central += le16(0);  // internal attributes
        central += le32(e.externalAttributes);
        central += le32(offset);
        central += e.name + extra;
    }
    std::string end = le32(END_OF_CENTRAL_DIRECTORY);
    end += le16(0) + le16(0);  // this disk, the central directory's disk
    end += le16(static_cast<uint16_t>(entries.size()));
    end += le16(static_cast<uint16_t>(entries.size()));
    end += le32(static_cast<uint32_t>(central.size()));
    // The central directory starts right after the last entry's data, so its offset is the length
    // of everything before it, stub included.
    end += le32(static_cast<uint32_t>(local.size()));
    end += le16(0);  // archive comment length
    return local + central + end;
}
