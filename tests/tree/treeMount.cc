/*
 * Helpers that open an archive the way the mount does and read the tree back out. openArchive
 * hands libzip's handle and the current directory to a new OrvaneData, and discards the handle
 * itself when getcwd fails, since no object owns it then. mountArchive then runs build_tree,
 * turning a thrown exception into the error string and dropping the object. The reading helpers
 * copy names out, so tests compare values.
 */
#include "tests/tree/treeMount.h"

#include <limits.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

std::unique_ptr<OrvaneData> openArchive(const std::string &path, bool readonly,
                                        bool alwaysNtfsTimes) {
    int err = 0;
    struct zip *za = zip_open(path.c_str(), readonly ? ZIP_RDONLY : ZIP_CREATE, &err);
    if (za == NULL) {
        ADD_FAILURE() << "zip_open(" << path << ") failed with " << err;
        return nullptr;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL) {
        ADD_FAILURE() << "getcwd failed";
        zip_discard(za);
        return nullptr;
    }
    return std::unique_ptr<OrvaneData>(new OrvaneData(path.c_str(), za, cwd, alwaysNtfsTimes));
}

Mount mountArchive(const std::string &path, bool readonly, bool alwaysNtfsTimes) {
    Mount m;
    m.data = openArchive(path, readonly, alwaysNtfsTimes);
    if (!m.data) {
        m.error = "cannot open";
        return m;
    }
    try {
        m.data->build_tree(readonly);
    } catch (const std::exception &e) {
        m.error = e.what();
        m.data.reset();
    }
    return m;
}

std::vector<std::string> childNames(const FileNode *dir) {
    std::vector<std::string> names;
    for (const FileNode *child : dir->children) {
        names.push_back(child->name);
    }
    return names;
}

std::vector<std::string> indexPaths(const OrvaneData &data) {
    std::vector<std::string> paths;
    for (const auto &kv : data.files) {
        paths.push_back(kv.first);
    }
    return paths;
}

std::string pathOf(const FileNode *node) { return node->full_name.c_str(); }
