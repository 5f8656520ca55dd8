// Which archive entries libzip takes a name for. The mount shows and
// compares the raw bytes of entry names, but libzip keys its entries by
// their names decoded: a name without the UTF-8 flag that is not ASCII text
// nor valid UTF-8 is read as CP437, so to libzip "caf\x82" is "café". When
// it sets a name (a rename, a new directory, a new file at unmount), it
// looks up both the name's own bytes and the name decoded among those keys,
// and refuses the name (ZIP_ER_EXISTS) when another entry holds either.
// This class asks libzip the same two questions, so that a name libzip
// would refuse is refused when the change is made instead of being lost.
//
// The decoding is libzip's own: a one-entry archive in memory takes each
// name asked about, and libzip reports it decoded. That archive is made on
// the first name that is not printable ASCII and kept for the object's
// life, so a mount keeps one object for all its requests.
//
// libzip reads a whole name either as it is or as CP437, and reading CP437
// takes no two byte strings to one text. So two different names are one
// to libzip only when it reads one as CP437 and the other is the UTF-8
// text it reads: each name has at most one other that libzip takes for it
// (otherSpelling), which finds names that have not reached libzip yet.
//
// Threads: none; used from one thread, like the archive it asks.
#ifndef ORVANE_TREE_LIBZIPNAMES_H_
#define ORVANE_TREE_LIBZIPNAMES_H_

#include <array>
#include <map>
#include <string>

#include <zip.h>

class LibzipNames {
public:
    // Asks about the entries of archive, which must outlive the object.
    // Allocates nothing yet.
    explicit LibzipNames(struct zip *archive) : archive(archive) {}
    LibzipNames(const LibzipNames &) = delete;
    LibzipNames &operator=(const LibzipNames &) = delete;
    ~LibzipNames();

    // The entries that libzip would take `name` for, name being as it is
    // to be stored (a directory's ending in '/'): the holder of its bytes
    // and the holder of its bytes decoded, each -1 when there is none (the
    // two may be the same entry). Costs two lookups in libzip's table of
    // names, whatever the size of the archive. Throws std::bad_alloc.
    std::array<zip_int64_t, 2> holders(const char *name);

    // `name` as libzip decodes a name given without encoding flags. Throws
    // std::bad_alloc.
    std::string decoded(const char *name);

    // The one other name, as it is to be stored, that libzip would take
    // for `name`, or "" when there is none: for a name that libzip reads
    // as CP437, the text it reads; for any other name, the bytes that
    // libzip reads as CP437 into it, when there are such bytes. The other
    // is of the same kind: a directory's ends in '/' too. Costs a few
    // trips through the scratch archive, none for printable ASCII. Throws
    // std::bad_alloc.
    std::string otherSpelling(const char *name);

private:
    // Fills cp437Characters, on the first name that needs it.
    void learnCp437();
    // The bytes that libzip reads as CP437 into `text`, character by
    // character; "" when a character of text is none that a byte gives.
    std::string cp437Bytes(const std::string &text) const;

    struct zip *archive;
    // The archive in memory that decodes names, made on first use: one
    // file entry and one directory entry, since libzip renames an entry
    // only to a name of its own kind.
    zip_t *scratch = nullptr;
    zip_uint64_t scratchFile = 0;
    zip_uint64_t scratchDir = 0;
    // What libzip reads each byte but NUL as, when it reads a name as
    // CP437 (UTF-8 text), and that byte. Asked of libzip rather than
    // copied, like the decoding; empty for a libzip that reads no name so.
    std::map<std::string, char> cp437Characters;
    bool cp437Learned = false;
};

#endif  // ORVANE_TREE_LIBZIPNAMES_H_
