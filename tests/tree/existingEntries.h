// Test helper: writes an archive with one entry per given definition, opens it
// read-only and makes the DataNode of every entry with
// DataNode::createExisting. The archive stays open while the object lives.
#ifndef ORVANE_TESTS_TREE_EXISTINGENTRIES_H_
#define ORVANE_TESTS_TREE_EXISTINGENTRIES_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tree/dataNode.h"

struct EntryDef {
    mode_t mode;
    std::string contents;
    std::vector<ArchiveBuilder::Extra> extras;
};

class ExistingEntries {
public:
    // The archive goes to dir/name.
    ExistingEntries(const TempDir &dir, const std::vector<EntryDef> &defs,
                    const std::string &name = "entries.zip")
        : path(dir.file(name)) {
        ArchiveBuilder b;
        for (size_t i = 0; i < defs.size(); ++i) {
            b.file("e" + std::to_string(i), defs[i].contents).mtime(1262304000 + 2 * i);
            for (const ArchiveBuilder::Extra &x : defs[i].extras) {
                b.extra(x.id, x.data, x.where);
            }
        }
        b.write(path);
        open(defs);
    }

    // Opens an archive written elsewhere; entry i gets defs[i].mode.
    ExistingEntries(const std::string &archive, const std::vector<EntryDef> &defs) : path(archive) {
        open(defs);
    }

    ~ExistingEntries() {
        nodes.clear();
        if (zip != nullptr) {
            zip_discard(zip);
        }
    }

    // The entry's modification time as libzip reports it.
    time_t entryMtime(size_t i) const {
        zip_stat_t st;
        EXPECT_EQ(0, zip_stat_index(zip, i, 0, &st));
        return st.mtime;
    }

    std::string path;
    zip_t *zip = nullptr;
    std::vector<std::shared_ptr<DataNode>> nodes;

private:
    void open(const std::vector<EntryDef> &defs) {
        int err = 0;
        zip = zip_open(path.c_str(), ZIP_RDONLY, &err);
        if (zip == nullptr) {
            ADD_FAILURE() << "cannot open " << path << ": " << err;
            throw std::runtime_error("zip_open");
        }
        for (size_t i = 0; i < defs.size(); ++i) {
            nodes.push_back(DataNode::createExisting(zip, i, defs[i].mode));
        }
    }
};

// Everything of a node's contents, read between an open and a close.
inline std::string readAll(DataNode &n, struct zip *zip) {
    if (n.open(zip) != 0) {
        ADD_FAILURE() << "open failed";
        return "";
    }
    std::string out(static_cast<size_t>(n.size()), '\0');
    int got = n.read(&out[0], out.size(), 0);
    EXPECT_EQ(static_cast<int>(out.size()), got);
    n.close();
    return out;
}

#endif  // ORVANE_TESTS_TREE_EXISTINGENTRIES_H_
