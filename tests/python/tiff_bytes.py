"""A minimal TIFF builder and tag reader, from the published TIFF 6.0 layout,
for checking GeoTIFF files byte by byte."""

import struct
import zlib

import numpy as np

# type code -> (struct letter, size)
TYPES = {1: ("B", 1), 2: ("s", 1), 3: ("H", 2), 4: ("I", 4), 6: ("b", 1), 8: ("h", 2),
         9: ("i", 4), 11: ("f", 4), 12: ("d", 8), 16: ("Q", 8)}


def _value_bytes(bo, typ, values):
    if typ == 2:
        raw = values if isinstance(values, bytes) else values.encode()
        return raw, len(raw)
    letter, _ = TYPES[typ]
    values = list(values)
    return struct.pack(bo + letter * len(values), *values), len(values)


def build(entries, chunks, *, tiled=False, byteorder="<"):
    """A classic TIFF of one image. `entries` maps tag -> (type, values);
    the chunk offsets and byte counts are added for `chunks` (bytes each, or
    None for a chunk stored empty: offset and byte count 0)."""
    bo = byteorder
    off_tag, cnt_tag = (324, 325) if tiled else (273, 279)
    entries = dict(entries)
    entries[cnt_tag] = (4, [0 if c is None else len(c) for c in chunks])
    entries[off_tag] = (4, [0] * len(chunks))
    tags = sorted(entries)
    ifd_size = 2 + 12 * len(tags) + 4
    for attempt in range(2):
        ext = bytearray()
        ext_start = 8 + ifd_size
        records = []
        for tag in tags:
            typ, values = entries[tag]
            raw, count = _value_bytes(bo, typ, values)
            if len(raw) <= 4:
                records.append(struct.pack(bo + "HHI", tag, typ, count) + raw.ljust(4, b"\0"))
            else:
                pos = ext_start + len(ext)
                ext += raw
                if len(ext) % 2:
                    ext += b"\0"
                records.append(struct.pack(bo + "HHII", tag, typ, count, pos))
        data_start = ext_start + len(ext)
        offsets, pos = [], data_start
        for c in chunks:
            offsets.append(0 if c is None else pos)
            pos += 0 if c is None else len(c)
        entries[off_tag] = (4, offsets)
    header = (b"II" if bo == "<" else b"MM") + struct.pack(bo + "HI", 42, 8)
    ifd = struct.pack(bo + "H", len(tags)) + b"".join(records) + struct.pack(bo + "I", 0)
    return header + ifd + bytes(ext) + b"".join(c for c in chunks if c is not None)


def parse(data):
    """Tags of the first image: tag -> tuple of values (bytes for ASCII)."""
    bo = {b"II": "<", b"MM": ">"}[data[:2]]
    magic, ifd = struct.unpack(bo + "HI", data[2:8])
    assert magic == 42
    (n,) = struct.unpack(bo + "H", data[ifd:ifd + 2])
    out = {}
    for e in range(n):
        tag, typ, count = struct.unpack(bo + "HHI", data[ifd + 2 + 12 * e: ifd + 10 + 12 * e])
        letter, size = TYPES[typ]
        field = ifd + 10 + 12 * e
        at = field if count * size <= 4 else struct.unpack(bo + "I", data[field:field + 4])[0]
        raw = data[at:at + count * size]
        out[tag] = raw if typ == 2 else struct.unpack(bo + letter * count, raw)
    return out


def samples(data, tags):
    """The decoded samples of a stripped, deflate or uncompressed image, in
    file order, shaped (rows, columns, bands)."""
    chunks = [data[o:o + c] for o, c in zip(tags[273], tags[279])]
    if tags.get(259, (1,))[0] == 8:
        chunks = [zlib.decompress(c) for c in chunks]
    bits = tags[258][0]
    fmt = {(3, 32): "<f4", (3, 64): "<f8"}[(tags[339][0], bits)]
    bands = tags.get(277, (1,))[0]
    return np.frombuffer(b"".join(chunks), dtype=fmt).reshape(tags[257][0], tags[256][0], bands)
