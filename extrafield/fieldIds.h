// IDs of the ZIP extra fields that carry Unix metadata and times. The codec
// decodes their data parts; the tree model picks fields by these IDs.
#ifndef ORVANE_EXTRAFIELD_FIELDIDS_H_
#define ORVANE_EXTRAFIELD_FIELDIDS_H_

#include <zip.h>

namespace FieldId {

constexpr zip_uint16_t NTFS = 0x000a;              // times with 100 ns ticks
constexpr zip_uint16_t PKWARE_UNIX = 0x000d;       // times, owner, device or link
constexpr zip_uint16_t EXT_TIMESTAMP = 0x5455;     // 32-bit Unix times
constexpr zip_uint16_t INFOZIP_UNIX_1 = 0x5855;    // times, 16-bit owner
constexpr zip_uint16_t INFOZIP_UNIX_2 = 0x7855;    // 16-bit owner
constexpr zip_uint16_t INFOZIP_NEW_UNIX = 0x7875;  // owner of any width

}  // namespace FieldId

#endif  // ORVANE_EXTRAFIELD_FIELDIDS_H_
