// Loading an entry's contents at open: the buffer's loading constructor on
// a stored and a deflated 32 MiB entry, and the data node around it, whose
// contents are read once and shared by every further open.
//
// The archive is written to a temporary directory at start; the page cache
// holds it after the first iteration, so the numbers are libzip plus the
// buffer, not the disk.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <zip.h>

#include "bench/support/benchArchive.h"
#include "bench/support/memoryUse.h"
#include "tree/bigBuffer.h"
#include "tree/dataNode.h"

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t entrySize = 32 * MiB;
// Entry indexes in the archive below.
constexpr zip_uint64_t STORED = 0;
constexpr zip_uint64_t DEFLATED = 1;

// One archive for the whole program, removed at exit.
class LoadArchive {
public:
    LoadArchive() {
        std::string contents = compressibleBytes(entrySize);
        writeBenchArchive(path(), {{"stored", &contents, false}, {"deflated", &contents, true}});
    }
    std::string path() const { return dir_.file("load.zip"); }

    // A read-only handle; the caller closes it.
    zip_t *open() const {
        int err = 0;
        zip_t *za = zip_open(path().c_str(), ZIP_RDONLY, &err);
        if (za == nullptr) {
            throw std::runtime_error("cannot open " + path());
        }
        return za;
    }

private:
    BenchDir dir_;
};

const LoadArchive &archive() {
    static LoadArchive a;
    return a;
}

// Loads the whole entry into a fresh buffer per iteration. heap_per_byte is
// the heap the loaded buffer holds per content byte: 4096-byte blocks plus
// malloc's header and the chunk vector, a little above 1, and nothing is
// left over from an intermediate copy.
void BM_LoadEntry(benchmark::State &state) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(state.range(0));
    zip_t *za = archive().open();
    double heapHeld = 0;
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = heapBytesInUse();
        state.ResumeTiming();
        BigBuffer *buffer = new BigBuffer(za, index, entrySize);
        state.PauseTiming();
        heapHeld += static_cast<double>(heapBytesInUse()) - static_cast<double>(before);
        if (buffer->len != entrySize) {
            state.SkipWithError("loaded length differs from the entry");
        }
        delete buffer;
        state.ResumeTiming();
    }
    zip_close(za);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entrySize));
    state.counters["heap_per_byte"] =
        heapHeld / static_cast<double>(state.iterations()) / static_cast<double>(entrySize);
}
BENCHMARK(BM_LoadEntry)
    ->ArgName("deflated")
    ->Arg(STORED)
    ->Arg(DEFLATED)
    ->Unit(benchmark::kMillisecond);

// A whole open-read-close cycle of an unchanged file through the data node,
// reading in the 128 KiB requests that the kernel sends.
void BM_OpenReadClose(benchmark::State &state) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(state.range(0));
    zip_t *za = archive().open();
    std::shared_ptr<DataNode> node = DataNode::createExisting(za, index, S_IFREG | 0644);
    std::string out(128 * 1024, '\0');
    for (auto _ : state) {
        if (node->open(za) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (size_t off = 0; off < entrySize; off += out.size()) {
            int got = node->read(&out[0], out.size(), off);
            benchmark::DoNotOptimize(got);
        }
        node->close();
    }
    node.reset();
    zip_close(za);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * entrySize));
}
BENCHMARK(BM_OpenReadClose)
    ->ArgName("deflated")
    ->Arg(STORED)
    ->Arg(DEFLATED)
    ->Unit(benchmark::kMillisecond);

// Further opens while one handle keeps the contents loaded: a count, no
// load, so their time does not depend on the file's size.
void BM_OpenWhileLoaded(benchmark::State &state) {
    zip_t *za = archive().open();
    std::shared_ptr<DataNode> node = DataNode::createExisting(za, STORED, S_IFREG | 0644);
    if (node->open(za) != 0) {
        state.SkipWithError("first open failed");
    }
    size_t before = heapBytesInUse();
    for (auto _ : state) {
        int res = node->open(za);
        benchmark::DoNotOptimize(res);
        node->close();
    }
    state.counters["heap_growth"] =
        static_cast<double>(heapBytesInUse()) - static_cast<double>(before);
    node->close();
    node.reset();
    zip_close(za);
}
BENCHMARK(BM_OpenWhileLoaded);

}  // namespace
