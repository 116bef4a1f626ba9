"""The memory figure the engine's up-front checks compare with: the system's
available memory, within the limits set on the process."""

import subprocess
import sys

import pytest

import gralven._memory as memory

GB = 10**9


@pytest.fixture
def system(tmp_path, monkeypatch):
    """A machine with 8 GB available and no address-space limit, whose
    control groups live under tmp_path."""
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemTotal: 16000000 kB\nMemAvailable: {8 * GB // 1024} kB\n")
    monkeypatch.setattr(memory, "_MEMINFO", str(meminfo))
    monkeypatch.setattr(memory, "_CGROUP_ROOT", str(tmp_path / "cgroup"))
    monkeypatch.setattr(memory, "_CGROUPS", str(tmp_path / "self-cgroup"))
    monkeypatch.setattr(memory, "_address_room", lambda: None)
    return tmp_path


def group(root, folder, files):
    path = root / "cgroup" / folder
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
    # A group already past its limit leaves nothing.
    ("0::/\n", {"": {"memory.max": f"{GB}\n", "memory.current": f"{2 * GB}\n"}}, 0),
    # Unreadable or missing files are passed over.
    ("0::/gone\n", {"": {"memory.max": "garbage\n", "memory.current": "1\n"}}, 8 * GB),
])
def test_control_group_limits_bound_the_figure(system, membership, groups, expected):
    (system / "self-cgroup").write_text(membership)
    for folder, files in groups.items():
        group(system, folder, files)
    assert memory.available() == expected


def test_without_control_groups_the_system_figure_holds(system):
    assert memory.available() == 8 * GB


def test_an_address_space_limit_bounds_the_figure():
    # In a child under a 3 GB address-space limit: what is left of it.
    code = (
        "import resource, gralven._memory as m\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 * 10**9, resource.RLIM_INFINITY))\n"
        "size = next(int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize:'))\n"
        "print(m.available(), 3 * 10**9 - size)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    got, room = map(int, out.stdout.split())
    assert 0 <= got <= room + 64 * 2**20
