// Opens an archive the way the mount does (zip_open, OrvaneData, build_tree;
// on a refusal the object is deleted at once, closing the archive), and a few
// ways to look at the resulting tree.
#ifndef ORVANE_TESTS_TREE_TREEMOUNT_H_
#define ORVANE_TESTS_TREE_TREEMOUNT_H_

#include <memory>
#include <string>
#include <vector>

#include "tree/fileNode.h"
#include "tree/orvaneData.h"

// The archive opened read-only or read-write (created when missing), with
// the object constructed but no tree built. Fails the test and returns null
// when libzip cannot open it. alwaysNtfsTimes is the mount's NTFS-times flag.
std::unique_ptr<OrvaneData> openArchive(const std::string &path, bool readonly,
                                        bool alwaysNtfsTimes = false);

struct Mount {
    std::unique_ptr<OrvaneData> data;  // null when building was refused
    std::string error;                 // the refusal's message
};
Mount mountArchive(const std::string &path, bool readonly, bool alwaysNtfsTimes = false);

// The base names of a directory's children, in list order.
std::vector<std::string> childNames(const FileNode *dir);
// Every path in the index, in index order (the root as "").
std::vector<std::string> indexPaths(const OrvaneData &data);
// full_name read as the NUL-terminated string that every user reads.
std::string pathOf(const FileNode *node);

#endif  // ORVANE_TESTS_TREE_TREEMOUNT_H_
