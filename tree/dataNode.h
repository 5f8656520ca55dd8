// Contents and metadata of one file of the mounted tree. Every hard link to
// the file shows the same DataNode through a std::shared_ptr, so contents,
// metadata and the life-cycle state below are common to all of them.
//
// Life cycle (NodeState):
//   CLOSED          contents not in memory; the node came from an archive
//                   entry. The first open loads them.
//   LOADED          contents loaded for reading; opens are counted and the
//                   last close frees the contents again.
//   VIRTUAL_SYMLINK a symbolic link whose target came from the entry's
//                   PKWARE Unix field at mount and sits in the buffer.
//   MODIFIED        written or truncated after loading; kept until unmount.
//   CREATED         made while mounted, contents in memory from the start.
// Nothing leaves MODIFIED or CREATED; only LOADED goes back to CLOSED.
//
// Invariants between operations:
//  - _buffer holds a buffer in every state but CLOSED and none in CLOSED;
//  - in CLOSED and LOADED, _id is a real entry index;
//  - _open_count means something only in LOADED, where it is at least 1.
//
// The metadata-changed flag is set by createNew, write, chmod, setUid,
// setGid, setTimes and setCTime, and by nothing else; it is never cleared.
// Reading, truncating and touchCTime leave it alone. All of them but setCTime
// also set the own-metadata-changed flag: setCTime is how a directory learns
// that its children changed (see OrvaneData), and the change time is kept in
// no field, so a node that only setCTime marked has nothing of its own to
// store.
//
// Modification, access and creation time are kept as the entry's time
// fields will give them back after the save (see savesNtfsTimes): a time
// that the node takes (from the clock or from setTimes) is clamped to the
// fields' range and cut to their precision, as Linux file systems do with
// the times they store, so that what the mount shows is what the next mount
// shows. Times read from the archive are taken as they are; the change time
// is kept in no field and taken as it is.
//
// Result conventions: open and write give a negated errno value on failure;
// truncate gives 0 or a positive errno value, which its callers negate.
//
// Not synchronised: one request at a time.
#ifndef ORVANE_TREE_DATANODE_H_
#define ORVANE_TREE_DATANODE_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <memory>

#include <zip.h>

#include "tree/bigBuffer.h"

enum class NodeState {
    CLOSED = 0,
    LOADED = 1,
    VIRTUAL_SYMLINK = 2,
    MODIFIED = 3,
    CREATED = 4,
};

// The real-time clock as seconds and nanoseconds; time(NULL) seconds and 0
// nanoseconds when the clock cannot be read. The clock of the whole model.
struct timespec currentTime();

// Lets tests see the state and reach the open-count limit without two
// billion opens; no production code uses it.
class DataNodeTestAccess;

class DataNode {
public:
    // Entry index of a node that has no archive entry (made while mounted).
    static const zip_uint64_t FAKE_ID = static_cast<zip_uint64_t>(-1);

    // A node made while mounted: state CREATED, empty buffer, one clock
    // reading in all four times, creation time known, metadata changed.
    // Throws std::bad_alloc, leaving nothing allocated.
    static std::shared_ptr<DataNode> createNew(mode_t mode, uid_t uid, gid_t gid, dev_t dev);
    // As createNew, but with the metadata-changed flag clear: an implied
    // directory reaches the archive only when its metadata is changed later.
    static std::shared_ptr<DataNode> createTmpDir(mode_t mode, uid_t uid, gid_t gid, dev_t dev);
    // The node of archive entry `id` with the mode from its external
    // attributes: size and times from libzip's statistics, then owner, group,
    // device number, times and a symbolic link's target from its extra
    // fields. Leaves the node CLOSED, or VIRTUAL_SYMLINK for an empty
    // symbolic-link entry whose PKWARE Unix field carries a target.
    // A FIFO stays a FIFO only when the entry is empty and has a PKWARE Unix
    // field; otherwise it becomes a regular file.
    // REQUIRES: zip != NULL; libzip reports name, index, size and mtime of
    // the entry. Throws std::bad_alloc, leaving nothing allocated.
    static std::shared_ptr<DataNode> createExisting(struct zip *zip, zip_uint64_t id, mode_t mode);

private:
    // Only the factories can name it; it gives std::make_shared a constructor
    // it may call, so that a node and its reference count share one
    // allocation.
    struct FactoryKey {
        explicit FactoryKey() = default;
    };

public:
    DataNode(FactoryKey, zip_uint64_t id, mode_t mode, uid_t uid, gid_t gid, dev_t dev)
        : DataNode(id, mode, uid, gid, dev) {}
    DataNode(const DataNode &) = delete;
    DataNode &operator=(const DataNode &) = delete;
    ~DataNode();

    // 0, or -EMFILE at the open-count limit of a LOADED node, -ENOMEM or
    // -EIO when loading fails; a failed load leaves the node CLOSED, so the
    // next open tries again. zip is the archive handle of the calling node.
    int open(struct zip *zip);
    // REQUIRES (read, write, close): contents in memory, that is between a
    // successful open and its close, or a node not CLOSED.
    // Sets the access time, nothing else of the metadata.
    int read(char *buf, size_t size, size_t offset);
    // Writes (BigBuffer::write), then makes a LOADED node MODIFIED and sets
    // the modification time and the metadata-changed flag. Returns the
    // bytes written, or -EFBIG or -ENOMEM when BigBuffer::write refuses the
    // new length; throws std::bad_alloc when memory runs out.
    // A write that fails in any of these ways changes nothing: contents,
    // length, state, times and flag stay as they were. Not for
    // VIRTUAL_SYMLINK nodes.
    int write(const char *buf, size_t size, size_t offset);
    // Records the buffer's length as the size; the last close of a LOADED
    // node frees the contents. Returns 0.
    int close();
    // 0, EBADF on a CLOSED node (nothing changes), EFBIG or ENOMEM when
    // BigBuffer::truncate refuses the new length (nothing is allocated,
    // nothing changes), EIO when memory runs out while resizing (the
    // contents stay as they were, but the node is MODIFIED all the same).
    // Makes a LOADED node MODIFIED. Sets modification and change time to
    // now on success. Not for VIRTUAL_SYMLINK nodes.
    int truncate(size_t offset);
    // The buffer's length, or the recorded size while CLOSED.
    zip_uint64_t size() const;
    // Hands the contents to libzip at unmount (BigBuffer::saveToZip): a
    // CREATED node is added as a new entry named full_name, whose index is
    // stored in `index`; any other node replaces the data of entry `index`.
    // The entry's modification time is the seconds of the node's. Returns 0
    // or -ENOMEM; throws std::bad_alloc. The buffer must stay until the
    // archive is closed.
    // REQUIRES: zip and full_name not null; the node is not CLOSED or LOADED
    // (isChanged()).
    int save(struct zip *zip, const char *full_name, zip_int64_t &index);

    // Keeps the node's own file type; only the permission bits of the
    // argument are taken. Sets the change time to now.
    void chmod(mode_t mode);
    void setUid(uid_t uid);
    void setGid(gid_t gid);
    // UTIME_NOW takes one clock reading for both times; UTIME_OMIT leaves a
    // time alone; anything else is taken as the fields keep it (see above).
    // Leaves the change time.
    void setTimes(const struct timespec &atime, const struct timespec &mtime);
    void setCTime(const struct timespec &ctime);
    // Sets the change time to now without marking the metadata changed (a
    // rename is stored through the entry's name, not its metadata).
    void touchCTime();

    mode_t mode() const { return _mode; }
    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }
    dev_t device() const { return _device; }
    struct timespec mtime() const {
        return _mtime;
    }
    struct timespec atime() const {
        return _atime;
    }
    struct timespec ctime() const {
        return _ctime;
    }
    struct timespec btime() const {
        return _btime;
    }
    bool has_btime() const { return _has_btime; }
    // The mount saves an NTFS time field on every entry (initOrvane's
    // alwaysNtfsTimes): called once for each archive entry's node as the
    // tree is built. Nodes made while mounted know their creation time and
    // need no call.
    void forceNtfsTimes() { _ntfsTimesForced = true; }
    // Whether the save writes the times into an NTFS field, which then wins
    // when they are read back (100 ns from 1601 on); otherwise only the
    // 32-bit fields hold them (whole seconds from 1970 to 2106). Neither
    // cause is ever withdrawn, and the NTFS field holds every time that the
    // 32-bit fields hold, so a time kept for the one holds for what is
    // finally saved.
    bool savesNtfsTimes() const { return _has_btime || _ntfsTimesForced; }
    bool isMetadataChanged() const { return _ownMetadataChanged || _changeTimeSet; }
    // See the top of the file.
    bool isOwnMetadataChanged() const { return _ownMetadataChanged; }
    // True when the contents must be written back: MODIFIED and CREATED,
    // and a VIRTUAL_SYMLINK whose metadata changed.
    bool isChanged() const;

private:
    friend class DataNodeTestAccess;

    DataNode(zip_uint64_t id, mode_t mode, uid_t uid, gid_t gid, dev_t dev);

    // Both reading passes over the entry's extra fields: the central
    // directory's NTFS and PKWARE Unix fields, then all six fields of the
    // local header. hasPkWareField tells whether a PKWARE Unix field was met
    // in either location, decodable or not.
    void processExtraFields(struct zip *zip, bool &hasPkWareField);
    void processPkWareUnixField(zip_uint16_t fieldId, zip_uint16_t len, const zip_uint8_t *data,
                                bool mtimeFromExtTime, bool atimeFromExtTime, bool hasNtfsTimes,
                                int &uidGidFieldId);
    void takeOwner(zip_uint16_t fieldId, uid_t uid, gid_t gid, int &uidGidFieldId);
    void takeUnixTimes(time_t mtime, time_t atime, bool mtimeFromExtTime, bool atimeFromExtTime,
                       bool hasNtfsTimes);
    // t as the fields that the save writes will give it back.
    struct timespec keptTime(const struct timespec &t) const;

    const zip_uint64_t _id;
    std::unique_ptr<BigBuffer> _buffer;
    int _open_count;
    NodeState _state;
    zip_uint64_t _size;
    bool _has_btime;
    bool _ownMetadataChanged;
    // Set by setCTime alone; with the flag above, the metadata-changed flag.
    bool _changeTimeSet;
    bool _ntfsTimesForced;
    mode_t _mode;
    dev_t _device;
    struct timespec _mtime;
    struct timespec _atime;
    struct timespec _ctime;
    struct timespec _btime;
    uid_t _uid;
    gid_t _gid;
};

#endif  // ORVANE_TREE_DATANODE_H_
