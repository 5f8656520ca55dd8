// archive-dump <zip-file>: lists what the archive records about itself and
// each of its entries, with the extra fields decoded.
#include <cstdio>

#include "tools/dump/archiveDump.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <zip-file>\n", argv[0]);
        return 1;
    }
    return dumpArchive(argv[1], stdout, stderr);
}
