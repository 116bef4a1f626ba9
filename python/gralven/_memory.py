"""Memory that new allocations of this process can take.

The system's figure of available memory knows nothing of the limits set on
the process itself: a container's memory limit (its control group) and an
address-space limit (``ulimit -v``). Past the first the kernel ends the
process; past the second every allocation fails. So the figure reported is
the smallest of the three rooms.
"""

import os
import resource

# Where the figures are read; tests point them elsewhere.
_MEMINFO = "/proc/meminfo"
_STATUS = "/proc/self/status"
_CGROUPS = "/proc/self/cgroup"
_CGROUP_ROOT = "/sys/fs/cgroup"

# Control groups write "no limit" as "max" (version 2) or as a number near
# 2**63 (version 1).
_NO_LIMIT = 1 << 60


def available():
    """Bytes that new allocations can take without swapping or passing a limit
    set on the process (a container's memory limit, an address-space limit)."""
    free = _system()
    for room in (_cgroup_room(), _address_room()):
        if room is not None:
            free = min(free, room)
    return max(free, 0)


def _system():
    try:
        with open(_MEMINFO, encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _read(path):
    with open(path, encoding="ascii") as f:
        return f.read().strip()


def _stat(path, key):
    """The value of `key` in a memory.stat file, 0 when it is not there."""
    try:
        with open(path, encoding="ascii") as f:
            for line in f:
                name, _, value = line.partition(" ")
                if name == key:
                    return int(value)
    except (OSError, ValueError):
        pass
    return 0


def _levels(path):
    """`path` and each folder above it, up to the root of its hierarchy."""
    parts = [p for p in path.split("/") if p]
    return ["/".join(parts[:n]) for n in range(len(parts), -1, -1)]


def _cgroup_room():
    """The least room under the memory limit of the process's control group
    and of every group above it: the limit less the memory in use that the
    kernel cannot simply drop (the group's inactive file pages)."""
    try:
        with open(_CGROUPS, encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    rooms = []
    for line in lines:
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        number, controllers, path = fields
        if number == "0" and controllers == "":
            files = ("memory.max", "memory.current", "inactive_file")
            base = _CGROUP_ROOT
        elif "memory" in controllers.split(","):
            files = ("memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")
            base = os.path.join(_CGROUP_ROOT, "memory")
        else:
            continue
        for level in _levels(path):
            folder = os.path.join(base, level)
            try:
                limit = _read(os.path.join(folder, files[0]))
                if limit == "max" or int(limit) >= _NO_LIMIT:
                    continue
                used = int(_read(os.path.join(folder, files[1])))
            except (OSError, ValueError):
                continue
            in_use = max(used - _stat(os.path.join(folder, "memory.stat"), files[2]), 0)
            rooms.append(int(limit) - in_use)
    return min(rooms) if rooms else None


def _address_room():
    """The address space left under the process's limit on it, if any."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    try:
        with open(_STATUS, encoding="ascii") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return limit - int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


__all__ = ["available"]
