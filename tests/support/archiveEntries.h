// Reads what an archive holds after a mount ended, through libzip.
#ifndef ORVANE_TESTS_SUPPORT_ARCHIVEENTRIES_H_
#define ORVANE_TESTS_SUPPORT_ARCHIVEENTRIES_H_

#include <string>

// The contents of the entry `name` into out; false when the archive cannot
// be opened, holds no such entry, or the entry cannot be read whole.
bool readEntry(const std::string &archive, const std::string &name, std::string &out);

#endif  // ORVANE_TESTS_SUPPORT_ARCHIVEENTRIES_H_
