// The libzip callback source behind archive-fill: an entry of a given
// number of zero bytes, produced on demand while libzip writes the archive,
// so that no size needs memory in proportion to it.
//
//   ZeroContent content{0, size};
//   zip_source_t *src = zip_source_function(za, zeroContentCallback, &content);
//
// The source is readable and cannot seek. The context belongs to the caller
// and must outlive the archive handle (libzip reads it until zip_close or
// zip_discard returns); the free command releases nothing.
#ifndef ORVANE_TOOLS_FILL_ZEROCONTENT_H_
#define ORVANE_TOOLS_FILL_ZEROCONTENT_H_

#include <zip.h>

struct ZeroContent {
    zip_uint64_t position;  // set to 0 by open, advanced by each read
    zip_uint64_t size;      // number of zero bytes in the entry
};

// Answers of the source, by command:
//   open      position = 0; 0
//   read      the smaller of len and what is left, as zeros into data; the
//             count (0 once everything was delivered)
//   close     0
//   stat      a fresh record with size and modification time (now) valid;
//             the record's size
//   error     ZIP_ER_OPNOTSUPP and EINVAL as two ints into data; their size
//   free      0
//   supports  the bitmap of the six commands above
//   any other -1
// stat and error give -1 when len cannot hold their answer.
zip_int64_t zeroContentCallback(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd);

#endif  // ORVANE_TOOLS_FILL_ZEROCONTENT_H_
