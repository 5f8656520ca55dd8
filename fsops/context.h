// How a callback reaches its mount: the OrvaneData that the host handed to
// FUSE as private data, read from the request context of the calling thread.
// The library keeps no global state for a mount.
//
// REQUIRES: called from inside a callback of a mount whose private data is
// an OrvaneData, where FUSE has a request context current.
#ifndef ORVANE_FSOPS_CONTEXT_H_
#define ORVANE_FSOPS_CONTEXT_H_

#include <zip.h>

class FileNode;
class OrvaneData;

OrvaneData *get_data();
struct zip *get_zip();
// path is in index form: no leading '/', the root being "". Null when the
// path is not in the index.
FileNode *get_file_node(const char *path);

#endif  // ORVANE_FSOPS_CONTEXT_H_
