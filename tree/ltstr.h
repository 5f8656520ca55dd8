// Order of the path index: paths compare by their unsigned bytes with
// trailing slashes ignored, so "a" and "a/" are one key and every path sorts
// after each of its ancestors.
//
// A directory's descendants need not follow it directly: '-' and '.' sort
// before '/', so a, a-b, a.txt, a/b, a0 is index order. Walks that need a
// parent before its children rely only on "ancestor first".
#ifndef ORVANE_TREE_LTSTR_H_
#define ORVANE_TREE_LTSTR_H_

#include <cstddef>
#include <cstring>

struct ltstr {
    // Both arguments are NUL-terminated. Allocates nothing.
    bool operator()(const char *s1, const char *s2) const {
        size_t len1 = effectiveLength(s1);
        size_t len2 = effectiveLength(s2);
        // memcmp compares as unsigned char, so bytes of 0x80 and above sort
        // after ASCII.
        int cmp = std::memcmp(s1, s2, len1 < len2 ? len1 : len2);
        if (cmp != 0) {
            return cmp < 0;
        }
        return len1 < len2;
    }

private:
    // Trailing '/' bytes do not count, but the first byte always does, so a
    // string of slashes reads as "/" and stays apart from the empty root key.
    static size_t effectiveLength(const char *s) {
        size_t len = std::strlen(s);
        while (len > 1 && s[len - 1] == '/') {
            --len;
        }
        return len;
    }
};

#endif  // ORVANE_TREE_LTSTR_H_
