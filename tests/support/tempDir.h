// A fresh directory under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes away.
#ifndef ORVANE_TESTS_SUPPORT_TEMPDIR_H_
#define ORVANE_TESTS_SUPPORT_TEMPDIR_H_

#include <set>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// The whole contents of a file; fails the test when it cannot be read.
std::string readFileBytes(const std::string &path);
void writeFileBytes(const std::string &path, const std::string &bytes);

// The names in a directory, "." and ".." left out; fails the test when it
// cannot be read.
std::set<std::string> namesIn(const std::string &dir);

#endif  // ORVANE_TESTS_SUPPORT_TEMPDIR_H_
