#include "tree/ltstr.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Pair {
    const char *a;
    const char *b;
};

std::string show(const char *s) {
    std::string out = "\"";
    for (const char *p = s; *p != 0; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += *p;
        }
    }
    return out + "\"";
}

TEST(LtstrTest, StrictlyOrderedPairs) {
    // In each pair a sorts strictly before b.
    const Pair cases[] = {
        {"", "a"},          {"", "/"},
        {"a", "a/b"},  // an ancestor sorts before its descendants
        {"a/", "a/b"},      {"a", "a-b"},
        {"a-b", "a.txt"},   {"a.txt", "a/b"},  // '.' (0x2e) before '/' (0x2f)
        {"a/b", "a0"},      {"a/b/", "a0"},
        {"z", "\x80"},  // bytes compare unsigned
        {"a\x7f", "a\xff"}, {"ab", "abc//"},
        {"/", "/a"},        {"//", "/a"},
    };
    ltstr less;
    for (const Pair &c : cases) {
        EXPECT_TRUE(less(c.a, c.b)) << show(c.a) << " < " << show(c.b);
        EXPECT_FALSE(less(c.b, c.a)) << show(c.b) << " !< " << show(c.a);
    }
}

TEST(LtstrTest, EquivalentPairs) {
    // Trailing slashes do not count, but a string of slashes stays "/".
    const Pair cases[] = {
        {"a", "a/"},  {"a", "a///"}, {"a/b", "a/b/"}, {"/", "//"},
        {"/", "///"}, {"", ""},      {"x", "x"},
    };
    ltstr less;
    for (const Pair &c : cases) {
        EXPECT_FALSE(less(c.a, c.b)) << show(c.a) << " vs " << show(c.b);
        EXPECT_FALSE(less(c.b, c.a)) << show(c.b) << " vs " << show(c.a);
    }
}

TEST(LtstrTest, MapOrderAndOneKeyPerPath) {
    std::map<const char *, int, ltstr> index;
    const char *inserted[] = {"a0", "a/b", "a.txt", "", "a-b", "a"};
    for (const char *k : inserted) {
        index.emplace(k, 0);
    }
    std::vector<std::string> order;
    for (const auto &kv : index) {
        order.push_back(kv.first);
    }
    const std::vector<std::string> expected = {"", "a", "a-b", "a.txt", "a/b", "a0"};
    EXPECT_EQ(order, expected);

    // A path with a trailing '/' finds the entry without it, and cannot be
    // entered a second time.
    EXPECT_NE(index.find("a/"), index.end());
    EXPECT_FALSE(index.emplace("a//", 1).second);
    EXPECT_EQ(index.size(), expected.size());
}

}  // namespace
