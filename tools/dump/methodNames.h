// Names of the compression and encryption methods that libzip reports in an
// entry's statistics, as archive-dump prints them.
#ifndef ORVANE_TOOLS_DUMP_METHODNAMES_H_
#define ORVANE_TOOLS_DUMP_METHODNAMES_H_

#include <zip.h>

// The name of a compression method number; "UNKNOWN" for numbers that
// name no method.
const char *compressionMethodName(zip_uint16_t method);

// The name of a strong-encryption algorithm identifier, or "none" for 0.
// libzip's own numbers for traditional PKWARE encryption, AES and methods it
// does not know are no such identifiers and give "UNKNOWN".
const char *encryptionMethodName(zip_uint16_t method);

#endif  // ORVANE_TOOLS_DUMP_METHODNAMES_H_
