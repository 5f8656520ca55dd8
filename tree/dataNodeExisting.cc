// The data node of an archive entry: size and times from libzip's
// statistics, then owner, group, device number, times and the target of an
// empty symbolic link from the entry's extra fields.
//
// Precedence, the same for every order of the fields:
//  - modification and access time: NTFS (with nanoseconds), then the
//    extended timestamp for the times it carries, then whichever of Info-ZIP
//    Unix 0x5855 and PKWARE Unix comes later in reading order (central before
//    local, stored order within a location), then the entry's time;
//  - creation time: NTFS, then the extended timestamp, else unknown;
//  - change time: always the entry's modification time;
//  - owner and group: the decoded field with the highest ID among 0x7875,
//    0x7855, 0x5855 (when it carries them) and 0x000d, the later one between
//    fields of one ID; 0 when none;
//  - device number: the last decoded PKWARE Unix field;
//  - link target of an empty symbolic-link entry: the last decoded PKWARE
//    Unix field with a target, so a local field replaces a central one.
#include "tree/dataNode.h"

#include <assert.h>

#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"

namespace {

struct timespec wholeSeconds(time_t seconds) {
    struct timespec t;
    t.tv_sec = seconds;
    t.tv_nsec = 0;
    return t;
}

}  // namespace

std::shared_ptr<DataNode> DataNode::createExisting(struct zip *zip, zip_uint64_t id, mode_t mode) {
    std::shared_ptr<DataNode> n = std::make_shared<DataNode>(FactoryKey(), id, mode, 0, 0, 0);
    n->_state = NodeState::CLOSED;
    n->_ownMetadataChanged = false;

    zip_stat_t stat;
    const zip_uint64_t needValid = ZIP_STAT_NAME | ZIP_STAT_INDEX | ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    if (zip_stat_index(zip, id, 0, &stat) != 0) {
        stat.valid = 0;
    }
    assert((stat.valid & needValid) == needValid);

    n->_mtime = wholeSeconds(stat.mtime);
    n->_atime = n->_mtime;
    n->_ctime = n->_mtime;
    n->_btime = n->_mtime;
    n->_has_btime = false;
    n->_size = stat.size;

    bool hasPkWareField = false;
    n->processExtraFields(zip, hasPkWareField);

    // Archivers that cannot store a FIFO as such leave the type bits in the
    // attributes of an ordinary file; only an empty entry that also carries
    // the Unix field is taken for a real FIFO.
    if ((n->_mode & S_IFMT) == S_IFIFO && !(n->_size == 0 && hasPkWareField)) {
        n->_mode = (n->_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFREG;
    }
    return n;
}

void DataNode::processExtraFields(struct zip *zip, bool &hasPkWareField) {
    hasPkWareField = false;
    bool mtimeFromExtTime = false;
    bool atimeFromExtTime = false;
    bool hasNtfsTimes = false;
    int uidGidFieldId = 0;
    assert(zip != NULL);

    auto handleNtfs = [&](zip_uint16_t len, const zip_uint8_t *data) {
        struct timespec mtime, atime, btime;
        if (ExtraField::parseNtfsExtraField(len, data, mtime, atime, btime)) {
            _mtime = mtime;
            _atime = atime;
            _btime = btime;
            _has_btime = true;
            hasNtfsTimes = true;
        }
    };

    // The central directory holds only the fields that archivers copy there
    // in full; the 32-bit Unix and timestamp fields are read from the local
    // header, where they carry all their values.
    const zip_flags_t locations[] = {ZIP_FL_CENTRAL, ZIP_FL_LOCAL};
    for (zip_flags_t location : locations) {
        zip_int16_t count = zip_file_extra_fields_count(zip, _id, location);
        if (count <= 0) {
            continue;
        }
        for (zip_uint16_t i = 0; i < static_cast<zip_uint16_t>(count); ++i) {
            zip_uint16_t fieldId = 0;
            zip_uint16_t len = 0;
            const zip_uint8_t *data =
                zip_file_extra_field_get(zip, _id, i, &fieldId, &len, location);
            if (data == NULL) {
                // libzip answers NULL for a field without data, too; the
                // readers then see a zero length and refuse it.
                len = 0;
            }
            switch (fieldId) {
            case FieldId::NTFS:
                handleNtfs(len, data);
                break;
            case FieldId::PKWARE_UNIX:
                hasPkWareField = true;
                processPkWareUnixField(fieldId, len, data, mtimeFromExtTime, atimeFromExtTime,
                                       hasNtfsTimes, uidGidFieldId);
                break;
            case FieldId::EXT_TIMESTAMP: {
                if (location != ZIP_FL_LOCAL) {
                    break;
                }
                bool hasM, hasA, hasC;
                time_t mtime, atime, cretime;
                if (!ExtraField::parseExtTimeStamp(len, data, hasM, mtime, hasA, atime, hasC,
                                                   cretime) ||
                    hasNtfsTimes) {
                    break;
                }
                if (hasM) {
                    _mtime = wholeSeconds(mtime);
                    mtimeFromExtTime = true;
                }
                if (hasA) {
                    _atime = wholeSeconds(atime);
                    atimeFromExtTime = true;
                }
                if (hasC) {
                    _btime = wholeSeconds(cretime);
                    _has_btime = true;
                }
                break;
            }
            case FieldId::INFOZIP_UNIX_1: {
                if (location != ZIP_FL_LOCAL) {
                    break;
                }
                bool hasUidGid;
                uid_t uid;
                gid_t gid;
                time_t mtime, atime;
                if (!ExtraField::parseSimpleUnixField(fieldId, len, data, hasUidGid, uid, gid,
                                                      mtime, atime)) {
                    break;
                }
                if (hasUidGid) {
                    takeOwner(fieldId, uid, gid, uidGidFieldId);
                }
                takeUnixTimes(mtime, atime, mtimeFromExtTime, atimeFromExtTime, hasNtfsTimes);
                break;
            }
            case FieldId::INFOZIP_UNIX_2:
            case FieldId::INFOZIP_NEW_UNIX: {
                if (location != ZIP_FL_LOCAL) {
                    break;
                }
                uid_t uid;
                gid_t gid;
                if (ExtraField::parseUnixUidGidField(fieldId, len, data, uid, gid)) {
                    takeOwner(fieldId, uid, gid, uidGidFieldId);
                }
                break;
            }
            default:
                break;
            }
        }
    }
}

void DataNode::processPkWareUnixField(zip_uint16_t fieldId, zip_uint16_t len,
                                      const zip_uint8_t *data, bool mtimeFromExtTime,
                                      bool atimeFromExtTime, bool hasNtfsTimes,
                                      int &uidGidFieldId) {
    time_t mtime = 0;
    time_t atime = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    const char *link = NULL;
    zip_uint16_t linkLen = 0;
    // The mode decides whether the field's tail is a device number or a
    // link target.
    if (!ExtraField::parsePkWareUnixField(len, data, _mode, mtime, atime, uid, gid, dev, link,
                                          linkLen)) {
        return;
    }
    takeOwner(fieldId, uid, gid, uidGidFieldId);
    takeUnixTimes(mtime, atime, mtimeFromExtTime, atimeFromExtTime, hasNtfsTimes);
    _device = dev;

    // Archivers store a symbolic link either as contents or, with an empty
    // entry, as the target in this field; a link with contents keeps them.
    if ((_mode & S_IFMT) == S_IFLNK && _size == 0 && linkLen > 0) {
        assert(_state == NodeState::CLOSED || _state == NodeState::VIRTUAL_SYMLINK);
        assert(link != NULL);
        // The new target is complete before an earlier one is dropped, so
        // a failed allocation leaves the node as it was.
        std::unique_ptr<BigBuffer> target(new BigBuffer());
        target->write(link, linkLen, 0);
        _buffer = std::move(target);
        _state = NodeState::VIRTUAL_SYMLINK;
    }
}

void DataNode::takeOwner(zip_uint16_t fieldId, uid_t uid, gid_t gid, int &uidGidFieldId) {
    // Of the owner fields the one with the highest ID wins, the later one
    // among fields of one ID.
    if (fieldId >= uidGidFieldId) {
        _uid = uid;
        _gid = gid;
        uidGidFieldId = fieldId;
    }
}

void DataNode::takeUnixTimes(time_t mtime, time_t atime, bool mtimeFromExtTime,
                             bool atimeFromExtTime, bool hasNtfsTimes) {
    // NTFS and the extended timestamp are stronger than the 32-bit Unix
    // fields, whatever the order in which they come.
    if (!mtimeFromExtTime && !hasNtfsTimes) {
        _mtime = wholeSeconds(mtime);
    }
    if (!atimeFromExtTime && !hasNtfsTimes) {
        _atime = wholeSeconds(atime);
    }
}
