/*
 * Maps compression and encryption method numbers to printable names through two fixed tables. One
 * lookup template scans a table in order and falls back to "UNKNOWN".
 */
#include "tools/dump/methodNames.h"

#include <cstddef>

namespace {

struct MethodName {
    zip_uint16_t method;
    const char *name;
};

// Numbers missing from the table, such as 20 to 94 or 99, get "UNKNOWN".
const MethodName COMPRESSION_NAMES[] = {
    {0, "stored (uncompressed)"},
    {1, "shrunk"},
    {2, "reduced with factor 1"},
    {3, "reduced with factor 2"},
    {4, "reduced with factor 3"},
    {5, "reduced with factor 4"},
    {6, "imploded"},
    {7, "tokenizing compression"},
    {8, "deflated"},
    {9, "deflate64"},
    {10, "PKWARE imploding"},
    {11, "Reserved by PKWARE"},
    {12, "BZIP2"},
    {13, "Reserved by PKWARE"},
    {14, "LZMA (EFS)"},
    {15, "Reserved by PKWARE"},
    {16, "Reserved by PKWARE"},
    {17, "Reserved by PKWARE"},
    {18, "IBM TERSE (new)"},
    {19, "IBM LZ77 z Architecture (PFS)"},
    {95, "XZ"},
    {96, "JPEG"},
    {97, "WavPack"},
    {98, "PPMd version I, Rev 1"},
};

// Strong-encryption algorithm identifiers. The AES names end in a blank.
const MethodName ENCRYPTION_NAMES[] = {
    {0, "none"},          {0x6601, "DES"},      {0x6602, "RC2 (version needed to extract < 5.2)"},
    {0x6603, "3DES 168"}, {0x6609, "3DES 112"}, {0x660E, "AES 128 "},
    {0x660F, "AES 192 "}, {0x6610, "AES 256 "}, {0x6702, "RC2 (version needed to extract >= 5.2)"},
    {0x6720, "Blowfish"}, {0x6721, "Twofish"},  {0x6801, "RC4"},
};

const char UNKNOWN_METHOD[] = "UNKNOWN";

// N is deduced from the array, so the loop covers each row, and the first row with the number
// wins.
template <size_t N>
const char *findName(const MethodName (&names)[N], zip_uint16_t method) {
    for (const MethodName &m : names) {
        if (m.method == method) {
            return m.name;
        }
    }
    return UNKNOWN_METHOD;
}

}  // namespace

const char *compressionMethodName(zip_uint16_t method) {
    return findName(COMPRESSION_NAMES, method);
}

const char *encryptionMethodName(zip_uint16_t method) { return findName(ENCRYPTION_NAMES, method); }
