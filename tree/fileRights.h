// The rights that a save's new archive takes over from the file it replaces:
// owner and group, permission bits with the set-ID bits, the access ACL and
// the extended attributes of the user namespace. Anything less would widen
// or narrow who may use the archive at every save: with an access ACL the
// group permission bits are only its mask, a default ACL of the directory
// would hand a new file entries that the archive never had, and a set-ID
// bit kept on a file that now belongs to someone else hands out that
// someone's rights.
//
// Threads: none of its own; the files are the caller's.
#ifndef ORVANE_TREE_FILERIGHTS_H_
#define ORVANE_TREE_FILERIGHTS_H_

#include <string>
#include <vector>

#include <sys/stat.h>

// One right that could not be carried over: what it is ("the owner", "the
// access ACL", "the extended attribute user.x") and the errno value that
// stopped it. `narrowed` says that the file was given fewer permissions than
// the old one instead (see carryRights).
struct RightsProblem {
    std::string what;
    int error;
    bool narrowed = false;
};

// Gives `to`, a new file that this process made and may still change, the
// rights of `from`, whose fstat is `old`: owner and group, then the user.*
// extended attributes, the access ACL (or none where `from` has none, so an
// ACL inherited from the directory goes), and last the permission bits with
// the set-ID and sticky bits. Where the owner or the group cannot be given,
// the set-ID bits are dropped, as `cp -p` drops them. Where the access ACL
// cannot be carried, `to` keeps no ACL and its group permission bits give no
// more than the old ACL's entry for the owning group gave (nothing when that
// is unknown, or when an inherited ACL cannot be removed), so the new file
// is never open to more than the old one. Returns what could not be
// carried; empty when `to` has exactly the rights of `from`. Throws
// std::bad_alloc.
std::vector<RightsProblem> carryRights(int from, const struct stat &old, int to);

#endif  // ORVANE_TREE_FILERIGHTS_H_
