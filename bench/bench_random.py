"""Drawing 10^7 raw words, uniforms and normals from the seeded ChaCha12
stream, against NumPy's default generator (PCG64) doing the same."""

import numpy as np

from common import best_of, report
from gralven._gralven import _testing

N = 10_000_000


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("ChaCha12 1e7 64-bit outputs", lambda: _testing.chacha_u64(1, N),
         lambda: rng.integers(0, 2**64 - 1, size=N, dtype=np.uint64, endpoint=True)),
        ("ChaCha12 1e7 uniform doubles", lambda: _testing.uniform(1, N), lambda: rng.random(N)),
        ("ChaCha12 1e7 standard normals", lambda: _testing.normal(1, N),
         lambda: rng.standard_normal(N)),
        ("ChaCha12 1e7 bounded integers below 1000", lambda: _testing.below(1, 1000, N),
         lambda: rng.integers(0, 1000, size=N)),
    ]
    for name, ours_fn, ref_fn in cases:
        ours, _ = best_of(ours_fn)
        ref, _ = best_of(ref_fn)
        report(name, ours, ref, "numpy PCG64")

    values = np.random.default_rng(1).standard_normal(N)
    one, a = best_of(lambda: _testing.parallel_sum(values, 1))
    many, b = best_of(lambda: _testing.parallel_sum(values, _testing.thread_count()))
    report("fold of 1e7 values, all threads vs one", many, one, "one thread",
           f"identical {a == b}")


if __name__ == "__main__":
    main()
