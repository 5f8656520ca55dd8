// How a callback reaches its mount: the OrvaneData that the host handed to
// FUSE as private data, read from the request context of the calling thread.
// The library keeps no global state for a mount.
//
// REQUIRES: called from inside a callback of a mount whose private data is
// an OrvaneData, where FUSE has a request context current.
#ifndef ORVANE_FSOPS_CONTEXT_H_
#define ORVANE_FSOPS_CONTEXT_H_

#include <zip.h>

struct fuse_file_info;

class FileNode;
class OrvaneData;

OrvaneData *get_data();
struct zip *get_zip();
// path is in index form: no leading '/', the root being "". Null when the
// path is not in the index.
FileNode *get_file_node(const char *path);
// path as FUSE gives it: absolute, "/" being the root. Null when the path is
// empty or not in the index.
FileNode *get_path_node(const char *path);

// The node that orvane_open or orvane_create keeps in a file handle.
void set_handle_node(struct fuse_file_info *fi, FileNode *node);
FileNode *get_handle_node(const struct fuse_file_info *fi);

#endif  // ORVANE_FSOPS_CONTEXT_H_
