#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target into a directory.

    makeSeeds.py <target> <directory>

codec_fuzzer gets one extra-field data part of every layout the codec reads
(well-formed, cut short and oversized); buildTree_fuzzer gets small archives
with every kind of entry, extra field, compression and name form the tree
builder handles, refused ones included; operations_fuzzer gets a few byte
strings that decode into different operation sequences. The seeds are a start: the fuzzer
mutates them and keeps what reaches new code.
"""

import io
import struct
import sys
import zipfile
from pathlib import Path

S_IFIFO, S_IFCHR, S_IFDIR, S_IFBLK = 0o010000, 0o020000, 0o040000, 0o060000
S_IFREG, S_IFLNK, S_IFSOCK = 0o100000, 0o120000, 0o140000
HARDLINK_MARK = 0x800
UNIX = 3
T = 1600000000


def ext_time(flags, *times):
    return bytes([flags]) + b"".join(struct.pack("<I", t) for t in times)


def unix1(atime, mtime, uid=None, gid=None):
    out = struct.pack("<II", atime, mtime)
    if uid is not None:
        out += struct.pack("<HH", uid, gid)
    return out


def new_unix(uid, gid, width=4):
    return (bytes([1, width]) + uid.to_bytes(width, "little") + bytes([width])
            + gid.to_bytes(width, "little"))


def pkware(tail=b"", uid=0, gid=0):
    return struct.pack("<IIHH", T, T, uid, gid) + tail


def ntfs_times(tag=1, size=24):
    ticks = 116444736000000000 + T * 10000000
    return struct.pack("<HH", tag, size) + struct.pack("<QQQ", ticks, ticks + 1, ticks + 2)[:size]


def ntfs(*attributes):
    return b"\0\0\0\0" + b"".join(attributes)


def codec_seeds():
    other = struct.pack("<HH", 9, 4) + b"abcd"
    return {
        "ext-local": ext_time(7, T, T + 1, T + 2),
        "ext-central": ext_time(3, T),
        "ext-empty-flags": b"\0",
        "unix1-short": unix1(T, T + 1),
        "unix1-ids": unix1(T, T + 1, 1000, 100),
        "unix2": struct.pack("<HH", 1000, 100),
        "new-unix": new_unix(70000, 100),
        "new-unix-wide": new_unix(1000, 100, 8),
        "new-unix-narrow": new_unix(1000, 100, 2),
        "pkware": pkware(),
        "pkware-device": pkware(struct.pack("<II", 259, 300)),
        "pkware-target": pkware(b"some/target"),
        "ntfs": ntfs(ntfs_times()),
        "ntfs-other-first": ntfs(other, ntfs_times()),
        "ntfs-two-times": ntfs(ntfs_times(), other, ntfs_times()),
        "ntfs-broken": ntfs(other, struct.pack("<HH", 9, 400) + b"xx"),
        "ntfs-short-times": ntfs(ntfs_times(size=20)),
        # Kept attributes that leave no room for the times under 65535.
        "ntfs-near-limit": ntfs(*([struct.pack("<HH", 9, 996) + bytes(996)] * 65)),
    }


def info(name, mode=None, system=UNIX, attr_low=0):
    zi = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
    zi.create_system = system
    if mode is not None:
        zi.external_attr = (mode << 16) | attr_low
    else:
        zi.external_attr = attr_low
    return zi


def field(field_id, data):
    return struct.pack("<HH", field_id, len(data)) + data


def archive(entries, comment=b"", zip64=False):
    """entries: (ZipInfo, data, compression) triples."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.comment = comment
        for zi, data, method in entries:
            zi.compress_type = method
            if zip64:
                with z.open(zi, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(zi, data)
    return out.getvalue()


def tree_seeds():
    stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    bzip2, lzma = zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA
    text = b"hello, archive\n" * 20

    every_kind = [
        (info("dir/", S_IFDIR | 0o755), b"", stored),
        (info("dir/file", S_IFREG | 0o644), text, deflated),
        (info("dir/link", S_IFLNK | 0o777), b"file", stored),
        (info("implied/deeper/file", S_IFREG | 0o600), b"x", stored),
        (info("fifo", S_IFIFO | 0o644), b"", stored),
        (info("sock", S_IFSOCK | 0o644), b"", stored),
        (info("odd-type", 0o170644), b"odd", stored),
        (info("dos-file", None, 0, 0x01), b"dos", stored),
        (info("ntfs-dir/", None, 10, 0x10), b"", stored),
    ]
    chr_dev = info("chr", S_IFCHR | 0o600)
    chr_dev.extra = field(0x000D, pkware(struct.pack("<II", 1, 3)))
    blk_dev = info("blk", S_IFBLK | 0o600)
    blk_dev.extra = field(0x000D, pkware(struct.pack("<II", 8, 1)))
    field_link = info("field-link", S_IFLNK | 0o777)
    field_link.extra = field(0x000D, pkware(b"target/of/link"))
    every_kind += [(chr_dev, b"", stored), (blk_dev, b"", stored), (field_link, b"", stored)]

    times = info("times", S_IFREG | 0o644)
    times.extra = (field(0x5455, ext_time(7, T, T + 1, T + 2))
                   + field(0x5855, unix1(T, T, 10, 20))
                   + field(0x7855, struct.pack("<HH", 30, 40))
                   + field(0x7875, new_unix(1000, 100))
                   + field(0x000A, ntfs(ntfs_times())))
    times.comment = b"entry comment"

    target = info("target", S_IFREG | 0o644)
    hard = info("hard", S_IFREG | 0o644, attr_low=HARDLINK_MARK)
    hard.extra = field(0x000D, pkware(b"target"))
    hard_later = info("hard-to-later", S_IFREG | 0o644, attr_low=HARDLINK_MARK)
    hard_later.extra = field(0x000D, pkware(b"later"))
    later = info("later", S_IFREG | 0o644)
    hard_link_type = info("link-to-file", S_IFLNK | 0o777, attr_low=HARDLINK_MARK)
    hard_link_type.extra = field(0x000D, pkware(b"target"))
    no_target = info("no-target", S_IFREG | 0o644, attr_low=HARDLINK_MARK)
    no_target.extra = field(0x000D, pkware())

    return {
        "every-kind.zip": archive(every_kind, comment=b"archive comment"),
        "compressions.zip": archive([
            (info("stored"), text, stored), (info("deflated"), text, deflated),
            (info("bzip2"), text, bzip2), (info("lzma"), text, lzma),
        ]),
        "extra-fields.zip": archive([(times, text, deflated)]),
        "hard-links.zip": archive([
            (hard, b"", stored), (target, text, stored), (hard_later, b"", stored),
            (later, b"later", stored), (hard_link_type, b"target", stored),
            (no_target, b"", stored),
        ]),
        "prefixes.zip": archive([
            (info("/abs/file", S_IFREG | 0o644), b"a", stored),
            (info("../up/file", S_IFREG | 0o644), b"u", stored),
            (info("../../upup/", S_IFDIR | 0o755), b"", stored),
            (info("cur/file", S_IFREG | 0o644), b"c", stored),
        ]),
        "zip64.zip": archive([(info("big", S_IFREG | 0o644), text, deflated)], zip64=True),
        "deep.zip": archive([(info("a/" * 100 + "leaf"), b"deep", stored)]),
        "long-component.zip": archive([
            (info("d/" + "n" * 300), b"long", stored), (info("d/ok"), b"ok", stored),
        ]),
        "duplicate.zip": archive([(info("a"), b"1", stored), (info("a/", S_IFDIR | 0o755), b"", stored)]),
        "file-as-parent.zip": archive([(info("a"), b"1", stored), (info("a/b"), b"2", stored)]),
        "bad-names.zip": archive([(info("a/./b"), b"", stored)]),
        "empty.zip": b"PK\x05\x06" + bytes(18),
    }


def operations_seeds():
    # The fuzzer decodes bytes into operations; varied bytes give varied
    # sequences, and the fuzzer finds the rest.
    return {
        "zeros": bytes(64),
        "counting": bytes(range(256)),
        "descending": bytes(range(255, -1, -1)),
        "mixed": bytes((i * 37 + 11) % 256 for i in range(512)),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: makeSeeds.py <target> <directory>")
    target, directory = sys.argv[1], Path(sys.argv[2])
    makers = {"codec_fuzzer": codec_seeds, "buildTree_fuzzer": tree_seeds,
              "operations_fuzzer": operations_seeds}
    if target not in makers:
        sys.exit("makeSeeds.py: no seeds for " + target)
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in makers[target]().items():
        (directory / ("seed-" + name)).write_bytes(data)


if __name__ == "__main__":
    main()
