// Writes ZIP archives byte by byte, for what libzip will not write: an
// entry that declares another size than its data holds (up to 2^64 - 1,
// through a ZIP64 field), any external-attributes word, two names that
// libzip takes as one. Entries are stored (method 0), in the order given,
// with the host system UNIX.
//
//   std::vector<RawEntry> e{{"big", "", 1ull << 63, 0100644u << 16}};
//   writeFileBytes(path, rawArchive(e));
#ifndef ORVANE_TESTS_SUPPORT_RAWARCHIVE_H_
#define ORVANE_TESTS_SUPPORT_RAWARCHIVE_H_

#include <cstdint>
#include <string>
#include <vector>

struct RawEntry {
    std::string name;
    std::string data;
    // The uncompressed size in both headers; 0xFFFFFFFF or more is written
    // as a ZIP64 field (sizes 0xFFFFFFFF in the headers, both real sizes in
    // the field).
    uint64_t declaredSize;
    uint32_t externalAttributes;
    // The general purpose flags of both headers: UTF8_NAME_FLAG says that
    // the name is UTF-8.
    uint16_t flags = 0;
};

// The general purpose flag of a name stored as UTF-8.
constexpr uint16_t UTF8_NAME_FLAG = 0x0800;

// The archive's bytes. The CRC is that of the data, so an entry whose
// declared size matches its data reads back whole. `stub` goes before the
// first entry, with every offset counted from the start of the file, as
// `zip -A` leaves a self-extracting archive.
std::string rawArchive(const std::vector<RawEntry> &entries, const std::string &stub = "");

// CRC-32 as ZIP uses it.
uint32_t zipCrc32(const std::string &data);

#endif  // ORVANE_TESTS_SUPPORT_RAWARCHIVE_H_
