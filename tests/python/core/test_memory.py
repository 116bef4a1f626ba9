"""The memory figure the up-front checks compare with: the system's
available memory, within the limits set on the process. One figure serves
the checks made in Python and those the engine's file readers make."""

import json
import subprocess
import sys

import numpy as np
import pytest

import gralven
import gralven._memory as memory
from gralven import BlockModel
from gralven._gralven import _testing
from gralven.errors import InvalidInput

GB = 10**9
MB = 10**6

def limits(data="unlimited", address="unlimited"):
    return (
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max cpu time              unlimited            unlimited            seconds   \n"
        f"Max data size             {data:<20} unlimited            bytes     \n"
        "Max stack size            8388608              unlimited            bytes     \n"
        f"Max address space         {address:<20} unlimited            bytes     \n"
    )


@pytest.fixture
def system(tmp_path):
    """A machine with 8 GB available, no limit on the process and no control
    group, laid out under tmp_path, which the engine reads in place of /."""
    proc = tmp_path / "proc" / "self"
    proc.mkdir(parents=True)
    (tmp_path / "proc" / "meminfo").write_text(
        f"MemTotal: 16000000 kB\nMemAvailable: {8 * GB // 1024} kB\nMemFree: 1 kB\n")
    (proc / "status").write_text("Name:\tpython\nVmPeak:\t 9 kB\nVmSize:\t 500000 kB\nVmData:\t 200000 kB\n")
    (proc / "limits").write_text(limits())
    (proc / "cgroup").write_text("")
    before = _testing.set_memory_root(str(tmp_path))
    yield tmp_path
    _testing.set_memory_root(before)


def group(root, folder, files):
    path = root / "sys" / "fs" / "cgroup" / folder
    path.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (path / name).write_text(text)


@pytest.mark.parametrize("membership, groups, expected", [
    # A container under version 2: 2 GB limit, 1.5 GB charged of which
    # 0.5 GB is inactive page cache the kernel can drop.
    ("0::/\n", {"": {"memory.max": f"{2 * GB}\n", "memory.current": f"{3 * GB // 2}\n",
                     "memory.stat": f"anon 1\ninactive_file {GB // 2}\nactive_file 7\n"}},
     GB),
    # The tightest of nested groups holds.
    ("0::/app/job\n", {"app": {"memory.max": f"{3 * GB}\n", "memory.current": f"{2 * GB}\n"},
                       "app/job": {"memory.max": "max\n", "memory.current": f"{GB}\n"}},
     GB),
    # No limit anywhere: the system's figure.
    ("0::/app\n", {"app": {"memory.max": "max\n", "memory.current": f"{GB}\n"}}, 8 * GB),
    # Version 1, where "no limit" is a number near 2**63.
    ("4:memory:/docker/abc\n2:cpu:/\n",
     {"memory/docker/abc": {"memory.limit_in_bytes": f"{GB}\n", "memory.usage_in_bytes": f"{GB // 4}\n",
                            "memory.stat": "cache 5\ntotal_inactive_file 0\n"},
      "memory": {"memory.limit_in_bytes": "9223372036854771712\n", "memory.usage_in_bytes": "1\n"}},
     3 * GB // 4),
    # Version 1 with the memory controller mounted together with others.
    ("3:cpuacct,memory:/job\n",
     {"memory/job": {"memory.limit_in_bytes": f"{2 * GB}\n", "memory.usage_in_bytes": f"{GB}\n"}},
     GB),
    # A group already past its limit leaves nothing.
    ("0::/\n", {"": {"memory.max": f"{GB}\n", "memory.current": f"{2 * GB}\n"}}, 0),
    # Unreadable or missing files are passed over.
    ("0::/gone\n", {"": {"memory.max": "garbage\n", "memory.current": "1\n"}}, 8 * GB),
])
def test_control_group_limits_bound_the_figure(system, membership, groups, expected):
    (system / "proc" / "self" / "cgroup").write_text(membership)
    for folder, files in groups.items():
        group(system, folder, files)
    assert memory.available() == expected


def test_without_control_groups_the_system_figure_holds(system):
    assert memory.available() == 8 * GB


@pytest.mark.parametrize("data, address, expected", [
    # ulimit -d: the limit less the data segment in use (VmData).
    (f"{3 * GB}", "unlimited", 3 * GB - 200000 * 1024),
    # ulimit -v: the limit less the address space in use (VmSize).
    ("unlimited", f"{2 * GB}", 2 * GB - 500000 * 1024),
    # Both: the tighter room.
    (f"{GB}", f"{2 * GB}", GB - 200000 * 1024),
    # A limit already passed leaves nothing.
    (f"{100 * MB}", "unlimited", 0),
])
def test_process_limits_bound_the_figure(system, data, address, expected):
    (system / "proc" / "self" / "limits").write_text(limits(data, address))
    assert memory.available() == expected


def test_a_data_segment_limit_within_a_control_group(system):
    (system / "proc" / "self" / "limits").write_text(limits(data=f"{GB}"))
    (system / "proc" / "self" / "cgroup").write_text("0::/\n")
    group(system, "", {"memory.max": f"{3 * GB}\n", "memory.current": f"{2 * GB}\n"})
    assert memory.available() == GB - 200000 * 1024
    # The group's room shrinks below the data segment's.
    group(system, "", {"memory.current": f"{29 * GB // 10}\n"})
    assert memory.available() == GB // 10


def unique_properties(path, features):
    """A GeoJSON file whose features each have a property of their own, so
    that its table needs 17 bytes x features^2."""
    doc = {"type": "FeatureCollection", "features": [
        {"type": "Feature", "geometry": {"type": "Point", "coordinates": [i, 0]},
         "properties": {f"p{i}": i}} for i in range(features)]}
    path.write_text(json.dumps(doc))
    return path


# Each machine leaves 102.4 MB to take, from a different source.
ROOM = 100_000 * 1024
ROOMS = {
    "available memory": lambda root: (root / "proc" / "meminfo").write_text(
        f"MemAvailable: {ROOM // 1024} kB\n"),
    "control group v2": lambda root: (
        (root / "proc" / "self" / "cgroup").write_text("0::/job\n"),
        group(root, "job", {"memory.max": f"{GB}\n", "memory.current": f"{GB - ROOM}\n"})),
    "control group v1": lambda root: (
        (root / "proc" / "self" / "cgroup").write_text("5:memory:/job\n"),
        group(root, "memory/job", {"memory.limit_in_bytes": f"{GB}\n",
                                   "memory.usage_in_bytes": f"{GB - ROOM}\n"})),
    "address space": lambda root: (root / "proc" / "self" / "limits").write_text(
        limits(address=f"{500000 * 1024 + ROOM}")),
    "data segment": lambda root: (root / "proc" / "self" / "limits").write_text(
        limits(data=f"{200000 * 1024 + ROOM}")),
}


@pytest.mark.parametrize("source", ROOMS)
def test_python_checks_and_file_readers_share_the_figure(system, tmp_path_factory, source):
    ROOMS[source](system)
    assert memory.available() == ROOM
    # A check made in the interface: writing a model of 10**12 blocks.
    out = tmp_path_factory.mktemp("out")
    with pytest.raises(InvalidInput, match=r"of memory, more than the 102\.4 MB available"):
        gralven.write_vtk(out / "big.vtu", BlockModel((0, 0, 0), (1, 1, 1), (10_000, 10_000, 10_000)))
    # A check the engine makes on a result: the regular form of a masked
    # model of 10**7 cells needs more than the room.
    masked = BlockModel((0, 0, 0), (1, 1, 1), (1000, 1000, 10), index=np.array([5], dtype=np.uint64),
                        attributes={"v": [1.0]})
    with pytest.raises(InvalidInput, match=r"cells does not fit in memory"):
        masked.to_regular()
    # A check a reader makes inside the engine: 3,000 features of a property
    # each need a 153 MB table.
    path = unique_properties(out / "wide.geojson", 3000)
    with pytest.raises(InvalidInput, match=r"^GeoJSON: the property table needs 153\.0 MB of memory, "
                                           r"more than the 102\.4 MB available$"):
        gralven.read_geojson(path)


@pytest.mark.parametrize("resource_name, status_key", [("RLIMIT_AS", "VmSize"), ("RLIMIT_DATA", "VmData")])
def test_a_process_limit_bounds_the_figure(resource_name, status_key):
    # In a child under a limit 3 GB above what it uses: what is left of it.
    code = (
        "import resource, gralven._memory as m\n"
        f"used = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('{status_key}:'))\n"
        f"resource.setrlimit(resource.{resource_name}, (used + 3 * 10**9, resource.RLIM_INFINITY))\n"
        f"used = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('{status_key}:'))\n"
        f"print(m.available(), resource.getrlimit(resource.{resource_name})[0] - used)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    got, room = map(int, out.stdout.split())
    assert 0 <= got <= room + 64 * 2**20


def test_memory_on_its_way_back_counts_as_available():
    # A large point set dropped hands its coordinates back to the system on a
    # helper thread, here held there for a moment: the figure waits for them
    # rather than count them as taken.
    points = gralven.PointSet(np.zeros((10**6, 3)))
    _testing.hold_releases(0.5)
    try:
        del points
        assert _testing.releases_pending() == 1
        memory.available()
        assert _testing.releases_pending() == 0
    finally:
        _testing.hold_releases(0.0)


def test_large_sets_dropped_at_once_start_one_thread_and_all_come_back():
    # 100 sets of 18 MB dropped while the releases are held (as on a machine
    # where freeing is slow): one thread frees them, and the drops add no
    # thread and no address space of their own; once the releases are let
    # go, every byte is back.
    code = """
import os, numpy as np, gralven
from gralven._gralven import _testing
def status(key):
    return next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith(key + ':'))
threads = lambda: len(os.listdir('/proc/self/task'))
source = np.zeros((750_000, 3))
rss = status('VmRSS')
sets = [gralven.PointSet(source) for _ in range(100)]
before = threads(), status('VmSize')
_testing.hold_releases(60.0)
try:
    del sets
    during = threads(), status('VmSize')
finally:
    _testing.hold_releases(0.0)
_testing.wait_for_releases()
print(*before, *during, _testing.releases_pending(), status('VmRSS') - rss)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    threads, size, threads_during, size_during, pending, rss_left = map(int, out.stdout.split())
    assert threads_during <= threads + 1
    # One thread's stack and malloc arena; a thread a drop was 72 MB more.
    assert size_during <= size + 128 * MB
    assert pending == 0
    assert rss_left < 64 * MB
