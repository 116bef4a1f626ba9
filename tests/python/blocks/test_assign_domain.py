"""Domain assignment from labelled samples and from closed meshes."""

import numpy as np
import pytest

import gralven as g
from gralven.errors import InvalidInput

CUBE_V = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0],
                   [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], dtype=float) * 10.0
CUBE_T = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                   [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def line(*xs):
    return np.array([[x, 0.0, 0.0] for x in xs])


@pytest.mark.parametrize("xs, labels, method, n, label, confidence", [
    # all samples vote when n exceeds their number
    ((1, 2, 3), ["a", "b", "b"], "majority", 10, "b", 2 / 3),
    # a tie of counts goes to the label of the nearest sample
    ((1, 2, 3, 4), ["A", "B", "A", "B"], "majority", 4, "A", 0.5),
    ((1, 2, 3, 4), ["B", "A", "B", "A"], "majority", 4, "B", 0.5),
    # equal distances rank by label
    ((1, -1), ["b", "a"], "nearest", 5, "a", 0.5),
    # 3 of the 5 nearest share the nearest sample's label
    ((1, 2, 3, 4, 5, 6), ["x", "y", "x", "y", "x", "y"], "nearest", 5, "x", 0.6),
    ((1, 2, 3, 4, 5, 6), ["x", "y", "y", "y", "x", "x"], "majority", 5, "y", 0.6),
    ((1, 2, 3), ["p", "q", "q"], "nearest", 1, "p", 1.0),
])
def test_votes_of_the_nearest_samples(xs, labels, method, n, label, confidence):
    got, conf = g.assign_domain(np.zeros((1, 3)), coords=line(*xs), domains=labels, method=method, n=n)
    assert got == [label]
    assert conf.dtype == np.float64 and conf[0] == pytest.approx(confidence, rel=1e-15)


def test_many_targets_and_labels_from_a_column():
    samples = g.PointSet(line(0, 10, 20), {"rock": [1, 2, 2]})
    targets = np.array([[1.0, 0], [9.0, 0], [30.0, 0]])  # (n, 2) targets lie at z = 0
    labels, conf = g.assign_domain(targets, coords=samples, domain_column="rock", n=2)
    assert labels == ["1", "2", "2"]  # numeric labels come back as text
    np.testing.assert_array_equal(conf, [0.5, 0.5, 1.0])


def test_block_centroids_as_targets():
    model = g.BlockModel(origin=(0, 0, 0), size=(1, 1, 1), count=(3, 1, 1))
    labels, _ = g.assign_domain(model, coords=line(0.6, 2.8), domains=["w", "e"])
    assert labels == ["w", "w", "e"]


@pytest.mark.parametrize("triangles", [CUBE_T, CUBE_T[:, ::-1]], ids=["outward", "inward"])
def test_solid(triangles):
    mesh = g.Mesh(CUBE_V, triangles)
    pts = np.array([[5.0, 5, 5], [15, 5, 5], [9.9, 0.1, 9.9], [-1, 5, 5]])
    labels, conf = g.assign_domain(pts, method="solid", mesh=mesh)
    assert labels == ["inside", "outside", "inside", "outside"]
    np.testing.assert_array_equal(conf, [1.0] * 4)


@pytest.mark.parametrize("kwargs, message", [
    (dict(method="solid"), "Domain assignment failed: Wireframe required for point-in-solid"),
    (dict(method="solid", mesh=g.Mesh(CUBE_V, CUBE_T[1:])),
     "Invalid mesh: mesh is not closed; this needs a solid"),
    (dict(), "Domain assignment failed: No samples available"),
    (dict(coords=line(1), domains=["a"], n=0), "Domain assignment failed: n must be at least 1"),
    (dict(method="Nearest"), 'unknown method "Nearest"'),
    (dict(method='a"b'), 'unknown method "a\\"b"'),
    (dict(coords=line(1), domains=["a"], domain_column="a"), "give one of domains or domain_column"),
    (dict(coords=line(1)), "give both coords and domains"),
    (dict(domains=["a"]), "give both coords and domains"),
    (dict(coords=line(1, 2), domains=["a", None]), "domains must not be null"),
    (dict(coords=line(1, 2), domains=["a"]), "domains: expected 2 values, got 1"),
    (dict(coords=line(1, 2, 3, 4), domains=["a", "b", "c"]), "domains: expected 4 values, got 3"),
])
def test_failures(kwargs, message):
    with pytest.raises(InvalidInput) as e:
        g.assign_domain(line(0), **kwargs)
    assert str(e.value) == message


def test_units_and_crs_must_agree():
    targets = g.PointSet(line(0), crs="EPSG:32719", length_unit="m")
    with pytest.raises(InvalidInput, match="samples"):
        g.assign_domain(targets, coords=g.PointSet(line(1), crs="EPSG:4326"), domains=["a"])
    with pytest.raises(InvalidInput, match="mesh vertices"):
        g.assign_domain(targets, method="solid", mesh=g.Mesh(CUBE_V, CUBE_T, length_unit="ft"))
    labels, _ = g.assign_domain(targets, coords=g.PointSet(line(1), crs="EPSG:32719"), domains=["a"])
    assert labels == ["a"]


@pytest.mark.parametrize("kwargs, name", [
    (dict(mesh=np.zeros((3, 3))), "mesh"), (dict(method=1), "method"),
    (dict(n=-1), "n"), (dict(n=1.5), "n"), (dict(domain_column=3), "domain_column"),
])
def test_argument_types(kwargs, name):
    with pytest.raises((TypeError, OverflowError), match=name):
        g.assign_domain(line(0), **kwargs)
