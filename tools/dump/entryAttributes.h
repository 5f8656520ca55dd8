// How archive-dump shows an entry's external attributes. libzip gives a host
// system number and a 32-bit word; the upper half (mode1) is read as a Unix
// mode, the lower half (mode2) as DOS attributes.
#ifndef ORVANE_TOOLS_DUMP_ENTRYATTRIBUTES_H_
#define ORVANE_TOOLS_DUMP_ENTRYATTRIBUTES_H_

#include <cstdio>

#include <zip.h>

// "DOS compatible", "UNIX", "Windows NTFS",
// "MVS (PKWARE) or Windows NTFS (Info-Zip)", or "unknown" for the others.
const char *hostSystemName(zip_uint8_t opsys);

// The attribute lines after an entry's header line:
//   UNIX, and DOS with file-type bits in mode1:
//     "  type: <file type>\n" and "  mode: <octal mode1> rwx rwx rwx \n"
//   DOS without them, Windows NTFS and MVS: "  attributes: RAHS\n"
//   any other host system: nothing.
void printAttributeLines(FILE *out, zip_uint8_t opsys, zip_uint32_t mode1, zip_uint32_t mode2);

#endif  // ORVANE_TOOLS_DUMP_ENTRYATTRIBUTES_H_
