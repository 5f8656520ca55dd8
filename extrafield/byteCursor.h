// Little-endian byte access for the extra-field codec, kept apart from the
// field layouts so that every layout reads through one bounds check.
//
// ByteCursor reads from [data, data + len) and refuses any read that would
// pass the end: the read gives false and neither the value nor the position
// changes. Positions are kept as offsets, so a field shorter than a skip never
// forms a pointer past its end.
//
// ByteWriter writes into a buffer of known capacity; writing past it is a
// fault of the codec itself, so it stops the process.
//
// The load and store helpers work byte by byte: fields in an archive stand at
// any offset, and the host's byte order does not matter.
#ifndef ORVANE_EXTRAFIELD_BYTECURSOR_H_
#define ORVANE_EXTRAFIELD_BYTECURSOR_H_

#include <cassert>
#include <cstddef>

#include <zip.h>

inline zip_uint16_t loadLe16(const zip_uint8_t *p) {
    return static_cast<zip_uint16_t>(p[0] | (p[1] << 8));
}

inline zip_uint32_t loadLe32(const zip_uint8_t *p) {
    return static_cast<zip_uint32_t>(p[0]) | (static_cast<zip_uint32_t>(p[1]) << 8) |
           (static_cast<zip_uint32_t>(p[2]) << 16) | (static_cast<zip_uint32_t>(p[3]) << 24);
}

inline zip_uint64_t loadLe64(const zip_uint8_t *p) {
    return static_cast<zip_uint64_t>(loadLe32(p)) |
           (static_cast<zip_uint64_t>(loadLe32(p + 4)) << 32);
}

inline void storeLe16(zip_uint8_t *p, zip_uint16_t v) {
    p[0] = static_cast<zip_uint8_t>(v);
    p[1] = static_cast<zip_uint8_t>(v >> 8);
}

inline void storeLe32(zip_uint8_t *p, zip_uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<zip_uint8_t>(v >> (8 * i));
    }
}

inline void storeLe64(zip_uint8_t *p, zip_uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<zip_uint8_t>(v >> (8 * i));
    }
}

class ByteCursor {
public:
    ByteCursor(const zip_uint8_t *data, size_t len) : _data(data), _len(len) {}

    size_t offset() const { return _off; }
    size_t left() const { return _len - _off; }
    // Where the next read starts; valid while the data is, even at the end.
    const zip_uint8_t *position() const { return _data + _off; }

    bool skip(size_t n) {
        if (n > left()) {
            return false;
        }
        _off += n;
        return true;
    }

    bool readU8(zip_uint8_t &v) {
        if (left() < 1) {
            return false;
        }
        v = _data[_off++];
        return true;
    }

    bool readU16(zip_uint16_t &v) {
        if (left() < 2) {
            return false;
        }
        v = loadLe16(_data + _off);
        _off += 2;
        return true;
    }

    bool readU32(zip_uint32_t &v) {
        if (left() < 4) {
            return false;
        }
        v = loadLe32(_data + _off);
        _off += 4;
        return true;
    }

    bool readU64(zip_uint64_t &v) {
        if (left() < 8) {
            return false;
        }
        v = loadLe64(_data + _off);
        _off += 8;
        return true;
    }

private:
    const zip_uint8_t *_data;
    size_t _len;
    size_t _off = 0;
};

class ByteWriter {
public:
    ByteWriter(zip_uint8_t *data, size_t capacity) : _data(data), _cap(capacity) {}

    size_t offset() const { return _off; }

    void putU8(zip_uint8_t v) {
        assert(_cap - _off >= 1);
        _data[_off++] = v;
    }

    void putU16(zip_uint16_t v) {
        assert(_cap - _off >= 2);
        storeLe16(_data + _off, v);
        _off += 2;
    }

    void putU32(zip_uint32_t v) {
        assert(_cap - _off >= 4);
        storeLe32(_data + _off, v);
        _off += 4;
    }

    void putU64(zip_uint64_t v) {
        assert(_cap - _off >= 8);
        storeLe64(_data + _off, v);
        _off += 8;
    }

private:
    zip_uint8_t *_data;
    size_t _cap;
    size_t _off = 0;
};

#endif  // ORVANE_EXTRAFIELD_BYTECURSOR_H_
