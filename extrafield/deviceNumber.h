// A device number as the PKWARE Unix field (0x000d) carries it, split into
// major and minor, and back. dev_t values use the layout of glibc's and
// bionic's makedev(): 12 low bits of major at 8..19, 8 low bits of minor at
// 0..7, the rest of minor at 20..43 and the rest of major at 44..63. Spelled
// out here rather than taken from <sys/sysmacros.h>, so that a stored
// device number means the same on every host that reads the archive.
#ifndef ORVANE_EXTRAFIELD_DEVICENUMBER_H_
#define ORVANE_EXTRAFIELD_DEVICENUMBER_H_

#include <zip.h>

namespace DeviceNumber {

constexpr zip_uint64_t fromMajorMinor(zip_uint32_t major, zip_uint32_t minor) {
    return ((zip_uint64_t{major} & 0xFFFFF000) << 32) | ((zip_uint64_t{major} & 0xFFF) << 8) |
           ((zip_uint64_t{minor} & 0xFFFFFF00) << 12) | (zip_uint64_t{minor} & 0xFF);
}

constexpr zip_uint32_t majorOf(zip_uint64_t dev) {
    return static_cast<zip_uint32_t>(((dev >> 32) & 0xFFFFF000) | ((dev >> 8) & 0xFFF));
}

constexpr zip_uint32_t minorOf(zip_uint64_t dev) {
    return static_cast<zip_uint32_t>(((dev >> 12) & 0xFFFFFF00) | (dev & 0xFF));
}

}  // namespace DeviceNumber

#endif  // ORVANE_EXTRAFIELD_DEVICENUMBER_H_
