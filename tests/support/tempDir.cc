/*
 * Creates a unique directory for each TempDir through mkdtemp and deletes it recursively in the
 * destructor. It also gives tests helpers that read and write whole files and list a directory.
 * Problems are reported as test failures, except a directory that cannot be created, which throws.
 */
#include "tests/support/tempDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

void removeTree(const std::string &path) {
    // Tests make only plain files, links and directories below their
    // directory; nftw is not needed for that.
    std::string cmd = "rm -rf -- '" + path + "'";
    // Failure is reported rather than thrown, since this runs from the destructor.
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << "cannot remove " << path;
    }
}

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string templ =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/orvane-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, which needs the string's own writable
    // buffer.
    if (mkdtemp(&templ[0]) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + templ);
    }
    path_ = templ;
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::file(const std::string &name) const { return path_ + "/" + name; }

std::string readFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::set<std::string> namesIn(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ADD_FAILURE() << "cannot list " << dir << ": " << strerror(errno);
        return names;
    }
    while (const struct dirent *e = readdir(d)) {
        // The set returns the names sorted, not in readdir order.
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
        }
    }
    closedir(d);
    return names;
}
