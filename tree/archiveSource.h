// libzip's view of the archive file that an ArchiveFile holds: a callback
// source that reads through the held descriptor, and, in a read-write
// mount, writes a save's new archive through the ArchiveFile's replacement
// file, which it puts on disk and then at the archive's name when libzip
// commits. So libzip never opens or names a path of its own. It offers
// libzip to keep the bytes before the first changed entry (cloning), which
// keeps the stub of a self-extracting archive and spares rewriting the
// unchanged entries in front.
//
// Reads go through a buffer: the mount reads every entry's local header,
// small pieces close together, which would otherwise cost a system call
// each; a read as large as the buffer goes straight to the caller. Writes
// are gathered in a buffer too, since libzip writes headers a few bytes at
// a time and seeks back to complete them.
//
// Threads: none; libzip calls it from the mount's one thread.
#ifndef ORVANE_TREE_ARCHIVESOURCE_H_
#define ORVANE_TREE_ARCHIVESOURCE_H_

#include <memory>

#include <zip.h>

class ArchiveFile;

class ArchiveSource {
public:
    // A source for zip_open_from_source over file's held descriptor, or
    // null with `error` set (ZIP_ER_MEMORY). Writable: libzip may write the
    // archive, and an empty file counts as an empty archive (else it is not
    // an archive, as unzip says too). The source owns the state it makes
    // and frees it at libzip's free command; `file` must outlive the
    // source. Throws nothing.
    static zip_source_t *create(ArchiveFile &file, bool writable, zip_error_t *error);

    ArchiveSource(const ArchiveSource &) = delete;
    ArchiveSource &operator=(const ArchiveSource &) = delete;
    ~ArchiveSource();

private:
    ArchiveSource(ArchiveFile &file, bool writable);

    static zip_int64_t callback(void *state, void *data, zip_uint64_t len,
                                zip_source_cmd_t cmd) noexcept;

    zip_int64_t open();
    zip_int64_t read(void *data, zip_uint64_t len);
    zip_int64_t seek(void *data, zip_uint64_t len);
    zip_int64_t stat(void *data, zip_uint64_t len);
    zip_int64_t beginWrite();
    // beginWrite, then the first `keep` bytes of the held file copied to
    // the start of the new one, where libzip goes on writing.
    zip_int64_t beginWriteCloning(zip_uint64_t keep);
    zip_int64_t write(const void *data, zip_uint64_t len);
    zip_int64_t seekWrite(void *data, zip_uint64_t len);
    zip_int64_t commitWrite();
    zip_int64_t rollbackWrite();
    zip_int64_t remove();
    // Writes the gathered bytes at their place; false with errno.
    bool flush();
    // Copies the first len bytes of the held file to the start of the new
    // one: copy_file_range, with which the file system shares blocks where
    // it can and copies in the kernel where not; through the write buffer
    // where the call is missing or refused for these files. False with
    // errno (EIO where the held file is shorter).
    bool copyFront(zip_uint64_t len);
    // Starts the writeback of what was written since the last start, once
    // that is enough to be worth a system call.
    void startWriteback();
    // Sets the error that libzip asks for next and answers -1.
    zip_int64_t fail(int zipError, int systemError);

    ArchiveFile &file_;
    const bool writable_;
    zip_error_t error_;

    // Reading: the position libzip reads from, and the buffered bytes of
    // the file from readStart_ on.
    zip_uint64_t offset_ = 0;
    zip_uint64_t size_ = 0;
    std::unique_ptr<char[]> readBuffer_;
    zip_uint64_t readStart_ = 0;
    zip_uint64_t readLength_ = 0;

    // Writing: the position libzip writes at, the bytes gathered for the
    // file from writeStart_ on, and the end of what was written so far.
    zip_uint64_t writeOffset_ = 0;
    std::unique_ptr<char[]> writeBuffer_;
    zip_uint64_t writeStart_ = 0;
    zip_uint64_t writeLength_ = 0;
    zip_uint64_t writeEnd_ = 0;
    // Where the part of the new file whose writeback is not started yet
    // begins.
    zip_uint64_t writebackStart_ = 0;
};

#endif  // ORVANE_TREE_ARCHIVESOURCE_H_
