"""SNESIM realizations: nodes per second with one realization (one thread) and
with eight realizations at once (eight threads), for a 200 x 200 x 1 grid and
a 100 x 100 x 50 grid from a 250 x 250 channel training image (three codes,
template 40, 3 levels, min_replicates 10). The trees are built by a first call
and reused by the timed ones. Each grid runs in its own process. gralven
timings only; a digest of the codes shows that runs agree across versions."""

import hashlib
import json
import subprocess
import sys
import time

import numpy

CASES = [
    ("200x200x1", (200, 200, 1)),
    ("100x100x50", (100, 100, 50)),
]
RUNS = [1, 8]

CHANNELS = [
    dict(shape="channel", width=(4, 7), thickness=2.0, azimuth=(-20, 20), wavelength=60,
         amplitude=(0, 8), code=1, proportion=0.25),
    dict(shape="channel", width=(2, 3), thickness=1.0, azimuth=(60, 80), wavelength=40,
         amplitude=(0, 4), code=2, proportion=0.1),
]


def one(case):
    import gralven

    count = dict(CASES)[case]
    image = gralven.object_training_image(
        gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (250, 250, 1)), CHANNELS,
        background=0, seed=3)
    targets = gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), count)
    nodes = count[0] * count[1] * count[2]
    sim = gralven.SNESIM(image, "facies")
    sim.simulate(gralven.BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (8, 8, 1)), n=1)
    out = dict(name=case, nodes=nodes, rates={}, digests={})
    for n in RUNS:
        t0 = time.perf_counter()
        run = sim.simulate(targets, n=n, seed=11)
        elapsed = time.perf_counter() - t0
        out["rates"][n] = nodes * n / elapsed
        out["digests"][n] = hashlib.sha1(
            numpy.ascontiguousarray(run.proportions).tobytes()).hexdigest()[:12]
    return out


def main():
    if len(sys.argv) > 1:
        print(json.dumps(one(sys.argv[1])))
        return
    print("SNESIM realizations (training image 250 x 250, 3 codes, template 40, 3 levels)")
    for name, _ in CASES:
        out = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                             check=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        cells = "   ".join(f"{n} realization{'s' if n > 1 else ''} {r['rates'][str(n)]:12,.0f} nodes/s"
                           f" [{r['digests'][str(n)]}]" for n in RUNS)
        print(f"{r['name']:<12} {cells}", flush=True)


if __name__ == "__main__":
    main()
