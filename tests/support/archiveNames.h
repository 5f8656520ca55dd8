// The entry names that an archive holds, for tests that check which entries
// a change left, added or removed.
#ifndef ORVANE_TESTS_SUPPORT_ARCHIVENAMES_H_
#define ORVANE_TESTS_SUPPORT_ARCHIVENAMES_H_

#include <set>
#include <string>

#include <zip.h>

// The names, as stored, of the entries that libzip holds and that are not
// deleted.
std::set<std::string> entryNames(struct zip *zip);

// The names in the archive file at path, as a fresh libzip handle sees
// them; fails the test when the file does not open as an archive. libzip's
// consistency check, which refuses two names that libzip takes as one, is
// made unless checked is false.
std::set<std::string> entryNamesInFile(const std::string &path, bool checked = true);

#endif  // ORVANE_TESTS_SUPPORT_ARCHIVENAMES_H_
