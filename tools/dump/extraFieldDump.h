// How archive-dump shows one extra field: after the line start that the
// caller printed ("  0x5455 len=13 local: "), the field's raw bytes, then,
// for the six fields that carry Unix metadata and times, the decoded values:
//
//   0x000A NTFS, 0x000D PKWARE Unix, 0x5455 extended timestamp,
//   0x5855 Info-ZIP Unix v1, 0x7855 Info-ZIP Unix v2, 0x7875 Info-ZIP Unix (new)
//
// Decoding never reads past the field; a field that does not decode gets a
// failure line (nothing for 0x7855 and a short 0x7875) and the listing goes
// on. Times print in local time.
#ifndef ORVANE_TOOLS_DUMP_EXTRAFIELDDUMP_H_
#define ORVANE_TOOLS_DUMP_EXTRAFIELDDUMP_H_

#include <cstdio>

#include <zip.h>

// data holds len bytes. central tells a central-directory field from a local
// one (0x5455 differs); mode1 is the entry's Unix mode, which tells whether
// a PKWARE Unix field ends in a device number or a link target. Returns
// false when a time line failed (see printTimespec), after its message on
// err; the listing must then end with status 1.
bool printExtraField(FILE *out, FILE *err, zip_uint16_t id, zip_uint16_t len,
                     const zip_uint8_t *data, bool central, zip_uint32_t mode1);

#endif  // ORVANE_TOOLS_DUMP_EXTRAFIELDDUMP_H_
