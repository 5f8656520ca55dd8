/*
 * Creates the benchmarks' scratch files. BenchDir makes a unique directory under $TMPDIR, falling
 * back to /tmp, and deletes its whole tree when destroyed. writeBenchArchive adds each entry as a
 * zero-copy buffer source and then sets its compression method. On any libzip failure it discards
 * the archive and throws. compressibleBytes gives the same text-like bytes on every run.
 */
#include "bench/support/benchArchive.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <stdexcept>

#include <zip.h>

namespace {

// nftw stops the walk as soon as this returns nonzero, so the first failed removal ends the
// cleanup.
int removeOne(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

std::string zipError(zip_t *za, const std::string &what) { return what + ": " + zip_strerror(za); }

}  // namespace

BenchDir::BenchDir() {
    const char *base = getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvane-bench-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so templ holds the real name afterwards.
    if (mkdtemp(&templ[0]) == nullptr) {
        throw std::runtime_error("cannot make a directory from " + templ);
    }
    path_ = templ;
}

BenchDir::~BenchDir() {
    // Depth first, so that every directory is empty when its turn comes.
    nftw(path_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string BenchDir::file(const std::string &name) const { return path_ + "/" + name; }

void writeBenchArchive(const std::string &path, const std::vector<BenchEntry> &entries) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    for (const BenchEntry &e : entries) {
        // An entry without data becomes a zero-length source.
        const void *bytes = e.data != nullptr ? e.data->data() : nullptr;
        zip_uint64_t size = e.data != nullptr ? e.data->size() : 0;
        zip_source_t *src = zip_source_buffer(za, bytes, size, 0);
        if (src == nullptr) {
            // The message is read before zip_discard frees the handle it lives in.
            std::string msg = zipError(za, "zip_source_buffer");
            zip_discard(za);
            throw std::runtime_error(msg);
        }
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        if (idx < 0) {
            // Adding failed, so the source is still ours.
            zip_source_free(src);
            std::string msg = zipError(za, "zip_file_add " + e.name);
            zip_discard(za);
            throw std::runtime_error(msg);
        }
        zip_int32_t method = e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
        if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) != 0) {
            std::string msg = zipError(za, "zip_set_file_compression");
            zip_discard(za);
            throw std::runtime_error(msg);
        }
    }
    // The contents are only read and compressed here, which is why the entry strings must live
    // until now.
    if (zip_close(za) != 0) {
        std::string msg = zipError(za, "zip_close " + path);
        zip_discard(za);
        throw std::runtime_error(msg);
    }
}

std::string compressibleBytes(size_t size) {
    // Words drawn from a small vocabulary by a fixed xorshift generator.
    static const char *const words[] = {"zip ",   "entry ", "chunk ",  "buffer ", "node ",
                                        "path\n", "index ", "mount ",  "data ",   "tree ",
                                        "file ",  "read ",  "write\n", "time ",   "owner "};
    const size_t wordCount = sizeof words / sizeof words[0];
    std::string out;
    out.reserve(size);
    // The fixed seed makes every run produce the same bytes.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    while (out.size() < size) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out += words[state % wordCount];
    }
    // The last word can overshoot: with 6 bytes written, 8 wanted and a 7-byte word, 13 shrink to
    // 8.
    out.resize(size);
    return out;
}
