// Scratch archives for the benchmarks: a temporary directory that removes
// itself, and an archive written through libzip from a list of entries.
//
// The benchmarks build their archives at start so that no test data lives in
// the repository and every size can be changed in one place.
#ifndef ORVANE_BENCH_SUPPORT_BENCHARCHIVE_H_
#define ORVANE_BENCH_SUPPORT_BENCHARCHIVE_H_

#include <cstddef>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away. Throws std::runtime_error when it cannot be made.
class BenchDir {
public:
    BenchDir();
    ~BenchDir();
    BenchDir(const BenchDir &) = delete;
    BenchDir &operator=(const BenchDir &) = delete;

    // path + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

struct BenchEntry {
    std::string name;
    // Not copied: must outlive writeBenchArchive. Null for an empty entry.
    const std::string *data = nullptr;
    bool deflate = false;
};

// Writes a new archive at path holding the entries in the given order.
// Throws std::runtime_error with libzip's message on any failure.
void writeBenchArchive(const std::string &path, const std::vector<BenchEntry> &entries);

// Bytes that deflate about as well as ordinary text or code (roughly 3:1),
// so that the compressed case does real inflate work; the same for every
// run, so runs compare.
std::string compressibleBytes(size_t size);

#endif  // ORVANE_BENCH_SUPPORT_BENCHARCHIVE_H_
