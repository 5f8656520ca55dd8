// archive-dump's work: list what a ZIP archive records about itself and its
// entries. For the archive, its comment; for each entry, in archive order
// and without blank lines between entries:
//
//   name<TAB>(opsys: <host system> (<n>), mode1: 0<octal>, mode2: 0x<hex>):
//   the attribute lines (see entryAttributes.h)
//   its comment
//   "  zip_stat:" and a line for each statistic that libzip marks valid
//   every central, then every local extra field (see extraFieldDump.h)
//
// Comments are printed right-aligned in a field as wide as their length,
// and end at a NUL byte. The archive is opened read-only in effect: nothing
// in it changes.
#ifndef ORVANE_TOOLS_DUMP_ARCHIVEDUMP_H_
#define ORVANE_TOOLS_DUMP_ARCHIVEDUMP_H_

#include <cstdio>

// Lists the archive at path on out and returns the exit status: 0 when
// every entry was listed, 1 after one message on err when the archive cannot
// be opened ("file open error"), an entry's statistics cannot be read
// ("zip_stat_index failed") or a time cannot be shown. What was listed
// before a failure stays on out.
int dumpArchive(const char *path, FILE *out, FILE *err);

#endif  // ORVANE_TOOLS_DUMP_ARCHIVEDUMP_H_
