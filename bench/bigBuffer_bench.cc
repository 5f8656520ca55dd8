// The chunked buffer: how fast contents go in and out, that growing a file
// never moves what it already holds, and that a hole costs no memory for
// contents.
//
//   bigBuffer_bench --benchmark_filter=Write
#include "tree/bigBuffer.h"

#include <malloc.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/memoryUse.h"

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;
constexpr size_t GiB = 1024 * MiB;

// A buffer of `size` bytes written in 128 KiB pieces, for the read benchmarks.
void fill(BigBuffer &buffer, size_t size) {
    std::string piece(128 * KiB, 'x');
    for (size_t off = 0; off < size; off += piece.size()) {
        buffer.write(piece.data(), piece.size(), off);
    }
}

// Appends `total` bytes to an empty buffer in writes of `piece` bytes, as a
// copy into the mount does. With warm_heap:0 malloc gives the freed blocks
// back to the kernel between iterations, so every block costs a page fault
// as it does for a new file; with warm_heap:1 it keeps them, which leaves
// the buffer's own cost. Each chunk's block address is recorded when the
// chunk is written and compared once the file is complete: a buffer that
// copied contents while growing would show moved blocks, and its
// throughput would fall as the file grows, since every growth would copy
// all that was written before.
void BM_SequentialWrite(benchmark::State &state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const size_t total = static_cast<size_t>(state.range(1));
    const bool warmHeap = state.range(2) != 0;
    std::string data(piece, 'w');
    if (warmHeap) {
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        mallopt(M_MMAP_THRESHOLD, 32 * MiB);
        // One untimed round leaves the heap holding every block once.
        BigBuffer warmUp;
        for (size_t off = 0; off < total; off += piece) {
            warmUp.write(data.data(), piece, off);
        }
    }
    std::vector<const char *> blockAt(BigBuffer::chunksCount(total));
    size_t moved = 0;
    size_t vectorGrowths = 0;
    for (auto _ : state) {
        BigBuffer buffer;
        size_t capacity = buffer.chunks.capacity();
        for (size_t off = 0; off < total; off += piece) {
            buffer.write(data.data(), piece, off);
            for (zip_uint64_t c = BigBuffer::chunkNumber(off);
                 c < BigBuffer::chunksCount(off + piece); ++c) {
                blockAt[c] = buffer.chunks[c].ptr(false);
            }
            if (buffer.chunks.capacity() != capacity) {
                capacity = buffer.chunks.capacity();
                ++vectorGrowths;
            }
        }
        state.PauseTiming();
        for (size_t c = 0; c < blockAt.size(); ++c) {
            if (buffer.chunks[c].ptr(false) != blockAt[c]) {
                ++moved;
            }
        }
        if (buffer.len != total) {
            state.SkipWithError("buffer length differs from the bytes written");
        }
        state.ResumeTiming();
    }
    if (warmHeap) {
        // Back to malloc's defaults, and back to the kernel with the pages.
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["blocks_moved"] = static_cast<double>(moved);
    state.counters["vector_growths"] =
        benchmark::Counter(static_cast<double>(vectorGrowths), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SequentialWrite)
    ->ArgNames({"piece", "total", "warm_heap"})
    ->ArgsProduct({{4 * KiB, 128 * KiB}, {1 * MiB, 64 * MiB, 256 * MiB}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Reads a 64 MiB buffer from start to end, as cat or a checksum does.
void BM_SequentialRead(benchmark::State &state) {
    const size_t piece = static_cast<size_t>(state.range(0));
    const size_t total = 64 * MiB;
    BigBuffer buffer;
    fill(buffer, total);
    std::string out(piece, '\0');
    for (auto _ : state) {
        for (size_t off = 0; off < total; off += piece) {
            int got = buffer.read(&out[0], piece, off);
            benchmark::DoNotOptimize(got);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_SequentialRead)
    ->ArgName("piece")
    ->Arg(4 * KiB)
    ->Arg(128 * KiB)
    ->Unit(benchmark::kMillisecond);

// 4 KiB reads at random offsets of a 64 MiB buffer. Offsets are not
// aligned, so most reads span two chunks.
void BM_RandomRead4K(benchmark::State &state) {
    const size_t total = 64 * MiB;
    const size_t piece = 4 * KiB;
    BigBuffer buffer;
    fill(buffer, total);
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<size_t> pick(0, total - piece);
    std::vector<size_t> offsets(4096);
    for (size_t &o : offsets) {
        o = pick(rng);
    }
    std::string out(piece, '\0');
    size_t i = 0;
    for (auto _ : state) {
        int got = buffer.read(&out[0], piece, offsets[i++ % offsets.size()]);
        benchmark::DoNotOptimize(got);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * piece));
}
BENCHMARK(BM_RandomRead4K);

// Memory taken by one step, averaged over the iterations. heap_growth is
// what malloc handed out and is the same every time; resident_growth is
// what the kernel had to add, which is less once malloc reuses pages that
// an earlier iteration freed.
struct MemoryGrowth {
    double heap = 0;
    double resident = 0;
    size_t heapBefore = 0;
    size_t residentBefore = 0;

    void start() {
        heapBefore = heapBytesInUse();
        residentBefore = residentBytes();
    }
    void stop() {
        heap += static_cast<double>(heapBytesInUse()) - static_cast<double>(heapBefore);
        resident += static_cast<double>(residentBytes()) - static_cast<double>(residentBefore);
    }
    void report(benchmark::State &state, size_t logicalSize) const {
        double iterations = static_cast<double>(state.iterations());
        state.counters["heap_growth"] = benchmark::Counter(
            heap / iterations, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["resident_growth"] = benchmark::Counter(
            resident / iterations, benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
        state.counters["heap_per_byte"] = heap / iterations / static_cast<double>(logicalSize);
    }
};

// Truncates an empty buffer upwards. The contents are a hole and take no
// memory; what remains is the vector of chunk handles, 8 bytes per 4 KiB
// of length, so heap_per_byte is 1/512 (0.00195) whatever the size.
void BM_TruncateUp(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    MemoryGrowth growth;
    for (auto _ : state) {
        state.PauseTiming();
        BigBuffer *buffer = new BigBuffer;
        growth.start();
        state.ResumeTiming();
        buffer->truncate(size);
        state.PauseTiming();
        growth.stop();
        delete buffer;
        state.ResumeTiming();
    }
    growth.report(state, size);
}
BENCHMARK(BM_TruncateUp)
    ->ArgName("size")
    ->Arg(64 * MiB)
    ->Arg(1 * GiB)
    ->Arg(16 * GiB)
    ->Unit(benchmark::kMillisecond);

// One 4 KiB write far past the end: the hole before it costs what a
// truncate does, and only the written chunk gets a block.
void BM_WritePastEnd(benchmark::State &state) {
    const size_t offset = static_cast<size_t>(state.range(0));
    std::string data(4 * KiB, 'p');
    MemoryGrowth growth;
    size_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BigBuffer *buffer = new BigBuffer;
        growth.start();
        state.ResumeTiming();
        buffer->write(data.data(), data.size(), offset);
        state.PauseTiming();
        growth.stop();
        for (BigBuffer::ChunkWrapper &c : buffer->chunks) {
            blocks += c.ptr(false) != nullptr ? 1 : 0;
        }
        delete buffer;
        state.ResumeTiming();
    }
    growth.report(state, offset + data.size());
    state.counters["blocks"] =
        static_cast<double>(blocks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WritePastEnd)
    ->ArgName("offset")
    ->Arg(1 * GiB)
    ->Arg(16 * GiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace
