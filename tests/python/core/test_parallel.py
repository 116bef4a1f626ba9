"""Parallel loops give bit-identical results whatever the thread count."""

import math
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from gralven import _gralven

t = _gralven._testing


@pytest.fixture(scope="module")
def values():
    # Magnitudes spread over many decades, so that any change in the order of
    # the additions shows in the last bits of the sum.
    rng = np.random.default_rng(0)
    return rng.standard_normal(300_001) * 10.0 ** rng.integers(0, 12, 300_001)


@pytest.mark.parametrize("grain", [1, 1000, 4096])
def test_fold_is_independent_of_threads(values, grain):
    one = t.parallel_sum(values, 1, grain)
    assert t.parallel_sum(values, 8, grain) == one
    assert t.parallel_sum(values, 3, grain) == one
    # The partial sums of chunks of `grain` are added in chunk order.
    terms = [math.sin(x) * x for x in values.tolist()]
    expected = 0.0
    for start in range(0, len(terms), grain):
        s = 0.0
        for x in terms[start:start + grain]:
            s += x
        expected += s
    assert one == expected


def test_map_is_independent_of_threads(values):
    one = t.parallel_map(values, 1, 11)
    eight = t.parallel_map(values, 8, 11)
    assert one.tobytes() == eight.tobytes()
    # Each item draws from its own stream child(seed, i).
    z0 = t.normal(t.realization_seed(11, 0), 1)[0]
    x = float(values[0])
    assert one[0] == math.sin(x) * x + z0


def test_empty_input():
    empty = np.zeros(0)
    assert t.parallel_sum(empty, 4) == 0.0
    assert t.parallel_map(empty, 4).size == 0


def test_thread_limit_holds_until_lifted():
    pool = t.thread_count()
    assert pool >= 1
    try:
        assert t.thread_count(2) == min(2, pool)
        assert t.thread_count() == min(2, pool)
        assert t.thread_count(0) == 1
        assert t.thread_count() == 1
    finally:
        assert t.thread_count(pool) == pool
    assert t.thread_count() == pool


# --- The pool under an address-space limit -------------------------------------------

# The children run under an address-space limit. AddressSanitizer reserves
# terabytes of address space for its shadow memory, so no process under it can.
limited = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs an address-space limit, which AddressSanitizer cannot run under")

KRIGING_UNDER_LIMIT = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import pyarrow  # as a user has it: its allocator takes address space of its own
    from gralven import Search, Variogram, _Estimator

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    rng = np.random.default_rng(0)
    xy, values = rng.uniform(0, 100, (300, 2)), rng.normal(size=300)
    targets = rng.uniform(0, 100, (20000, 2))
    # Room for a few of the pool's threads at most, before its first loop.
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + int(sys.argv[1]), resource.RLIM_INFINITY))
    try:
        est = _Estimator("ordinary", Search(30.0, max_samples=8), Variogram([("spherical", 1.0, 30.0)]))
        out = np.asarray(est.fit(xy, values).predict(targets))
    except MemoryError:
        print("MemoryError")
    else:
        print(np.nansum(out).hex())
""")


@limited
@pytest.mark.parametrize("room_mb", [24, 32, 40, 48, 64])
def test_threads_refused_by_the_system_never_end_the_process(room_mb):
    from gralven import Search, Variogram, _Estimator
    rng = np.random.default_rng(0)
    xy, values = rng.uniform(0, 100, (300, 2)), rng.normal(size=300)
    targets = rng.uniform(0, 100, (20000, 2))
    est = _Estimator("ordinary", Search(30.0, max_samples=8), Variogram([("spherical", 1.0, 30.0)]))
    expected = np.nansum(np.asarray(est.fit(xy, values).predict(targets))).hex()
    out = subprocess.run([sys.executable, "-c", KRIGING_UNDER_LIMIT, str(room_mb << 20)],
                         capture_output=True, text=True, timeout=300)
    # The work runs on the threads the pool could start, with the same
    # result, or the call runs out of memory; the interpreter lives on.
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() in (expected, "MemoryError"), out.stdout + out.stderr[-2000:]


THROW_SHORT_OF_MEMORY = textwrap.dedent("""
    import resource, sys
    import pyarrow  # as a user has it: its allocator takes address space of its own
    from gralven import _gralven

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    # Room for a thread, or a few of the pool's, but for no malloc arena of
    # their own, so that they take their memory straight from the system.
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (48 << 20), resource.RLIM_INFINITY))
    print(_gralven._testing.throw_short_of_memory(sys.argv[1] == "pool"))
""")


@limited
@pytest.mark.parametrize("where", ["thread", "pool"])
def test_a_thread_that_throws_as_memory_runs_out_never_ends_the_process(where):
    # The first exception a thread throws needs thread-local data of the C++
    # runtime, which the C library would allocate then, with no memory left,
    # and end the process for want of it. Each thread the library starts has
    # it before it runs anything: a thread started through the library's own
    # helper, and every worker of the pool.
    out = subprocess.run([sys.executable, "-c", THROW_SHORT_OF_MEMORY, where], capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    caught = int(out.stdout)
    # A thread refused for want of memory (-1) would be sound too, but this
    # room leaves enough for the thread, and for more than one of the pool.
    assert caught == 1 if where == "thread" else caught > 1, out.stdout


FIT_UNDER_LIMIT = textwrap.dedent("""
    import os, resource
    import numpy as np
    import pyarrow  # as a user has it: its allocator takes address space of its own
    from gralven import Search, Variogram
    from gralven.estimation import OrdinaryKriging

    def mapped():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

    def threads():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(0)
    xy, values = rng.uniform(0, 1000, (40_000, 2)), rng.normal(size=40_000)
    est = OrdinaryKriging(Variogram([("spherical", 1.0, 300.0)], nugget=0.1), Search(200.0))
    resource.setrlimit(resource.RLIMIT_AS, (mapped() + (262 << 20), resource.RLIM_INFINITY))
    before, started = mapped(), threads()
    est.fit(xy, values)  # its check for co-located samples starts the pool
    print(mapped() - before, threads() - started)
""")


@limited
def test_threads_started_under_an_address_space_limit_reserve_little_more_than_their_stacks():
    # The C library would reserve 64 MB of address space for a malloc arena
    # of each new thread; under a limit the threads share the arenas there
    # are, and the fit leaves the room to later calls.
    out = subprocess.run([sys.executable, "-c", FIT_UNDER_LIMIT], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    grown, started = map(int, out.stdout.split())
    # A stack of at most 8 MB per thread, and the allocations of the call.
    assert grown < (started * 8 + 32) << 20, out.stdout


KRIGING_UNDER_THREAD_LIMIT = textwrap.dedent("""
    import sys
    import numpy as np
    from gralven import Search, Variogram, _gralven
    from gralven.estimation import OrdinaryKriging

    if sys.argv[1] == "pool first":
        # The pool starts before any helper thread and takes every thread the
        # system grants.
        _gralven._testing.thread_count()
    rng = np.random.default_rng(5)
    # Samples enough that fit shares its check for co-located samples out,
    # and targets enough that predict hands its work to a helper thread.
    xy, values = rng.uniform(0, 1000, (40_000, 2)), rng.normal(size=40_000)
    targets = rng.uniform(0, 1000, (200_000, 2))
    est = OrdinaryKriging(Variogram([("spherical", 1.0, 300.0)], nugget=0.1),
                          Search(100.0, max_samples=8)).fit(xy, values)
    estimates, variances = est.predict(targets, return_variance=True)
    print(np.asarray(estimates).tobytes().hex()[:64], np.nansum(estimates).hex(),
          np.nansum(variances).hex())
""")

# A user with no process of its own to count threads against: the limit on
# processes binds every user but root.
NOBODY = 65534


def run_as_nobody(order, nproc=None):
    limit = [] if nproc is None else ["prlimit", f"--nproc={nproc}"]
    # NumPy's own BLAS would take the threads the limit grants as it loads.
    env = dict(os.environ, HOME="/", OPENBLAS_NUM_THREADS="1")
    return subprocess.run(limit + [sys.executable, "-c", KRIGING_UNDER_THREAD_LIMIT, order],
                          user=NOBODY, group=NOBODY, extra_groups=[], cwd="/", env=env,
                          capture_output=True, text=True, timeout=600)


# The interpreter runs with Arrow's allocator thread: at 2 no other thread
# starts; at 3 and 5, one or three, taken by the pool when it starts first.
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits threads with prlimit")
@pytest.mark.parametrize("nproc, order", [(2, "helper first"), (3, "pool first"),
                                          (5, "pool first"), (5, "helper first")])
def test_threads_refused_by_a_process_limit_leave_the_work_to_those_that_started(nproc, order):
    # A call that finds no thread for its helper runs on the calling thread,
    # its loops on the pool's threads that did start, with the same results.
    if shutil.which("prlimit") is None:
        pytest.skip("prlimit is not installed")
    if os.geteuid() != 0:
        pytest.skip("running the child as a user of its own needs root")
    try:
        free = run_as_nobody(order)
    except OSError as e:  # the interpreter lies where the user cannot reach
        pytest.skip(f"user {NOBODY} cannot run the interpreter here: {e}")
    if free.returncode != 0:
        pytest.skip(f"user {NOBODY} cannot run the package here: {free.stderr[-300:]}")
    limited = run_as_nobody(order, nproc)
    assert limited.returncode == 0, limited.stderr[-2000:]
    assert limited.stdout == free.stdout, limited.stderr[-2000:]


# --- work too small to share ----------------------------------------------------------

SMALL_CALLS = textwrap.dedent("""
    import os
    import numpy as np
    import gralven as g
    from gralven.estimation import OrdinaryKriging

    def threads():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(7)
    xy, values = rng.uniform(0, 1000, (155, 2)), rng.normal(size=155)
    targets = rng.uniform(0, 1000, (100, 2))
    kriging = OrdinaryKriging(g.Variogram([("spherical", 1.0, 300.0)], nugget=0.1),
                              g.Search(2000.0, max_samples=16))
    before = threads()
    g.experimental_variogram(xy, values, 50.0, 500.0)
    kriging.fit(xy, values).predict(targets)
    small = threads()
    many = rng.uniform(0, 1000, (4000, 2))
    g.experimental_variogram(many, rng.normal(size=4000), 50.0, 500.0)
    print(before, small, threads())
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or len(os.sched_getaffinity(0)) < 2,
                    reason="counts the threads of a process that may use several cores")
def test_small_calls_run_on_the_calling_thread():
    # A call whose work is a fraction of a millisecond runs on the calling
    # thread: it starts neither the pool's workers nor a helper thread (on a
    # busy machine it would wait for them to be scheduled); a call with work
    # to share starts them.
    out = subprocess.run([sys.executable, "-c", SMALL_CALLS], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    before, small, large = map(int, out.stdout.split())
    assert small == before
    assert large > before


def kriged(n_samples, n_targets):
    from gralven import Search, Variogram
    from gralven.estimation import OrdinaryKriging
    rng = np.random.default_rng(n_samples)
    xy, values = rng.uniform(0, 1000, (n_samples, 2)), rng.normal(size=n_samples)
    est = OrdinaryKriging(Variogram([("spherical", 1.0, 300.0)], nugget=0.1),
                          Search(2000.0, max_samples=16)).fit(xy, values)
    return np.asarray(est.predict(rng.uniform(0, 1000, (n_targets, 2)), return_variance=True))


def variogram(n):
    import gralven
    rng = np.random.default_rng(n)
    e = gralven.experimental_variogram(rng.uniform(0, 1000, (n, 2)), rng.normal(size=n), 50.0, 500.0)
    return np.concatenate([np.asarray(e.gammas, dtype=float), np.asarray(e.counts, dtype=float)])


# Calls run inline (small) and calls shared out (large).
@pytest.mark.parametrize("call", [lambda: variogram(155), lambda: variogram(5000),
                                  lambda: kriged(155, 100), lambda: kriged(2000, 20000)],
                         ids=["variogram_small", "variogram_large", "kriging_small", "kriging_large"])
def test_small_and_large_calls_are_independent_of_threads(call):
    pool = t.thread_count()
    try:
        t.thread_count(1)
        one = call()
    finally:
        t.thread_count(pool)
    assert call().tobytes() == one.tobytes()


FORKED_CALLS = textwrap.dedent("""
    import os
    import numpy as np
    import gralven as g

    rng = np.random.default_rng(3)
    xy, values = rng.uniform(0, 1000, (300, 2)), rng.normal(size=300)
    first = g.experimental_variogram(xy, values, 50.0, 500.0).gammas
    pid = os.fork()
    if pid == 0:
        # The helper threads of the parent did not follow it into the child.
        again = g.experimental_variogram(xy, values, 50.0, 500.0).gammas
        os._exit(0 if np.array_equal(again, first) else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="forks")
def test_a_forked_child_runs_long_calls():
    # The parent's calls have started the helper threads that run long calls;
    # a child forked from it starts its own instead of waiting for them.
    out = subprocess.run([sys.executable, "-c", FORKED_CALLS], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["0"]


LIBRARY_THREADS = textwrap.dedent("""
    import os
    import numpy as np
    import pyarrow

    def threads():
        return set(os.listdir("/proc/self/task"))

    before = threads()  # the interpreter's, NumPy's and Arrow's own
    import gralven as g
    rng = np.random.default_rng(7)
    g.experimental_variogram(rng.uniform(0, 1000, (4000, 2)), rng.normal(size=4000), 50.0, 500.0)
    for tid in sorted(threads() - before):
        for line in open(f"/proc/self/task/{tid}/status"):
            if line.startswith("SigBlk:"):
                print(int(line.split()[1], 16))
""")


def test_the_library_threads_leave_ctrl_c_to_the_interpreter():
    # A SIGINT the kernel hands to a worker would not wake the interpreter's
    # waits (time.sleep, select): every thread the library starts, the pool's
    # workers and the helpers, blocks it, and SIGSEGV stays deliverable.
    out = subprocess.run([sys.executable, "-c", LIBRARY_THREADS], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    masks = [int(m) for m in out.stdout.split()]
    assert masks, "the call started no thread"
    sigint, sigsegv = 1 << (2 - 1), 1 << (11 - 1)
    assert all(m & sigint and not m & sigsegv for m in masks), [hex(m) for m in masks]
