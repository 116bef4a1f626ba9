"""Rings of one feature for the area and the polygon writers.

TOUCHING: features whose rings touch, where a ring's first vertex lies on the
other ring (on an edge or at a vertex) and so tells nothing of which side of
it the ring lies. Each case gives the rings, the plan area, the polygons a
writer groups them into (ring indices, the outer ring first) and whether
GEOS finds the feature valid (two squares sharing part of a side are not,
as members of one multipolygon, however they are written).

nested_features and the previous_* functions: features of nested and apart
rings whose first vertices lie on no edge of another ring (some of them
within rounding of one), and how such rings were grouped and oriented before
touching rings were told apart, for checking that the files written from
them stay the same, but where the side of a vertex within rounding of an
edge is now decided exactly (exact_inside).

OCTAGON and the cases built on it: rings at UTM coordinates whose nesting
the floating-point crossing count got wrong; exact_area, the reference for
areas at map coordinates.
"""

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np
import shapely.geometry as sg


@dataclass(frozen=True)
class Touching:
    name: str
    rings: tuple
    area: float
    polygons: tuple
    valid: bool = True

    @property
    def holes(self):
        return {k for polygon in self.polygons for k in polygon[1:]}

    def has_area(self, value):
        """Whether `value` is the case's area, to rounding at map coordinates."""
        return abs(value - self.area) <= 1e-12 * abs(self.area)


SQUARE = np.array([[0.0, 0.0, 1.0], [10.0, 0.0, 1.0], [10.0, 10.0, 1.0], [0.0, 10.0, 1.0]])
# The same square starting at the middle of its right side, and at its top right corner.
FROM_SIDE = np.array([[10.0, 5.0, 1.0], [10.0, 10.0, 1.0], [0.0, 10.0, 1.0], [0.0, 0.0, 1.0],
                      [10.0, 0.0, 1.0]])
FROM_CORNER = np.roll(SQUARE, -2, axis=0)

def exact_area(ring):
    """The signed plan area, exact, as a Fraction: the shoelace over the
    vertices as given."""
    v = [(Fraction(float(p[0])), Fraction(float(p[1]))) for p in ring]
    return sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(v, v[1:] + v[:1])) / 2


def exact_orient(a, b, p):
    """The side of p from the line a to b, exact: positive on its left."""
    a, b, p = ([Fraction(float(v)) for v in q[:2]] for q in (a, b, p))
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])


def exact_inside(ring, point):
    """The even-odd crossing test at a point on no edge, exact."""
    x, y = Fraction(float(point[0])), Fraction(float(point[1]))
    inside = False
    for k in range(len(ring)):
        p, q = ([Fraction(float(v)) for v in r[:2]] for r in (ring[k], ring[(k + 1) % len(ring)]))
        if (p[1] > y) != (q[1] > y) and (y - p[1]) * (q[0] - p[0]) / (q[1] - p[1]) + p[0] > x:
            inside = not inside
    return inside


def octagon(centre, radius, turn=10.0):
    """A convex octagon, counter-clockwise, its edges in general directions."""
    t = np.radians(45.0 * np.arange(8) + turn)
    return np.column_stack([centre[0] + radius * np.cos(t), centre[1] + radius * np.sin(t), np.zeros(8)])


def just_inside(ring, k, t):
    """The point a fraction t along edge k of a counter-clockwise ring, moved
    by whole ulps of y until it lies strictly inside, exactly: a few ulps."""
    a, b = ring[k], ring[(k + 1) % len(ring)]
    p = a + t * (b - a)
    while exact_orient(a, b, p) <= 0:
        p[1] = math.nextafter(p[1], math.inf if b[0] > a[0] else -math.inf)
    return p


UTM = (500000.0, 9.1e6)
OCTAGON = octagon(UTM, 100.0)
# Its vertices 0, 1, 3 and 5: every vertex on the octagon, the edge from 0
# to 1 along it, where only an exact midpoint lies on it too.
OCTAGON_HOLE = OCTAGON[[0, 1, 3, 5]]
# A triangle whose first vertex lies a few ulps inside the octagon's closing
# edge, where the crossing count in floating point puts it outside.
ULP_HOLE = np.array([just_inside(OCTAGON, 7, 0.05), [UTM[0] + 50.0, UTM[1], 0.0],
                     [UTM[0] + 50.0, UTM[1] + 10.0, 0.0]])


def holed(outer, hole, name, valid):
    area = abs(exact_area(outer)) - abs(exact_area(hole))
    return Touching(name, (outer, hole), float(area), ((0, 1),), valid)


TOUCHING = [
    Touching("squares sharing part of a side",
             (FROM_SIDE, np.array([[10.0, 4.0, 2.0], [12.0, 4.0, 2.0], [12.0, 6.0, 2.0], [10.0, 6.0, 2.0]])),
             104.0, ((0,), (1,)), valid=False),
    Touching("squares meeting at a corner",
             (FROM_CORNER, np.array([[10.0, 10.0, 2.0], [12.0, 10.0, 2.0], [12.0, 12.0, 2.0], [10.0, 12.0, 2.0]])),
             104.0, ((0,), (1,))),
    Touching("hole starting at a corner of its outer ring",
             (SQUARE, np.array([[10.0, 10.0, 3.0], [6.0, 8.0, 3.0], [8.0, 6.0, 3.0]])), 94.0, ((0, 1),)),
    Touching("hole starting on a side of its outer ring",
             (SQUARE, np.array([[10.0, 5.0, 3.0], [8.0, 6.0, 3.0], [8.0, 4.0, 3.0]])), 98.0, ((0, 1),)),
    # The control: nothing touches.
    Touching("hole apart from its outer ring",
             (SQUARE, np.array([[4.0, 4.0, 3.0], [6.0, 4.0, 3.0], [6.0, 6.0, 3.0], [4.0, 6.0, 3.0]])),
             96.0, ((0, 1),)),
    # A hole sharing an edge with its outer ring is no valid polygon however
    # it is written; it must still be the octagon's hole, from every start.
    *(holed(OCTAGON, np.roll(OCTAGON_HOLE, -k, axis=0)[::d], f"octagon with a hole of its vertices from {k} {w}",
            valid=False)
      for k in range(4) for d, w in ((1, "ccw"), (-1, "cw"))),
    holed(OCTAGON, ULP_HOLE, "hole an ulp inside an edge", valid=True),
    holed(OCTAGON[::-1], ULP_HOLE[::-1], "hole an ulp inside an edge, both clockwise", valid=True),
]


def star(rng, n, centre, radius):
    """A star-shaped ring about `centre` within `radius`, from a random vertex, either way round."""
    # Gaps of under two steps keep every edge farther from the centre than half the radius.
    angles = (np.arange(n) + rng.uniform(0.0, 0.8, n)) * (2.0 * np.pi / n)
    r = radius * rng.uniform(0.5, 1.0, n)
    ring = np.column_stack([centre[0] + r * np.cos(angles), centre[1] + r * np.sin(angles),
                            rng.uniform(0.0, 5.0, n)])
    ring = np.roll(ring, int(rng.integers(n)), axis=0)
    return ring[::-1] if rng.random() < 0.5 else ring


def on_segment(p, a, b):
    """Whether p lies on the segment from a to b, decided exactly."""
    p, a, b = ([Fraction(v) for v in q[:2]] for q in (p, a, b))
    cross = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
    return cross == 0 and min(a[0], b[0]) <= p[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= p[1] <= max(a[1], b[1])


def nested_features(rng, count):
    """Features of an outer ring, a hole in it, an island in the hole, a ring
    apart and a small triangle against the outer ring, whose first vertex is
    rounded onto an edge of it without lying on it, in a random order; and
    for each feature that outer ring and that vertex."""
    features, near = [], []
    for _ in range(count):
        c = rng.uniform(-1e3, 1e3, 2)
        outer = star(rng, 12, c, 10.0)
        k = int(rng.integers(len(outer)))
        a, b = outer[k], outer[(k + 1) % len(outer)]
        while True:
            first = a + rng.uniform(0.2, 0.8) * (b - a)
            if not on_segment(first, a, b):
                break
        out = (first - [c[0], c[1], first[2]]) * [0.05, 0.05, 0.0]
        along = (b - a) * [0.02, 0.02, 0.0]
        triangle = np.array([first, first + out + along, first + out - along])
        rings = [outer, star(rng, 8, c, 2.0), star(rng, 6, c, 0.4), star(rng, 7, c + [30.0, 0.0], 5.0),
                 triangle]
        features.append([rings[i] for i in rng.permutation(len(rings))])
        near.append((outer, first))
    return features, near


def previous_inside(ring, point):
    """The even-odd crossing test at one point, as the writers computed it."""
    x, y = point[0], point[1]
    inside = False
    for k in range(len(ring)):
        p, q = ring[k], ring[(k + 1) % len(ring)]
        if (p[1] > y) != (q[1] > y) and (y - p[1]) * (q[0] - p[0]) / (q[1] - p[1]) + p[0] > x:
            inside = not inside
    return inside


def area2(ring):
    """Twice the signed plan area, summed in vertex order as the writers sum it."""
    s = 0.0
    for k in range(len(ring)):
        a, b = ring[k], ring[(k + 1) % len(ring)]
        s += a[0] * b[1] - b[0] * a[1]
    return s


def previous_depths(rings, inside=previous_inside):
    """How many other rings hold each ring's first vertex: by the writers'
    former arithmetic, or by `inside`."""
    return [sum(inside(o, r[0]) for j, o in enumerate(rings) if j != i)
            for i, r in enumerate(rings)]


def previous_polygons(rings, inside=previous_inside):
    """The polygons of the GeoJSON and GeoPackage writers by the first-vertex
    rule, with the point test `inside`."""
    depth = previous_depths(rings, inside)

    def oriented(ring, outer):
        s = area2(ring)
        out = ring[::-1] if (s <= 0.0 if outer else s > 0.0) else ring
        return np.vstack([out, out[:1]])

    return [[oriented(rings[r], True)] +
            [oriented(rings[h], False) for h in range(len(rings))
             if h != r and depth[h] == depth[r] + 1 and inside(rings[r], rings[h][0])]
            for r in range(len(rings)) if depth[r] % 2 == 0]


def assert_grouped(geometry, case, *, outer_ccw=True):
    """The shapely `geometry` holds the case's polygons in order, each outer
    ring running counter-clockwise (`outer_ccw`, else clockwise) and its holes
    the other way, with the case's area and validity."""
    polygons = list(getattr(geometry, "geoms", [geometry]))
    assert len(polygons) == len(case.polygons)
    for polygon, rings in zip(polygons, case.polygons):
        assert polygon.exterior.is_ccw == outer_ccw
        assert all(h.is_ccw != outer_ccw for h in polygon.interiors)
        written = [polygon.exterior, *polygon.interiors]
        assert len(written) == len(rings)
        for ring, k in zip(written, rings):
            assert sg.Polygon(ring).equals(sg.Polygon(case.rings[k][:, :2]))
    assert case.has_area(geometry.area) and geometry.is_valid == case.valid


# Places on the map and the size of a metre there, for rings at map coordinates.
PLACES = {"utm": (UTM, 1.0), "lon/lat": ((-122.4194, 37.7749), 1e-5)}


def map_features(rng, place, sizes):
    """For each size (in metres), an outer ring of about that radius and a
    hole in it, stars from random vertices either way round, at the place."""
    centre, metre = PLACES[place]
    return [(star(rng, 9, centre, s * metre), star(rng, 7, centre, 0.3 * s * metre)) for s in sizes]


def winding_features():
    """Outer rings with a hole each, whose orientation the sum of raw
    products gets wrong or NaN: 1 mm to 10 cm at map coordinates, and
    octagons at coordinates whose products overflow."""
    rng = np.random.default_rng(60)
    tiny = [f for place in PLACES for f in map_features(rng, place, np.geomspace(1e-3, 0.1, 40))]
    huge = [(octagon(c, r), octagon(c, r / 2, turn=30.0)[::-1]) for c, r in
            [((1e200, 1e200), 1e200), ((-3e300, 1e300), 1e290), ((1e160, -1e160), 1e150), ((0.0, 0.0), 1e300)]]
    return tiny + huge
