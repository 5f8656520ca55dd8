// The extra-field codec: the parsers that every entry goes through at
// mount, and the builders that every changed entry goes through at unmount.
// allocs_per_op shows that neither allocates.
//
// Parser inputs come from the codec's own builders where it has one; the
// two Info-ZIP Unix types that it only reads are laid out here.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <zip.h>

#include "bench/support/allocationCounter.h"
#include "extrafield/extraField.h"

namespace {

const time_t MTIME = 1700000000;
const time_t ATIME = 1700000100;
const struct timespec MTIME_NS = {MTIME, 123456700};
const struct timespec ATIME_NS = {ATIME, 0};
const struct timespec BTIME_NS = {1600000000, 500};

// A builder's output outlives only the next call of that builder; keep a
// copy. The length is passed by reference because the builder sets it in
// the same expression that calls this.
std::vector<zip_uint8_t> copyOf(const zip_uint8_t *data, const zip_uint16_t &len) {
    return std::vector<zip_uint8_t>(data, data + len);
}

// Sets the allocation counter for the loop that just ran.
class AllocationsPerOp {
public:
    explicit AllocationsPerOp(benchmark::State &state) : state_(state), before_(allocationCount()) {
        if (!allocationCounterWorks()) {
            state.SkipWithError("operator new is not counted");
        }
        before_ = allocationCount();
    }
    ~AllocationsPerOp() {
        state_.counters["allocs_per_op"] = static_cast<double>(allocationCount() - before_) /
                                           static_cast<double>(state_.iterations());
    }

private:
    benchmark::State &state_;
    size_t before_;
};

void BM_ParseExtTimeStamp(benchmark::State &state) {
    zip_uint16_t len = 0;
    std::vector<zip_uint8_t> field =
        copyOf(ExtraField::createExtTimeStamp(ZIP_FL_LOCAL, MTIME, ATIME, true, MTIME, len), len);
    bool hasM, hasA, hasC;
    time_t m, a, c;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        bool ok = ExtraField::parseExtTimeStamp(len, field.data(), hasM, m, hasA, a, hasC, c);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ParseExtTimeStamp);

// 0x5855: access time, modification time, uid, gid.
void BM_ParseSimpleUnixField(benchmark::State &state) {
    const zip_uint8_t field[12] = {0x64, 0x53, 0x54, 0x65, 0x00, 0x53,
                                   0x54, 0x65, 0xe8, 0x03, 0xe8, 0x03};
    bool hasUidGid;
    uid_t uid;
    gid_t gid;
    time_t m, a;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        bool ok = ExtraField::parseSimpleUnixField(0x5855, sizeof field, field, hasUidGid, uid, gid,
                                                   m, a);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_ParseSimpleUnixField);

void BM_ParseUnixUidGidField(benchmark::State &state) {
    zip_uint16_t len = 0;
    std::vector<zip_uint8_t> field =
        copyOf(ExtraField::createInfoZipNewUnixField(1000, 100, len), len);
    uid_t uid;
    gid_t gid;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        bool ok = ExtraField::parseUnixUidGidField(0x7875, len, field.data(), uid, gid);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_ParseUnixUidGidField);

// A PKWARE Unix field of a symbolic link: the target is handed back as a
// pointer into the field, so its length must not change the time.
void BM_ParsePkWareUnixLink(benchmark::State &state) {
    const size_t targetLength = static_cast<size_t>(state.range(0));
    zip_uint16_t len = 0;
    std::vector<zip_uint8_t> field = copyOf(
        ExtraField::createPkWareUnixField(MTIME, ATIME, S_IFLNK | 0777, 1000, 100, 0, len), len);
    field.resize(field.size() + targetLength, 'l');
    len = static_cast<zip_uint16_t>(field.size());
    time_t m, a;
    uid_t uid;
    gid_t gid;
    dev_t dev;
    const char *target;
    zip_uint16_t targetLen;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        bool ok = ExtraField::parsePkWareUnixField(len, field.data(), S_IFLNK | 0777, m, a, uid,
                                                   gid, dev, target, targetLen);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(BM_ParsePkWareUnixLink)->ArgName("target")->Arg(16)->Arg(4000);

void BM_ParseNtfsExtraField(benchmark::State &state) {
    zip_uint16_t len = 0;
    std::vector<zip_uint8_t> field =
        copyOf(ExtraField::createNtfsExtraField(MTIME_NS, ATIME_NS, BTIME_NS, len), len);
    struct timespec m, a, b;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        bool ok = ExtraField::parseNtfsExtraField(len, field.data(), m, a, b);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ParseNtfsExtraField);

void BM_CreateExtTimeStamp(benchmark::State &state) {
    zip_uint16_t len = 0;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        const zip_uint8_t *f =
            ExtraField::createExtTimeStamp(ZIP_FL_LOCAL, MTIME, ATIME, true, MTIME, len);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_CreateExtTimeStamp);

void BM_CreatePkWareUnixField(benchmark::State &state) {
    zip_uint16_t len = 0;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        const zip_uint8_t *f =
            ExtraField::createPkWareUnixField(MTIME, ATIME, S_IFCHR | 0600, 1000, 100, 0x0501, len);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_CreatePkWareUnixField);

void BM_CreateInfoZipNewUnixField(benchmark::State &state) {
    zip_uint16_t len = 0;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        const zip_uint8_t *f = ExtraField::createInfoZipNewUnixField(1000, 100, len);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_CreateInfoZipNewUnixField);

void BM_CreateNtfsExtraField(benchmark::State &state) {
    zip_uint16_t len = 0;
    AllocationsPerOp count(state);
    for (auto _ : state) {
        const zip_uint8_t *f = ExtraField::createNtfsExtraField(MTIME_NS, ATIME_NS, BTIME_NS, len);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_CreateNtfsExtraField);

// Edits an NTFS field in the caller's copy; each iteration edits a fresh
// copy so that every edit sees the same input.
void BM_EditNtfsExtraField(benchmark::State &state) {
    zip_uint16_t len = 0;
    std::vector<zip_uint8_t> original =
        copyOf(ExtraField::createNtfsExtraField(MTIME_NS, ATIME_NS, BTIME_NS, len), len);
    std::vector<zip_uint8_t> work(original.size() + 32);
    AllocationsPerOp count(state);
    for (auto _ : state) {
        std::memcpy(work.data(), original.data(), original.size());
        zip_uint16_t newLen =
            ExtraField::editNtfsExtraField(len, work.data(), ATIME_NS, MTIME_NS, BTIME_NS);
        benchmark::DoNotOptimize(newLen);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EditNtfsExtraField);

}  // namespace
