// Names as deep as a crafted archive likes: the deepest usable one builds
// without recursion as deep as the name, on a small stack, and one deeper
// than any path may be is refused at once, before its implied directories
// cost memory by the square of its depth.
//
// This program replaces the global operator new and delete (heapUse.cc) to
// measure what building costs.
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/archiveBuilder.h"
#include "tests/support/tempDir.h"
#include "tests/tree/heapUse.h"
#include "tests/tree/treeMount.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t MIB = 1024 * 1024;
// Seconds that building may take. Each level of the deepest name costs a
// few lookups of paths of up to 4 KiB; under AddressSanitizer, whose
// string functions check every byte, on a loaded machine that comes near a
// second. A refusal takes milliseconds. Under an emulator only the memory
// bounds mean something.
#if defined(ORVANE_EMULATED)
constexpr double REFUSE_SECONDS = 60.0;
constexpr double BUILD_SECONDS = 60.0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double REFUSE_SECONDS = 1.0;
constexpr double BUILD_SECONDS = 5.0;
#else
constexpr double REFUSE_SECONDS = 1.0;
constexpr double BUILD_SECONDS = 1.0;
#endif
// Small enough that a frame per level of a 2047-level name overflows it,
// in every native build configuration.
constexpr size_t SMALL_STACK = 64 * 1024;

// "a/" repeated depth times, then leaf.
std::string deepName(size_t depth, const std::string &leaf) {
    std::string name;
    for (size_t i = 0; i < depth; ++i) {
        name += "a/";
    }
    return name + leaf;
}

// Runs body on a thread of its own with the given stack size.
void runWithStack(size_t stackSize, std::function<void()> body) {
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stackSize));
    pthread_t thread;
    auto trampoline = [](void *arg) -> void * {
        (*static_cast<std::function<void()> *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&thread, &attr, trampoline, &body));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

struct Measured {
    Mount mount;
    double seconds;
    size_t peakBytes;  // above what was live before
};

Measured measuredMount(const std::string &path, bool readonly) {
    Measured m;
    // Some systems allow no stack that small (aarch64: 128 KiB).
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    runWithStack(std::max<size_t>(SMALL_STACK, least > 0 ? static_cast<size_t>(least) : 0), [&] {
        const size_t before = heapLiveBytes();
        resetHeapPeak();
        const auto start = Clock::now();
        m.mount = mountArchive(path, readonly);
        m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        m.peakBytes = heapPeakBytes() - before;
    });
    return m;
}

// Four entries of 65535 bytes, "a/" 32767 times under different first
// components: recursing once per level, building them took gigabytes.
TEST(DeepNamesTest, NameDeeperThanAnyPathIsRefusedAtOnce) {
    TempDir tmp;
    ArchiveBuilder b;
    const std::string tail = deepName(32766, "b");
    for (const char *first : {"a/", "c/", "d/", "e/"}) {
        b.file(first + tail, "x");
    }
    b.write(tmp.file("deep.zip"));
    ASSERT_EQ(65535u, b.entries()[0].name.size());

    for (bool readonly : {true, false}) {
        Measured m = measuredMount(tmp.file("deep.zip"), readonly);
        EXPECT_FALSE(m.mount.data) << "readonly=" << readonly;
        EXPECT_EQ("bad file name: " + b.entries()[0].name.substr(0, 255), m.mount.error)
            << "readonly=" << readonly;
        EXPECT_LT(m.seconds, REFUSE_SECONDS) << "readonly=" << readonly;
        EXPECT_LT(m.peakBytes, 1 * MIB) << "readonly=" << readonly;
    }
}

TEST(DeepNamesTest, DeepestUsableNameBuildsOnASmallStack) {
    // 2047 levels and a leaf: a path of PATH_MAX - 1 bytes.
    const size_t depth = (PATH_MAX - 1) / 2;
    const std::string name = deepName(depth, "b");
    ASSERT_EQ(static_cast<size_t>(PATH_MAX - 1), name.size());
    TempDir tmp;
    ArchiveBuilder().file(name, "deep").write(tmp.file("deep.zip"));

    for (bool readonly : {true, false}) {
        Measured m = measuredMount(tmp.file("deep.zip"), readonly);
        ASSERT_TRUE(m.mount.data) << "readonly=" << readonly << ": " << m.mount.error;
        EXPECT_LT(m.seconds, BUILD_SECONDS) << "readonly=" << readonly;
        // Each implied directory holds its own path: 2047 paths of 2 KiB
        // on average, 4 MiB in all, and little besides.
        EXPECT_LT(m.peakBytes, 8 * MIB) << "readonly=" << readonly;

        OrvaneData &data = *m.mount.data;
        EXPECT_EQ(depth + 1, data.numFiles());
        // Every level is linked to the one above, up to the root.
        const FileNode *node = data.find(name.c_str());
        ASSERT_NE(nullptr, node);
        size_t levels = 0;
        while (node->parent != nullptr) {
            const FileNode *parent = node->parent;
            ASSERT_EQ(1u, parent->children.size()) << pathOf(parent);
            EXPECT_EQ(node, parent->children.front()) << pathOf(parent);
            EXPECT_EQ(040755u, parent->mode()) << pathOf(parent);
            node = parent;
            ++levels;
        }
        EXPECT_EQ(data.root, node);
        EXPECT_EQ(depth + 1, levels);
    }
}

}  // namespace
