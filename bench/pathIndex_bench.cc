// The path index: building the tree of an archive at mount, and looking a
// path up, which every request does first.
//
// The archives hold N regular files in two levels of stored directories,
// ten files a subdirectory and ten subdirectories a top directory
// ("d0042/s7/f0042071"), so a tree of N files has 1.11 N nodes.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zip.h>

#include "bench/support/allocationCounter.h"
#include "bench/support/benchArchive.h"
#include "bench/support/memoryUse.h"
#include "tree/fileNode.h"
#include "tree/orvaneData.h"

namespace {

std::string topDir(size_t i) {
    char name[32];
    snprintf(name, sizeof name, "d%04zu/", i / 100);
    return name;
}
std::string subDir(size_t i) {
    char name[32];
    snprintf(name, sizeof name, "s%zu/", i / 10 % 10);
    return topDir(i) + name;
}
std::string filePath(size_t i) {
    char name[32];
    snprintf(name, sizeof name, "f%07zu", i);
    return subDir(i) + name;
}

// The archive of n files, written once per n and kept until exit.
class TreeArchive {
public:
    explicit TreeArchive(size_t n) : files_(n), path_(dir_.file("tree.zip")) {
        std::vector<BenchEntry> entries;
        for (size_t i = 0; i < n; ++i) {
            if (i % 100 == 0) {
                entries.push_back({topDir(i), nullptr, false});
            }
            if (i % 10 == 0) {
                entries.push_back({subDir(i), nullptr, false});
            }
            entries.push_back({filePath(i), nullptr, false});
        }
        entries_ = entries.size();
        writeBenchArchive(path_, entries);
    }

    // The object as the mount makes it, tree not built yet.
    std::unique_ptr<OrvaneData> open() const {
        int err = 0;
        zip_t *za = zip_open(path_.c_str(), ZIP_RDONLY, &err);
        if (za == nullptr) {
            throw std::runtime_error("cannot open " + path_);
        }
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            zip_discard(za);
            throw std::runtime_error("getcwd failed");
        }
        return std::unique_ptr<OrvaneData>(new OrvaneData(path_.c_str(), za, cwd, false));
    }

    size_t files() const { return files_; }
    size_t entries() const { return entries_; }

private:
    BenchDir dir_;
    size_t files_;
    size_t entries_ = 0;
    std::string path_;
};

const TreeArchive &treeArchive(size_t n) {
    static std::map<size_t, std::unique_ptr<TreeArchive>> archives;
    std::unique_ptr<TreeArchive> &a = archives[n];
    if (!a) {
        a.reset(new TreeArchive(n));
    }
    return *a;
}

// Opening the archive alone (libzip reads the central directory): the part
// of a mount that is not the tree, for comparison with BM_BuildTree.
void BM_OpenArchive(benchmark::State &state) {
    const TreeArchive &archive = treeArchive(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<OrvaneData> data = archive.open();
        state.PauseTiming();
        data.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * archive.entries()));
}
BENCHMARK(BM_OpenArchive)->ArgName("files")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// build_tree on an opened archive. items/s counts archive entries;
// heap_per_node is what the finished tree holds per node (nodes, data
// nodes, paths, index) together with what libzip keeps of the local
// headers that the extra fields were read from.
void BM_BuildTree(benchmark::State &state) {
    const TreeArchive &archive = treeArchive(static_cast<size_t>(state.range(0)));
    double heapHeld = 0;
    size_t nodes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<OrvaneData> data = archive.open();
        size_t before = heapBytesInUse();
        state.ResumeTiming();
        data->build_tree(true);
        state.PauseTiming();
        heapHeld += static_cast<double>(heapBytesInUse()) - static_cast<double>(before);
        nodes = data->numFiles() + 1;
        data.reset();
        state.ResumeTiming();
    }
    if (nodes != archive.entries() + 1) {
        state.SkipWithError("the tree does not hold one node per entry");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * archive.entries()));
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["heap_per_node"] =
        heapHeld / static_cast<double>(state.iterations()) / static_cast<double>(nodes);
}
BENCHMARK(BM_BuildTree)->ArgName("files")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Lookups of existing files. allocs_per_find counts C++ allocations during
// the loop. In index order (random:0) the nodes near the last lookup stay in
// the cache, which leaves the O(log n) comparisons; in random order
// (random:1) most comparisons also miss the cache on a large tree.
void BM_Find(benchmark::State &state) {
    const bool random = state.range(1) != 0;
    const TreeArchive &archive = treeArchive(static_cast<size_t>(state.range(0)));
    std::unique_ptr<OrvaneData> data = archive.open();
    data->build_tree(true);
    std::vector<std::string> paths;
    for (size_t i = 0; i < archive.files(); ++i) {
        paths.push_back(filePath(i));
    }
    if (random) {
        std::shuffle(paths.begin(), paths.end(), std::mt19937_64(7));
    }
    if (!allocationCounterWorks()) {
        state.SkipWithError("operator new is not counted");
    }
    size_t i = 0;
    size_t misses = 0;
    size_t allocationsBefore = allocationCount();
    for (auto _ : state) {
        FileNode *node = data->find(paths[i].c_str());
        misses += node == nullptr ? 1 : 0;
        benchmark::DoNotOptimize(node);
        if (++i == paths.size()) {
            i = 0;
        }
    }
    size_t allocations = allocationCount() - allocationsBefore;
    if (misses != 0) {
        state.SkipWithError("a path of the archive was not found");
    }
    state.counters["allocs_per_find"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Find)->ArgNames({"files", "random"})->ArgsProduct({{1000, 10000, 100000}, {0, 1}});

}  // namespace
