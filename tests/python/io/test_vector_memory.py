"""A multipoint repeats its feature's attribute row per point, so a small
vector file can describe a table far larger than itself: running out of
memory while building it is MemoryError, not a broken file."""

import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest

# 60,000 points repeating a 50 kB row need 3 GB; the child may use 2 GB.
POINTS = 60_000
ROW = 50_000
LIMIT = 2_000_000_000

# The children run under an address-space limit. AddressSanitizer reserves
# terabytes of address space for its shadow memory, so no process under it can.
limited = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs an address-space limit, which AddressSanitizer cannot run under")


def geojson(path):
    doc = {"type": "Feature", "geometry": {"type": "MultiPoint", "coordinates": [[0, 0]] * POINTS},
           "properties": {"a": "x" * ROW}}
    path = path.with_suffix(".geojson")
    path.write_text(json.dumps(doc, separators=(",", ":")))
    return "read_geojson", path


def shapefile(path):
    pts = struct.pack("<i4di", 8, 0, 0, 0, 0, POINTS) + bytes(16 * POINTS)
    body = struct.pack(">ii", 1, len(pts) // 2) + pts
    main = struct.pack(">i5ii", 9994, 0, 0, 0, 0, 0, (100 + len(body)) // 2) + struct.pack("<ii", 1000, 8)
    path.with_suffix(".shp").write_bytes(main + bytes(64) + body)
    fields = [(f"T{k}", 250) for k in range(ROW // 250)]
    header = 32 + 32 * len(fields) + 1
    table = struct.pack("<B3BIHH20x", 3, 70, 1, 1, 1, header, 1 + 250 * len(fields))
    for name, width in fields:
        table += name.encode().ljust(11, b"\0") + b"C" + bytes(4) + bytes([width, 0]) + bytes(14)
    table += b"\r " + b"x" * (250 * len(fields)) + b"\x1a"
    path.with_suffix(".dbf").write_bytes(table)
    return "read_shapefile", path


@limited
@pytest.mark.parametrize("make", [geojson, shapefile], ids=["geojson", "shapefile"])
def test_running_out_of_memory_is_reported_as_memory(tmp_path, make):
    reader, path = make(tmp_path / "many.shp")
    code = textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
        import gralven
        try:
            gralven.{reader}({str(path)!r})
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("read")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    text = out.stdout.strip()
    # Refused from the estimate when the machine has less than 3 GB free,
    # else out of memory under the 2 GB limit.
    assert (text.startswith("MemoryError ") or (text.startswith("InvalidInput ") and "of memory" in text)) and (
        "geometry" not in text), text + out.stderr


@limited
def test_fields_without_width_stay_small(tmp_path):
    # 2,046 fields of no width over 200,000 one-byte records: every cell is
    # blank, and the table must not cost 8 bytes per cell (3.3 GB).
    records, fields = 200_000, 2046
    null_shape = struct.pack("<i", 0)
    body = b"".join(struct.pack(">ii", i + 1, 2) + null_shape for i in range(records))
    main = struct.pack(">i5ii", 9994, 0, 0, 0, 0, 0, (100 + len(body)) // 2) + struct.pack("<ii", 1000, 3)
    path = tmp_path / "wide.shp"
    path.write_bytes(main + bytes(64) + body)
    header = 32 + 32 * fields + 1
    table = struct.pack("<B3BIHH20x", 3, 70, 1, 1, records, header, 1)
    for k in range(fields):
        table += f"F{k}".encode().ljust(11, b"\0") + b"NCL"[k % 3:k % 3 + 1] + bytes(4) + bytes([0, 0]) + bytes(14)
    table += b"\r" + b" " * records + b"\x1a"
    path.with_suffix(".dbf").write_bytes(table)
    code = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({LIMIT}, {LIMIT}))
        import gralven
        lines = gralven.read_shapefile({str(path)!r})
        t = lines.attributes.to_pyarrow()
        print(t.num_rows, t.num_columns, t.column(0).null_count, t.column(1).type, t.column(2).type)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.stdout.split() == [str(records), str(fields), str(records), "string", "bool"], out.stderr[-2000:]



@limited
def test_a_table_beyond_the_process_limit_is_refused_before_it_is_built(tmp_path):
    # 0.4 MB of files: 21,500 points of one multipoint repeat a 65 kB row,
    # 1.4 GB in all, while the process may map only 1 GB more than it has.
    points, fields = 21_500, 256
    pts = struct.pack("<i4di", 8, 0, 0, 0, 0, points) + bytes(16 * points)
    body = struct.pack(">ii", 1, len(pts) // 2) + pts
    main = struct.pack(">i5ii", 9994, 0, 0, 0, 0, 0, (100 + len(body)) // 2) + struct.pack("<ii", 1000, 8)
    path = tmp_path / "wide.shp"
    path.write_bytes(main + bytes(64) + body)
    header = 32 + 32 * fields + 1
    table = struct.pack("<B3BIHH20x", 3, 70, 1, 1, 1, header, 1 + 254 * fields)
    for k in range(fields):
        table += f"T{k}".encode().ljust(11, b"\0") + b"C" + bytes(4) + bytes([254, 0]) + bytes(14)
    path.with_suffix(".dbf").write_bytes(table + b"\r " + b"x" * (254 * fields) + b"\x1a")
    code = textwrap.dedent(f"""
        import os, resource
        import gralven
        mapped = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 1_000_000_000, resource.RLIM_INFINITY))
        try:
            gralven.read_shapefile({str(path)!r})
        except Exception as e:
            print(type(e).__name__, e)
        else:
            print("read")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert re.match(r"InvalidInput shapefile: the table of repeated attribute rows needs 1\.4 GB of memory, "
                    r"more than the [\d.]+ [MG]B available$", out.stdout.strip()), out.stdout + out.stderr[-2000:]
