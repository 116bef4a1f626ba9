"""Sub-blocking block models by prioritized meshes, surfaces and plan polygons."""

import numpy as np
import pytest

import gralven as g
from gralven.errors import InvalidInput

WHOLE = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]


def icosphere(radius, levels):
    t = (1 + 5 ** 0.5) / 2
    v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t],
         [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
         [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
         [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    v = [np.array(p, float) / np.linalg.norm(p) for p in v]
    for _ in range(levels):
        mid = {}

        def middle(a, b):
            key = (min(a, b), max(a, b))
            if key not in mid:
                p = v[a] + v[b]
                v.append(p / np.linalg.norm(p))
                mid[key] = len(v) - 1
            return mid[key]

        nf = []
        for a, b, c in f:
            ab, bc, ca = middle(a, b), middle(b, c), middle(c, a)
            nf += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        f = nf
    return np.array(v) * radius, np.array(f)


def box_mesh(lo, hi, **kw):
    v = np.array([[x, y, z] for z in (lo[2], hi[2]) for y in (lo[1], hi[1]) for x in (lo[0], hi[0])])
    t = [[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
         [1, 3, 5], [3, 7, 5], [3, 2, 7], [2, 6, 7], [2, 0, 6], [0, 4, 6]]
    return g.Mesh(v, np.array(t), **kw)


def plane(z, lo=-10.0, hi=10.0):
    v = np.array([[lo, lo, z], [hi, lo, z], [hi, hi, z], [lo, hi, z]])
    return g.Mesh(v, np.array([[0, 1, 2], [0, 2, 3]]))


def ring(*xy):
    return g.Polylines([np.array([[x, y, 0.0] for x, y in xy])], closed=[True])


def unit_block(**attributes):
    return g.BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), attributes=attributes or None)


def labels(model, column="domain"):
    return list(model.attributes.column(column))


def test_sphere_volume_from_meshes():
    v, f = icosphere(50.0, 4)
    sphere = g.Mesh(v, f)
    model = g.BlockModel.from_meshes((-60, -60, -60), (10, 10, 10), (12, 12, 12),
                                     [(sphere, "inside", "ore")], 8)
    assert set(labels(model)) == {"ore"}
    assert np.sum(model.volumes) == pytest.approx(sphere.volume, rel=5e-3)
    # blocks well inside stay whole
    whole = np.all(model.extents == WHOLE, axis=1)
    assert whole.any() and not whole.all()


LEFT_HALF = ring((0, 0), (0.5, 0), (0.5, 1), (0, 1))


@pytest.mark.parametrize("domains, fill, expected", [
    # a block entirely inside one domain stays whole
    ([(box_mesh((-1, -1, -1), (2, 2, 2)), "inside", "a")], None, [(WHOLE, "a")]),
    # untouched: dropped, or whole with the fill label
    ([(box_mesh((5, 5, 5), (6, 6, 6)), "inside", "a")], None, []),
    ([(box_mesh((5, 5, 5), (6, 6, 6)), "inside", "a")], "f", [(WHOLE, "f")]),
    # a fill equal to the domain label makes the block whole
    ([(LEFT_HALF, "inside", "a")], "a", [(WHOLE, "a")]),
    # one run per layer along x, merged across y; layers never merge
    ([(LEFT_HALF, "inside", "a")], None,
     [([0, 0, 0, 0.5, 1, 0.5], "a"), ([0, 0, 0.5, 0.5, 1, 1], "a")]),
    # overlapping domains: the first listed wins
    ([(LEFT_HALF, "inside", "a"), (box_mesh((-1, -1, -1), (2, 2, 2)), "inside", "b")], None,
     [([0, 0, 0, 0.5, 1, 0.5], "a"), ([0.5, 0, 0, 1, 1, 0.5], "b"),
      ([0, 0, 0.5, 0.5, 1, 1], "a"), ([0.5, 0, 0.5, 1, 1, 1], "b")]),
    # below and above a surface; equal elevation and the off-footprint part match neither
    ([(plane(0.5), "below", "low"), (plane(0.5), "above", "high")], None,
     [([0, 0, 0, 1, 1, 0.5], "low"), ([0, 0, 0.5, 1, 1, 1], "high")]),
])
def test_pieces_of_one_block(domains, fill, expected):
    model = unit_block().subblock(domains, (2, 2, 2), fill=fill)
    got = sorted(zip(map(tuple, model.extents), labels(model)))
    assert got == sorted((tuple(map(float, e)), l) for e, l in expected)
    assert list(model.index) == [0] * len(expected)


def test_runs_merge_only_with_equal_x_ranges():
    # an L in plan: rows 0-1 hold x 0..3/4, rows 2-3 hold x 0..1/4
    el = ring((0, 0), (0.75, 0), (0.75, 0.5), (0.25, 0.5), (0.25, 1), (0, 1))
    model = unit_block().subblock([(el, "inside", "a")], (4, 4, 1))
    np.testing.assert_array_equal(model.extents, [[0, 0, 0, 0.75, 0.5, 1], [0, 0.5, 0, 0.25, 1, 1]])


def test_surface_edges():
    # centres at z 0.25 and 0.75: a surface at 0.75 leaves the upper layer unclaimed
    model = unit_block().subblock([(plane(0.75), "below", "low")], (1, 1, 2))
    np.testing.assert_array_equal(model.extents, [[0, 0, 0, 1, 1, 0.5]])
    # a surface covering only the left half in plan
    half = plane(5.0, lo=-10.0, hi=0.5)
    model = unit_block().subblock([(half, "below", "s")], (2, 1, 1), fill="f")
    assert list(zip(map(tuple, model.extents), labels(model))) == [
        ((0, 0, 0, 0.5, 1, 1), "s"), ((0.5, 0, 0, 1, 1, 1), "f")]


def test_masked_model_keeps_its_cells_and_attributes_and_replaces_the_column():
    model = g.BlockModel((0, 0, 0), (1, 1, 1), (3, 1, 1), index=np.array([0, 2], dtype=np.uint64),
                         attributes={"domain": [0, 0], "grade": [1.5, 2.5]})
    out = model.subblock([(LEFT_HALF, "inside", "a")], 2, fill="b")  # (2, 2, 1) on one layer
    assert out.index.tolist() == [0, 0, 2]
    assert out.attributes.column_names == ["domain", "grade"]
    assert list(out.attributes.column("grade")) == [1.5, 1.5, 2.5]
    assert labels(out) == ["a", "b", "b"]


def test_subgrid_forms_and_one_cell_subgrid():
    flat = g.BlockModel((0, 0), (1, 1), (2, 1))
    out = flat.subblock([(box_mesh((-1, -1, -1), (0.6, 2, 2)), "inside", "a")], 4)
    assert out.extents[:, 2:6:3].tolist() == [[0.0, 1.0]] * len(out.extents)  # (4, 4, 1)
    # with (1, 1, 1) every block is decided by its centre
    out = g.BlockModel((0, 0, 0), (1, 1, 1), (2, 1, 1)).subblock(
        [(box_mesh((-1, -1, -1), (0.6, 2, 2)), "inside", "a")], (1, 1, 1))
    assert list(out.index) == [0] and out.extents.tolist() == [WHOLE]


def test_input_crs_and_units_are_kept():
    model = g.BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), crs="EPSG:32719", length_unit="ft")
    out = model.subblock([(LEFT_HALF, "inside", "a")], 2, column="zone")
    assert (out.crs, out.length_unit) == ("EPSG:32719", "ft")
    assert labels(out, "zone") == ["a"]


OPEN = g.Mesh(np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]]), np.array([[0, 1, 2]]))


@pytest.mark.parametrize("meshes, subgrid, message", [
    ([(LEFT_HALF, "below", "a")], 2, "Polylines take rule 'inside', got \"below\""),
    ([(plane(0.5), "Inside", "a")], 2, "rule must be 'inside', 'below' or 'above', got \"Inside\""),
    ([(OPEN, "inside", "a")], 2, "mesh is not closed; this needs a solid"),
    ([(LEFT_HALF, "inside", "a")], (2, 0, 2),
     "Invalid grid parameters: sub-grid counts must be positive"),
    ([(box_mesh((0, 0, 0), (1, 1, 1), crs="EPSG:4326"), "inside", "a")], 2,
     "blocks are in CRS EPSG:32719 and domain meshes in EPSG:4326; give them one CRS"),
])
def test_failures(meshes, subgrid, message):
    model = g.BlockModel((0, 0, 0), (1, 1, 1), (1, 1, 1), crs="EPSG:32719")
    with pytest.raises(InvalidInput) as e:
        model.subblock(meshes, subgrid)
    assert str(e.value) == message


def test_open_mesh_is_a_surface_and_a_bad_object_is_named():
    assert len(unit_block().subblock([(OPEN, "below", "a")], 1).extents) == 0
    with pytest.raises(TypeError, match="Mesh"):
        unit_block().subblock([(3, "inside", "a")], 2)


def test_already_subblocked_is_refused_first():
    model = unit_block().subblock([(LEFT_HALF, "inside", "a")], 2)
    with pytest.raises(InvalidInput, match=r"^Invalid grid parameters: model is already sub-blocked$"):
        model.subblock([(LEFT_HALF, "inside", "a")], (0, 2, 2))


def test_subgrid_beyond_memory_is_refused_before_allocating():
    with pytest.raises(InvalidInput, match="needs more memory than is available"):
        unit_block().subblock([(LEFT_HALF, "inside", "a")], (4_000_000, 4_000_000, 4_000_000))
