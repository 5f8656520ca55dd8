// The MS-DOS attribute bits that the lower half of an entry's
// external-attributes word carries (the upper half holds a Unix mode when
// the entry was made on Unix). The tree reads and writes them; archive-dump
// shows them as letters.
#ifndef ORVANE_EXTRAFIELD_DOSATTRIBUTES_H_
#define ORVANE_EXTRAFIELD_DOSATTRIBUTES_H_

#include <zip.h>

namespace DosAttribute {

constexpr zip_uint32_t READ_ONLY = 0x01;
constexpr zip_uint32_t HIDDEN = 0x02;
constexpr zip_uint32_t SYSTEM = 0x04;
constexpr zip_uint32_t DIRECTORY = 0x10;
constexpr zip_uint32_t ARCHIVE = 0x20;

}  // namespace DosAttribute

#endif  // ORVANE_EXTRAFIELD_DOSATTRIBUTES_H_
