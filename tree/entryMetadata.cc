// A saved node's metadata as an archive entry carries it: the Unix and time
// extra fields in each header, and the external-attributes word.
//
// Fields a saved entry carries after those that stayed ([0x000a] only when
// the creation time is known or NTFS times are forced):
//
//   node                            central header            local header
//   block or character device       0x000d                    0x000d 0x5455 [0x000a] 0x7875
//   FIFO                            0x000d 0x5455 [0x000a] 0x7875   the same
//   symbolic link                   0x5455 0x7875             0x5455 [0x000a] 0x7875
//   regular file, directory, socket 0x5455 [0x000a] 0x7875    the same
//
// 0x5855 and 0x7855 are never written: a saved entry loses them. The FIFO's
// 0x000d is what makes the entry read back as a FIFO.
#include "tree/fileNode.h"

#include <assert.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

#include "extrafield/dosAttributes.h"
#include "extrafield/extraField.h"
#include "extrafield/fieldIds.h"

namespace {

// The headers rewritten, in this order.
const zip_flags_t locations[] = {ZIP_FL_CENTRAL, ZIP_FL_LOCAL};

bool isDevice(mode_t mode) { return S_ISBLK(mode) || S_ISCHR(mode); }

// The header's old NTFS field, kept while the header's fields are deleted so
// that its attributes other than the times survive the rewrite.
struct SavedNtfsField {
    std::unique_ptr<zip_uint8_t[]> data;
    zip_uint16_t length = 0;
};

// Deletes the header's Unix and time fields, from the last to the first so
// that a deletion never moves a field still to be visited; every other
// field stays where it is. Returns a copy of the NTFS field with the lowest
// index, if any. A header whose fields libzip cannot count is left alone.
// Throws std::bad_alloc.
SavedNtfsField dropTimeFields(struct zip *za, zip_uint64_t id, zip_flags_t location) {
    SavedNtfsField saved;
    const zip_int16_t count = zip_file_extra_fields_count(za, id, location);
    for (int i = count - 1; i >= 0; --i) {
        const zip_uint16_t index = static_cast<zip_uint16_t>(i);
        zip_uint16_t fieldId = 0;
        zip_uint16_t length = 0;
        const zip_uint8_t *field =
            zip_file_extra_field_get(za, id, index, &fieldId, &length, location);
        if (field == NULL) {
            continue;
        }
        switch (fieldId) {
        case FieldId::NTFS: {
            saved.data.reset(new zip_uint8_t[ExtraField::ntfsEditRoom(length)]);
            memcpy(saved.data.get(), field, length);
            saved.length = length;
            zip_file_extra_field_delete(za, id, index, location);
            break;
        }
        case FieldId::EXT_TIMESTAMP:
        case FieldId::PKWARE_UNIX:
        case FieldId::INFOZIP_UNIX_1:
        case FieldId::INFOZIP_UNIX_2:
        case FieldId::INFOZIP_NEW_UNIX:
            zip_file_extra_field_delete(za, id, index, location);
            break;
        default:
            break;
        }
    }
    return saved;
}

}  // namespace

int FileNode::saveMetadata(bool alwaysNtfsTimes) const {
    assert(zip != NULL);
    assert(_id >= 0);
    int res = updateExtraFields(alwaysNtfsTimes);
    if (res != 0) {
        return res;
    }
    return updateExternalAttributes();
}

int FileNode::updateExtraFields(bool alwaysNtfsTimes) const {
    assert(_id >= 0);
    assert(zip != NULL);
    const zip_uint64_t id = static_cast<zip_uint64_t>(_id);
    const mode_t mode = _data->mode();
    const struct timespec mtime = _data->mtime();
    const struct timespec atime = _data->atime();
    const struct timespec btime = _data->btime();
    const bool hasBTime = _data->has_btime();

    // Each field reaches libzip, which copies it, before the next one is
    // built: the builders return shared static buffers.
    for (zip_flags_t location : locations) {
        SavedNtfsField ntfs = dropTimeFields(zip, id, location);
        auto set = [&](zip_uint16_t fieldId, const zip_uint8_t *data, zip_uint16_t length) {
            return zip_file_extra_field_set(zip, id, fieldId, ZIP_EXTRA_FIELD_NEW, data, length,
                                            location);
        };
        zip_uint16_t length = 0;
        const zip_uint8_t *field;

        if (isDevice(mode) || S_ISFIFO(mode)) {
            field =
                ExtraField::createPkWareUnixField(mtime.tv_sec, atime.tv_sec, mode, _data->uid(),
                                                  _data->gid(), _data->device(), length);
            if (set(FieldId::PKWARE_UNIX, field, length) != 0) {
                return -1;
            }
            if (isDevice(mode) && location == ZIP_FL_CENTRAL) {
                continue;
            }
        }

        field = ExtraField::createExtTimeStamp(location, mtime.tv_sec, atime.tv_sec, hasBTime,
                                               btime.tv_sec, length);
        if (set(FieldId::EXT_TIMESTAMP, field, length) != 0) {
            return -1;
        }

        // Read back, this field wins over the 32-bit ones wherever it is
        // written (a symbolic link has it in its local header): the node kept
        // its times as it gives them (DataNode::savesNtfsTimes, with the
        // mount's flag set by the tree building).
        if ((hasBTime || alwaysNtfsTimes) && !(S_ISLNK(mode) && location == ZIP_FL_CENTRAL)) {
            if (ntfs.data) {
                length = ExtraField::editNtfsExtraField(ntfs.length, ntfs.data.get(), mtime, atime,
                                                        btime);
                field = ntfs.data.get();
            } else {
                field = ExtraField::createNtfsExtraField(mtime, atime, btime, length);
            }
            if (set(FieldId::NTFS, field, length) != 0) {
                return -1;
            }
        }

        field = ExtraField::createInfoZipNewUnixField(_data->uid(), _data->gid(), length);
        if (set(FieldId::INFOZIP_NEW_UNIX, field, length) != 0) {
            return -1;
        }
    }
    return 0;
}

int FileNode::updateExternalAttributes() const {
    assert(_id >= 0);
    assert(zip != NULL);
    const mode_t mode = _data->mode();
    zip_uint32_t word = static_cast<zip_uint32_t>(mode & 0xFFFF) << 16;
    if (is_dir()) {
        word |= DosAttribute::DIRECTORY;
    }
    if (name[0] == '.') {
        word |= DosAttribute::HIDDEN;
    }
    if ((mode & S_IWUSR) == 0) {
        word |= DosAttribute::READ_ONLY;
    }
    return zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(_id), 0, ZIP_OPSYS_UNIX,
                                            word);
}
