// Makes chosen libzip calls of a test program fail as libzip fails them when
// memory runs out, to reach what no archive makes libzip refuse: a name put
// back after a refused move, a new directory's entry deleted again. The
// program is linked with --wrap for zip_file_rename and zip_delete (see
// CMakeLists.txt); every call that no refusal names goes through to libzip.
// Single-threaded use only.
#ifndef ORVANE_TESTS_FSOPS_LIBZIPREFUSALS_H_
#define ORVANE_TESTS_FSOPS_LIBZIPREFUSALS_H_

#include <string>

#include <zip.h>

// From now on, libzip refuses to give an entry of archive `za` the name
// `name` (as zip_file_rename is given it), with ZIP_ER_MEMORY.
void refuseRenamesTo(zip_t *za, const std::string &name);
// From now on, libzip refuses to delete any entry of `za`, with
// ZIP_ER_MEMORY.
void refuseDeletes(zip_t *za);
// Lets every call through again.
void stopRefusing();
// How many calls were refused since the last stopRefusing.
int refusedCalls();

#endif  // ORVANE_TESTS_FSOPS_LIBZIPREFUSALS_H_
