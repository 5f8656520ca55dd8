// archive-fill <output-zip-file> <size>: writes an archive whose only entry,
// "content", holds size zero bytes.
#include <cstdio>

#include "tools/fill/fillArchive.h"

int main(int argc, char **argv) {
    zip_uint64_t size = 0;
    if (argc != 3 || !parseFillSize(argv[2], size)) {
        fprintf(stderr, "usage: %s <output-zip-file> <size>\n", argv[0]);
        return 1;
    }
    return fillArchive(argv[1], size, stdout, stderr);
}
