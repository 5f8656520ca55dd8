// Directories that only their children's paths imply (no entry of their
// own) and whose name libzip takes for another's: "\xc3\xa9" when the
// archive holds "\x82/", which libzip reads as CP437 "é/", or "\xff" beside
// "\xc2\xa0/" (see tree/libzipNames.h). At unmount libzip would refuse such
// a directory's entry, so it can keep only what every implied directory
// has: its place, through its children's paths, and the metadata that the
// next mount gives it. A change of its own metadata or comment, and the
// leaving of its last child, which would leave an empty directory that
// nothing implies, would be answered 0 and lost; they are refused with
// -EEXIST instead, and nothing changes. What its children do touches only
// its change time, which no entry keeps, and is saved without an entry for
// it (OrvaneData::save). The name counts as another's as checkNameFree
// decides for a new name, so a directory beside an implied one whose name
// libzip takes for its own counts too, even when neither has an entry.
#ifndef ORVANE_FSOPS_IMPLIEDDIR_H_
#define ORVANE_FSOPS_IMPLIEDDIR_H_

class FileNode;
class OrvaneData;
struct RenameScope;

// For chmod, chown, utimens and the comment's setxattr and removexattr of
// node. Returns 0, or -EEXIST when node is such a directory. Costs nothing
// for a node with an entry, and for an implied directory what
// checkNameFree costs. Throws std::bad_alloc.
int checkOwnChange(OrvaneData &data, const FileNode *node);

// node is to leave its directory: removed (rename null), or moved (rename
// describes the move, node its source); a move within the directory does
// not leave it. Returns 0, or -EEXIST when node is the last child of such
// a directory; the names that the move frees count as free. Costs nothing
// unless node is the only child of an implied directory, and then what
// checkNameFree costs. Throws std::bad_alloc.
int checkChildLeaving(OrvaneData &data, const FileNode *node, const RenameScope *rename = nullptr);

#endif  // ORVANE_FSOPS_IMPLIEDDIR_H_
