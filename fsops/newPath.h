// Whether a path made while mounted (a new node, or a node's new path after
// a rename) can come back from the archive. The name is stored as it is
// made, and the next mount reads it through OrvaneData::convertFileName: a
// path that rule refuses would make that mount refuse the whole archive,
// and a name longer than a listing shows would be stored but never listed.
// Such a path is refused when it is made, before anything changes, rather
// than answered 0 and lost. So is a name that libzip would take for the name
// of another entry (see tree/libzipNames.h): it would refuse it when the
// name reaches it, at once or at unmount.
#ifndef ORVANE_FSOPS_NEWPATH_H_
#define ORVANE_FSOPS_NEWPATH_H_

#include <string>
#include <vector>

#include <zip.h>

#include "fsops/nameLength.h"

class LibzipNames;

// key is in index form (no leading '/'); isDir says whether the node at it
// is a directory. Returns 0, or -ENAMETOOLONG when the last component is
// longer than MAX_NAME_LENGTH bytes or the mount would refuse the path as
// an entry name. Throws std::bad_alloc.
int checkNewPath(const char *key, bool isDir);

// entryName is a path as the archive stores it: no leading '/', a
// directory's ending in '/'. Returns 0, or -ENAMETOOLONG when the mount
// would refuse it as an entry name; its components are not measured, so a
// descendant moved with its directory keeps whatever name it has. Throws
// std::bad_alloc.
int checkEntryName(const std::string &entryName);

// entryName as in checkEntryName. Returns 0, or -EEXIST when libzip would
// take it for the name of an archive entry that is not in `owned`: the
// sorted indices of the entries that the change itself moves or removes,
// whose names it frees. Nodes that have no entry yet are not asked about.
// Throws std::bad_alloc.
int checkNameFree(LibzipNames &names, const std::string &entryName,
                  const std::vector<zip_int64_t> &owned = {});

#endif  // ORVANE_FSOPS_NEWPATH_H_
