// The longest name of one path component that the mount shows: statfs
// announces it, readdir leaves longer names out (an archive may hold any),
// and a new node or a rename is refused a longer one, which would be stored
// but never listed.
#ifndef ORVANE_FSOPS_NAMELENGTH_H_
#define ORVANE_FSOPS_NAMELENGTH_H_

#include <cstddef>

constexpr size_t MAX_NAME_LENGTH = 255;

#endif  // ORVANE_FSOPS_NAMELENGTH_H_
