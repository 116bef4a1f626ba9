import re

import numpy as np
import pytest

import gralven._memory
from gralven import SGS, BlockModel, Search, Variogram
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


@pytest.fixture(scope="module")
def grid():
    return BlockModel((0.0, 0.0, 0.0), (5.0, 5.0, 10.0), (20, 20, 1))


@pytest.fixture(scope="module")
def sgs():
    rng = np.random.default_rng(8)
    xy = rng.uniform(0, 100, (40, 2))
    xyz = np.column_stack([xy, np.full(40, 5.0)])
    return SGS(Variogram([("spherical", 1.0, 30.0)]), Search(40.0, max_samples=12)).fit(
        xyz, rng.lognormal(0.0, 0.5, 40))


def test_shared_path_is_the_default_on_block_models(sgs, grid):
    a = sgs.simulate(grid, n=3, seed=4, keep=True)
    b = sgs.simulate(grid, n=3, seed=4, keep=True, path="shared")
    c = sgs.simulate(grid, n=3, seed=4, keep=True, path="random")
    np.testing.assert_array_equal(a.realizations, b.realizations)
    assert not np.array_equal(a.realizations, c.realizations)


@pytest.mark.parametrize("batch", [0, 1, 3, 7])
def test_realizations_do_not_depend_on_the_batch_size(sgs, grid, batch):
    ref = np.asarray(sgs.simulate(grid, n=7, seed=2, keep=True).realizations)
    got = np.asarray(sgs.simulate(grid, n=7, seed=2, keep=True, batch=batch).realizations)
    np.testing.assert_array_equal(got, ref)


def test_datum_at_a_block_centroid_fixes_its_node():
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (10, 10, 1))
    centres = bm.coords
    data = np.array([centres[11], centres[57], centres[80] + [1.0, 0.0, 0.0]])
    s = SGS(Variogram([("spherical", 1.0, 40.0)]), Search(50.0, max_samples=8)).fit(
        data, [3.0, 7.0, 5.0])
    kept = np.asarray(s.simulate(bm, n=5, seed=1, keep=True, path="shared").realizations)
    assert (kept[:, 11] == 3.0).all()
    assert (kept[:, 57] == 7.0).all()
    assert not (kept[:, 80] == 5.0).all()  # off the centroid: simulated


def test_masked_models_and_fixed_domains_take_the_shared_path():
    bm = BlockModel((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), (8, 8, 1))
    masked = bm.filter(bm.coords[:, 0] + bm.coords[:, 1] < 120)
    rng = np.random.default_rng(3)
    xy = np.column_stack([rng.uniform(0, 80, (30, 2)), np.full(30, 5.0)])
    dom = np.where(xy[:, 0] < 40, "w", "e")
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(60.0, max_samples=8)).fit(
        xy, rng.lognormal(size=30), domains=dom)
    node_dom = np.where(masked.coords[:, 0] < 40, "w", "e")
    a = s.simulate(masked, n=4, seed=6, keep=True, domains=node_dom)
    b = s.simulate(masked, n=4, seed=6, keep=True, domains=node_dom, batch=1)
    np.testing.assert_array_equal(a.realizations, b.realizations)
    assert np.isfinite(np.asarray(a.realizations)).all()


def test_shared_and_random_paths_reproduce_the_same_distribution(sgs, grid):
    shared = np.asarray(sgs.simulate(grid, n=40, seed=1, keep=True).realizations).ravel()
    rand = np.asarray(sgs.simulate(grid, n=40, seed=1, keep=True, path="random").realizations).ravel()
    grid_q = np.quantile(np.concatenate([shared, rand]), np.linspace(0.05, 0.95, 19))
    ks = np.max(np.abs((shared[:, None] <= grid_q).mean(0) - (rand[:, None] <= grid_q).mean(0)))
    assert ks < 0.06
    assert abs(np.log(shared).std() - np.log(rand).std()) < 0.1


def test_budget_too_small_for_one_realization(sgs, grid, monkeypatch):
    monkeypatch.setattr(gralven._memory, "available", lambda: 10_000)
    message = ("invalid parameters: this run needs about 0.0 GB for 400 nodes with one realization "
               "in flight, above the 0.0 GB budget; drop quantiles and tolerances, keep fewer "
               "realizations or simulate fewer nodes")
    for kwargs in (dict(), dict(batch=1)):
        with pytest.raises(InvalidInput, match=exact(message)):
            sgs.simulate(grid, n=2, **kwargs)
    # The random path needs no budget.
    assert sgs.simulate(grid, n=2, path="random").n == 2


@pytest.mark.parametrize(
    "search, blocker",
    [
        (Search(40.0, max_samples=8, octant=True), "octant or sector searches"),
        (Search(40.0, max_samples=8, min_holes=2), "min_holes"),
    ],
)
def test_blockers_fall_back_to_the_random_path_or_refuse(grid, search, blocker):
    rng = np.random.default_rng(5)
    xy = np.column_stack([rng.uniform(0, 100, (30, 2)), np.full(30, 5.0)])
    s = SGS(Variogram([("spherical", 1.0, 30.0)]), search).fit(
        xy, rng.lognormal(size=30), holes=np.arange(30) % 6)
    a = s.simulate(grid, n=2, seed=3, keep=True)
    b = s.simulate(grid, n=2, seed=3, keep=True, path="random")
    np.testing.assert_array_equal(a.realizations, b.realizations)
    with pytest.raises(InvalidInput, match=exact(
            f"path='shared' does not support {blocker}; use path='random'")):
        s.simulate(grid, n=2, path="shared")


def test_max_samples_beyond_every_neighbour_sizes_nothing(grid):
    # A count beyond what data and template offer keeps them all: the same
    # realizations as a count that just covers them.
    rng = np.random.default_rng(8)
    xyz = np.column_stack([rng.uniform(0, 100, (40, 2)), np.full(40, 5.0)])
    values = rng.lognormal(0.0, 0.5, 40)

    def realizations(max_samples):
        sgs = SGS(Variogram([("spherical", 1.0, 30.0)]), Search(40.0, max_samples=max_samples))
        return np.asarray(sgs.fit(xyz, values).simulate(grid, n=2, seed=5, keep=True).realizations)

    ref = realizations(10**6)
    for max_samples in (2**63, 2**64 - 1):
        np.testing.assert_array_equal(realizations(max_samples), ref)


def test_a_batch_beyond_the_free_memory_is_refused(sgs, monkeypatch):
    # 40,000 nodes: a batch of 1,000 members holds 4 bytes a node each.
    model = BlockModel((0.0, 0.0, 0.0), (1.0, 1.0, 1.0), (200, 200, 1))
    monkeypatch.setattr(gralven._memory, "available", lambda: 100_000_000)
    with pytest.raises(InvalidInput, match=exact(
            "batch 1000 on 40000 nodes needs 161.3 MB of memory, more than the 100.0 MB available; "
            "give a smaller batch, or leave it out for the largest that fits")):
        sgs.simulate(model, n=1000, batch=1000)
    # Only the members a run has count: a batch beyond n is n.
    assert sgs.simulate(model, n=2, batch=10**12).mean.shape == (40_000,)
