"""SNESIM: simulation of a 200 x 200 x 1 grid and of a 100 x 100 x 50 grid from a
250 x 250 channel training image. Reports nodes per second of the first call
(which builds the search trees) and of a second call (which reuses them), the
engine's estimate of the tree memory and the peak memory each case adds to the
process. Each case runs in its own process so that peaks do not mix. gralven
timings only."""

import json
import os
import resource
import subprocess
import sys
import time

# Realizations run in parallel, one per core: as many as there are cores.
REALIZATIONS = os.cpu_count() or 1
CASES = [
    ("200x200x1 from 250x250", (200, 200, 1), REALIZATIONS),
    ("100x100x50 from 250x250", (100, 100, 50), REALIZATIONS),
]

CHANNELS = dict(shape="channel", width=(4, 7), thickness=2.0, azimuth=(-20, 20),
                wavelength=60, amplitude=(0, 8), code=1, proportion=0.3)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def tree_estimate(sim, targets):
    """The engine's tree-memory estimate, read from the refusal it gives under
    a budget of a few bytes."""
    import gralven._memory as memory

    saved = memory.available
    memory.available = lambda: 10
    try:
        sim.simulate(targets, n=1)
    except Exception as e:  # the memory message carries the estimate
        text = str(e)
    else:
        text = ""
    finally:
        memory.available = saved
    marker = "may need "
    if marker not in text:
        return float("nan")
    return float(text.split(marker, 1)[1].split(" GB", 1)[0])


def one(case):
    import gralven

    name, count, n = next(c for c in CASES if c[0] == case)
    image = gralven.object_training_image(
        gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (250, 250, 1)), [CHANNELS],
        background=0, seed=3)
    targets = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), count)
    nodes = count[0] * count[1] * count[2]
    sim = gralven.SNESIM(image, "facies")
    estimate = tree_estimate(sim, targets)
    before = peak_mb()
    t0 = time.perf_counter()
    first = sim.simulate(targets, n=n, seed=1)
    t_first = time.perf_counter() - t0
    t0 = time.perf_counter()
    sim.simulate(targets, n=n, seed=2)
    t_second = time.perf_counter() - t0
    return dict(name=name, nodes=nodes, n=n, first=t_first, second=t_second,
                estimate_gb=estimate, added_mb=peak_mb() - before,
                proportion=float(first.proportions[:, 1].mean()))


def main():
    if len(sys.argv) > 1:
        print(json.dumps(one(sys.argv[1])))
        return
    print(f"SNESIM on {os.cpu_count()} cores (training image 250 x 250, template 40, 3 levels)")
    for name, _, _ in CASES:
        out = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                             check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        work = r["nodes"] * r["n"]
        print(f"{r['name']:<26} {r['n']} realizations   first call {work / r['first']:12,.0f} nodes/s"
              f" ({r['first']:.2f} s, trees built)   second call {work / r['second']:12,.0f} nodes/s"
              f"   trees ~{r['estimate_gb']:.2f} GB estimated, peak +{r['added_mb']:.0f} MB"
              f"   channel share {r['proportion']:.3f}", flush=True)


if __name__ == "__main__":
    main()
