// An empty archive in memory, to ask libzip what it would do (whether it
// stores a comment, how it decodes a name) without touching the mounted
// archive or any file.
#ifndef ORVANE_TREE_SCRATCHARCHIVE_H_
#define ORVANE_TREE_SCRATCHARCHIVE_H_

#include <zip.h>

// The new archive, which the caller ends with zip_discard (that frees its
// source and writes nothing); null when memory runs out.
zip_t *openScratchArchive();

#endif  // ORVANE_TREE_SCRATCHARCHIVE_H_
