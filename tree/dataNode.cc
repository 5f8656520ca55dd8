#include "tree/dataNode.h"

#include <assert.h>
#include <errno.h>

#include <exception>
#include <limits>
#include <new>

#include "extrafield/extraField.h"

struct timespec currentTime() {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = time(NULL);
        now.tv_nsec = 0;
    }
    return now;
}

// Defined here because std::make_shared takes its arguments by reference.
const zip_uint64_t DataNode::FAKE_ID;

DataNode::DataNode(zip_uint64_t id, mode_t mode, uid_t uid, gid_t gid, dev_t dev)
    : _id(id),
      _buffer(),
      _open_count(0),
      _state(NodeState::CLOSED),
      _size(0),
      _has_btime(false),
      _ownMetadataChanged(false),
      _changeTimeSet(false),
      _ntfsTimesForced(false),
      _mode(mode),
      _device(dev),
      _mtime(),
      _atime(),
      _ctime(),
      _btime(),
      _uid(uid),
      _gid(gid) {}

DataNode::~DataNode() = default;

std::shared_ptr<DataNode> DataNode::createNew(mode_t mode, uid_t uid, gid_t gid, dev_t dev) {
    // One allocation for the node and its reference count; when the buffer
    // below cannot be allocated, the shared_ptr frees the node again.
    std::shared_ptr<DataNode> n =
        std::make_shared<DataNode>(FactoryKey(), FAKE_ID, mode, uid, gid, dev);
    n->_buffer.reset(new BigBuffer());
    n->_state = NodeState::CREATED;
    n->_has_btime = true;
    n->_ownMetadataChanged = true;
    // One reading for all four times, kept as the fields will give it back.
    const struct timespec now = n->keptTime(currentTime());
    n->_mtime = now;
    n->_atime = now;
    n->_ctime = now;
    n->_btime = now;
    return n;
}

std::shared_ptr<DataNode> DataNode::createTmpDir(mode_t mode, uid_t uid, gid_t gid, dev_t dev) {
    std::shared_ptr<DataNode> n = createNew(mode, uid, gid, dev);
    n->_ownMetadataChanged = false;
    return n;
}

int DataNode::open(struct zip *zip) {
    switch (_state) {
    case NodeState::CREATED:
    case NodeState::VIRTUAL_SYMLINK:
    case NodeState::MODIFIED:
        // Contents stay in memory until unmount; such opens are not counted.
        return 0;
    case NodeState::LOADED:
        if (_open_count == std::numeric_limits<int>::max()) {
            return -EMFILE;
        }
        ++_open_count;
        return 0;
    case NodeState::CLOSED:
        break;
    }
    assert(zip != NULL);
    assert(_id != FAKE_ID);
    try {
        // A buffer that fails half-way frees what it had read; the node stays
        // CLOSED without a buffer, so the next open tries again.
        _buffer.reset(new BigBuffer(zip, _id, _size));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    } catch (const std::exception &) {
        return -EIO;
    }
    _open_count = 1;
    _state = NodeState::LOADED;
    return 0;
}

int DataNode::read(char *buf, size_t size, size_t offset) {
    _atime = keptTime(currentTime());
    return _buffer->read(buf, size, offset);
}

int DataNode::write(const char *buf, size_t size, size_t offset) {
    assert(_state != NodeState::VIRTUAL_SYMLINK);
    // The buffer first: a write that it refuses or that runs out of memory
    // leaves the contents as they were, and so the node's state and times.
    const int written = _buffer->write(buf, size, offset);
    if (written < 0) {
        return written;
    }
    if (_state == NodeState::LOADED) {
        _state = NodeState::MODIFIED;
    }
    _mtime = keptTime(currentTime());
    _ownMetadataChanged = true;
    return written;
}

int DataNode::close() {
    _size = _buffer->len;
    if (_state == NodeState::LOADED) {
        --_open_count;
        if (_open_count == 0) {
            _buffer.reset();
            _state = NodeState::CLOSED;
        }
    }
    return 0;
}

int DataNode::truncate(size_t offset) {
    assert(_state != NodeState::VIRTUAL_SYMLINK);
    if (_state == NodeState::CLOSED) {
        return EBADF;
    }
    int res;
    try {
        res = _buffer->truncate(offset);
    } catch (const std::bad_alloc &) {
        res = EIO;
    }
    if (res == EFBIG || res == ENOMEM) {
        // Refused for its length before anything was allocated: nothing of
        // the node changes either.
        return res;
    }
    if (_state != NodeState::CREATED) {
        // From here on the contents are the node's own and must survive the
        // last close; also after a resize that ran out of memory, which left
        // the bytes as they were but was meant to change them.
        _state = NodeState::MODIFIED;
    }
    if (res != 0) {
        return res;
    }
    // A successful truncate changes the contents, so both times move, as
    // truncate(2) and O_TRUNC do. The metadata flag stays: the new contents
    // are stored with their own times at unmount anyway.
    const struct timespec now = keptTime(currentTime());
    _mtime = now;
    _ctime = now;
    return 0;
}

zip_uint64_t DataNode::size() const {
    if (_state == NodeState::CLOSED) {
        return _size;
    }
    return _buffer->len;
}

bool DataNode::isChanged() const {
    switch (_state) {
    case NodeState::MODIFIED:
    case NodeState::CREATED:
        return true;
    case NodeState::VIRTUAL_SYMLINK:
        return isMetadataChanged();
    case NodeState::CLOSED:
    case NodeState::LOADED:
        break;
    }
    return false;
}

void DataNode::chmod(mode_t mode) {
    // Only permission bits can change: a caller cannot turn a file into a
    // directory or a device, and OR-ing another type into the old one would
    // make a type that exists nowhere.
    _mode = (_mode & S_IFMT) | (mode & 07777);
    _ctime = currentTime();
    _ownMetadataChanged = true;
}

void DataNode::setUid(uid_t uid) {
    _uid = uid;
    _ownMetadataChanged = true;
}

void DataNode::setGid(gid_t gid) {
    _gid = gid;
    _ownMetadataChanged = true;
}

void DataNode::setTimes(const struct timespec &atime, const struct timespec &mtime) {
    struct timespec now = {0, 0};
    if (atime.tv_nsec == UTIME_NOW || mtime.tv_nsec == UTIME_NOW) {
        now = keptTime(currentTime());
    }
    if (atime.tv_nsec == UTIME_NOW) {
        _atime = now;
    } else if (atime.tv_nsec != UTIME_OMIT) {
        _atime = keptTime(atime);
    }
    if (mtime.tv_nsec == UTIME_NOW) {
        _mtime = now;
    } else if (mtime.tv_nsec != UTIME_OMIT) {
        _mtime = keptTime(mtime);
    }
    _ownMetadataChanged = true;
}

void DataNode::setCTime(const struct timespec &ctime) {
    _ctime = ctime;
    _changeTimeSet = true;
}

void DataNode::touchCTime() { _ctime = currentTime(); }

struct timespec DataNode::keptTime(const struct timespec &t) const {
    return savesNtfsTimes() ? ExtraField::keptInNtfsField(t) : ExtraField::keptInUnixField(t);
}
