// archive-fill's work: write a new archive at a path holding one entry,
// "content", of a given number of zero bytes. The bytes come from
// zeroContentCallback while libzip writes the archive, so any size up to the
// largest signed 64-bit number takes little memory.
#ifndef ORVANE_TOOLS_FILL_FILLARCHIVE_H_
#define ORVANE_TOOLS_FILL_FILLARCHIVE_H_

#include <cstdio>

#include <zip.h>

// The size argument, read as strtoll reads decimal text: leading blanks and
// a sign are taken, digits are read up to the first other character, text
// without leading digits gives 0, and a number out of range becomes the
// nearest signed 64-bit limit. Returns false, leaving size alone, when the
// number is negative.
bool parseFillSize(const char *text, zip_uint64_t &size);

// Prints "creating <path> of size <size in hex> bytes" on out, then writes
// the archive; an existing file at path is replaced once the new archive
// is complete. Returns the exit status: 0 when the archive was written, 1
// after one line on err naming libzip's reason; the file at path is then as
// it was.
int fillArchive(const char *path, zip_uint64_t size, FILE *out, FILE *err);

#endif  // ORVANE_TOOLS_FILL_FILLARCHIVE_H_
