"""Multivariate transforms against the peers a user would pick instead:
- PCA fit + transform of 1e6 x 10 rows against scikit-learn's PCA;
- Gaussian-mixture EM of 1e5 x 4 rows with 5 components (full covariances) against
  scikit-learn's GaussianMixture (its own start, so its iteration count is shown), and
  against an EM written here with NumPy with the same start and stopping rule as ours,
  on the whole pool and on one CPU;
- PPMT: one projection step (60 candidate directions, rank normal scores) on 1e5 x 5 rows,
  against a NumPy step written here (no peer has the transform).

The one-CPU run pins a child process to a single core before the module loads, so the
worker pool starts with one thread."""

import json
import os
import subprocess
import sys

import numpy as np
from scipy.special import ndtri

from common import best_of, report

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- PCA -------------------------------------------------------------------------------------


def bench_pca():
    from sklearn.decomposition import PCA as SkPCA

    from gralven import PCA

    rng = np.random.default_rng(0)
    x = rng.normal(size=(1_000_000, 10)) @ rng.normal(size=(10, 10))

    def ours():
        p = PCA().fit(x)
        return p.explained_variance_, p.transform(x)

    def theirs():
        p = SkPCA().fit(x)
        return p.explained_variance_, p.transform(x)

    t_ours, (v1, y1) = best_of(ours, repeat=3)
    t_ref, (v2, y2) = best_of(theirs, repeat=3)
    # scikit-learn divides by n - 1; components agree up to sign.
    diff = float(np.max(np.abs(v1 - v2 * (len(x) - 1) / len(x)) / v2))
    scores = float(np.max(np.abs(np.abs(y1) - np.abs(y2))))
    report("PCA fit + transform, 1e6 x 10", t_ours, t_ref, "scikit-learn PCA",
           f"eigenvalue rel diff {diff:.1e}, max |score diff| {scores:.1e}")


# ---- Gaussian mixture ------------------------------------------------------------------------


def mixture_data():
    rng = np.random.default_rng(1)
    k, d, n = 5, 4, 100_000
    means = rng.normal(0, 4, (k, d))
    labels = rng.integers(0, k, n)
    x = means[labels] + rng.normal(size=(n, d)) @ np.diag([1.0, 0.7, 1.3, 0.9])
    return x


def numpy_em(x, k, seed=0):
    """Full-covariance EM: k random rows as means, the overall covariance, equal
    weights; stops when the log-likelihood gains at most 1e-6 n."""
    n, d = x.shape
    rng = np.random.default_rng(seed)
    means = x[rng.choice(n, k, replace=False)]
    cov0 = np.cov(x.T, bias=True)
    covs = np.repeat(cov0[None], k, axis=0)
    props = np.full(k, 1.0 / k)
    ridge = 1e-6 * np.diag(np.diag(cov0))
    prev = -np.inf
    for it in range(1000):
        logp = np.empty((n, k))
        for c in range(k):
            chol = np.linalg.cholesky(covs[c])
            y = np.linalg.solve(chol, (x - means[c]).T)
            logp[:, c] = (np.log(props[c]) - 0.5 * (d * np.log(2 * np.pi) + 2 * np.log(np.diag(chol)).sum())
                          - 0.5 * (y * y).sum(axis=0))
        top = logp.max(axis=1, keepdims=True)
        ell = top[:, 0] + np.log(np.exp(logp - top).sum(axis=1))
        ll = ell.sum()
        if ll - prev <= 1e-6 * n:
            break
        prev = ll
        r = np.exp(logp - ell[:, None])
        nk = r.sum(axis=0)
        props = nk / n
        means = (r.T @ x) / nk[:, None]
        for c in range(k):
            xc = x - means[c]
            covs[c] = (r[:, c, None] * xc).T @ xc / nk[c] + ridge
    return ll, it + 1


def ours_em(x, k):
    from gralven import GaussianMixture

    gm = GaussianMixture(components=k, seed=0).fit(x)
    return json.loads(gm.to_json())["fitted"][0]["log_likelihood"]


def em_child():
    """Runs in a child pinned to one CPU: prints the best time of our fit."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    x = mixture_data()
    t, ll = best_of(lambda: ours_em(x, 5), repeat=2)
    print(json.dumps({"time": t, "ll": ll}))


def bench_mixture():
    from sklearn.mixture import GaussianMixture as SkMixture

    x = mixture_data()
    t_many, ll = best_of(lambda: ours_em(x, 5), repeat=2)
    t_ref, (ll_ref, iters) = best_of(lambda: numpy_em(x, 5), repeat=2)
    one = subprocess.run([sys.executable, __file__, "--em-child"], capture_output=True, text=True,
                         check=True, cwd=HERE, env=dict(os.environ))
    t_one = json.loads(one.stdout.strip().splitlines()[-1])["time"]
    pool = os.cpu_count()
    extra = f"LL {ll:.1f} vs {ll_ref:.1f} ({iters} numpy iterations)"
    report(f"GaussianMixture fit, 1e5 x 4, k=5, {pool} CPUs", t_many, t_ref, "numpy EM", extra)
    report("GaussianMixture fit, 1e5 x 4, k=5, 1 CPU", t_one, t_ref, "numpy EM", extra)

    # Against scikit-learn with the same stopping rule (a mean log-likelihood gain of at most
    # 1e-6) from its own random start: the iteration counts differ, so both are shown.
    def sk_fit():
        gm = SkMixture(5, covariance_type="full", max_iter=1000, tol=1e-6, reg_covar=1e-6,
                       init_params="random_from_data", random_state=0).fit(x)
        return gm.score(x) * len(x), gm.n_iter_

    t_sk, (ll_sk, sk_iters) = best_of(sk_fit, repeat=2)
    report(f"GaussianMixture fit, 1e5 x 4, k=5, {pool} CPUs", t_many, t_sk, "scikit-learn",
           f"LL {ll:.1f} vs {ll_sk:.1f} ({sk_iters} scikit-learn iterations)")


# ---- PPMT ----------------------------------------------------------------------------------------


def numpy_ppmt_step(z, state, candidates=60):
    """One projection step as the transform takes it: seeded candidate directions,
    the least Gaussian projection by skewness and kurtosis, its rank normal score."""
    n, d = z.shape
    columns = [np.ascontiguousarray(z[:, k]) for k in range(d)]  # column sums beat a threaded gemv here
    best, best_index = None, -1.0
    mask = (1 << 64) - 1
    for _ in range(candidates):
        theta = np.empty(d)
        for q in range(d):
            state = (state * 6364136223846793005 + 1442695040888963407) & mask
            theta[q] = ndtri(((state >> 11) + 0.5) * 2.0**-53)
        theta /= max(np.linalg.norm(theta), 1e-12)
        p = sum(c * t for c, t in zip(columns, theta))
        t = (p - p.mean()) / max(p.std(), 1e-12)
        t2 = t * t
        index = (t2 * t).mean() ** 2 / 12 + ((t2 * t2).mean() - 3) ** 2 / 48
        if index > best_index:
            best, best_index = theta, index
    p = sum(c * t for c, t in zip(columns, best))
    order = np.argsort(p, kind="stable")
    g = np.empty(n)
    g[order] = ndtri((np.arange(n) + 0.5) / n)
    return z + np.outer(g - p, best), state


def bench_ppmt():
    from gralven import PPMT

    rng = np.random.default_rng(2)
    a = rng.normal(size=(100_000, 5))
    x = np.column_stack([np.exp(a[:, 0]), a[:, 0] + a[:, 1] ** 2, a[:, 2] * a[:, 0], a[:, 3], np.abs(a[:, 4])])
    steps = 10
    t0, _ = best_of(lambda: PPMT(iterations=0).fit(x), repeat=2)
    t1, _ = best_of(lambda: PPMT(iterations=steps).fit(x), repeat=2)
    per_step = (t1 - t0) / steps
    z = rng.normal(size=(100_000, 5))
    t_ref, _ = best_of(lambda: numpy_ppmt_step(z, 0x9E3779B97F4A7C15), repeat=2)
    report("PPMT fit, 1e5 x 5, per projection step", per_step, t_ref, "numpy step",
           f"setup (scores, whitening) {t0 * 1e3:.1f} ms")


BENCHES = {"pca": bench_pca, "mixture": bench_mixture, "ppmt": bench_ppmt}


def main(names=()):
    """Runs the named cases (pca, mixture, ppmt), or all of them."""
    for name in names or BENCHES:
        BENCHES[name]()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--em-child":
        em_child()
    else:
        main(sys.argv[1:])
