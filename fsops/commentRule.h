// Whether a comment set through "user.comment" comes back from the archive.
// A comment whose first byte is 0 is stored, but the next mount reads it as
// no comment. libzip keeps an archive comment only when it takes the bytes
// for text (ASCII or UTF-8) and refuses any other at unmount, when the old
// comment stays and the new one is lost. Both are refused when the comment
// is set; entry comments are otherwise kept byte for byte (NULs inside,
// Latin-1 and all).
#ifndef ORVANE_FSOPS_COMMENTRULE_H_
#define ORVANE_FSOPS_COMMENTRULE_H_

#include <cstddef>

// value holds size bytes (a null value or size 0 removes the comment or
// leaves an empty one, which always come back as such); archiveComment says
// whether it is the archive comment rather than an entry's. Returns 0,
// -EINVAL when the comment would not come back, or -ENOMEM when libzip
// could not be asked for want of memory.
// REQUIRES: size fits a comment (at most 65535 bytes).
int checkNewComment(const char *value, size_t size, bool archiveComment);

#endif  // ORVANE_FSOPS_COMMENTRULE_H_
