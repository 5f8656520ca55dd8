#include "fsops/impliedDir.h"

#include <cerrno>
#include <string>

#include "fsops/newPath.h"
#include "tree/fileNode.h"

namespace {

// Whether node is an implied directory whose entry libzip would refuse at
// unmount.
bool entryRefused(OrvaneData &data, const FileNode *node, const RenameScope *rename) {
    // A new file has the same index as an implied directory until it is saved.
    if (!node->isTemporaryDir() || !node->is_dir()) {
        return false;
    }
    // A cut trailing "/" stays in full_name as a NUL byte.
    std::string entryName(node->full_name.c_str());
    entryName += '/';
    return checkNameFree(data, entryName, rename) != 0;
}

}  // namespace

int checkOwnChange(OrvaneData &data, const FileNode *node) {
    return entryRefused(data, node, nullptr) ? -EEXIST : 0;
}

int checkChildLeaving(OrvaneData &data, const FileNode *node, const RenameScope *rename) {
    const FileNode *dir = node->parent;
    if (dir == nullptr || dir->children.size() != 1) {
        return 0;
    }
    if (rename != nullptr) {
        const std::string::size_type slash = rename->newPath.rfind('/');
        const std::string newDir =
            slash == std::string::npos ? std::string() : rename->newPath.substr(0, slash);
        if (newDir == node->getParentName()) {
            return 0;
        }
    }
    return entryRefused(data, dir, rename) ? -EEXIST : 0;
}
