"""Planes with samples coded +1/-1 and with samples valued by their signed
distance to the surface: the help tells structural users which to give, and
the fits bear it out."""

import numpy as np
import pytest

from gralven import ImplicitModel


def surface(x, y):
    return 100 + 25 * np.sin(x / 70.0) * np.cos(y / 90.0) + 0.05 * x


def slope(x, y):
    return (25 / 70.0 * np.cos(x / 70.0) * np.cos(y / 90.0) + 0.05,
            -25 / 90.0 * np.sin(x / 70.0) * np.sin(y / 90.0))


@pytest.fixture(scope="module")
def folded():
    """Nine vertical holes through a folded surface, sampled every 4 m, one
    contact each with the surface's true plane there; and a lattice over the
    box with the side of the surface each point lies on."""
    g = np.linspace(40, 360, 3)
    points, codes, distance, contacts, planes = [], [], [], [], []
    for x in g:
        for y in g:
            s = surface(x, y)
            for z in np.arange(2.0, 200.0, 4.0):
                points.append((x, y, z))
                codes.append(1.0 if z > s else -1.0)
                distance.append(z - s)
            contacts.append((x, y, s))
            sx, sy = slope(x, y)
            dip = np.degrees(np.arccos(1 / np.sqrt(1 + sx * sx + sy * sy)))
            planes.append((x, y, s, dip, np.degrees(np.arctan2(-sx, -sy)) % 360))
    X, Y, Z = np.meshgrid(np.linspace(0, 400, 30), np.linspace(0, 400, 30), np.linspace(0, 200, 30),
                          indexing="ij")
    lattice = np.c_[X.ravel(), Y.ravel(), Z.ravel()]
    above = lattice[:, 2] > surface(lattice[:, 0], lattice[:, 1])
    return (np.array(points), np.array(codes), np.array(distance), np.array(contacts),
            np.array(planes), lattice, above)


def wrong_share(folded, values, with_planes):
    points, _, _, contacts, planes, lattice, above = folded
    model = ImplicitModel(kernel="triharmonic").fit(
        points, values, boundaries=contacts, planes=planes if with_planes else None)
    return np.mean((model.predict(lattice) > 0) != above)


def test_planes_help_signed_distances_and_harm_codes(folded):
    codes, distance = folded[1], folded[2]
    # Beside a step of codes, a field flat along the planes misplaces a large
    # part of the volume; the same planes with signed distances improve the
    # fit, as the help says.
    codes_alone, codes_planes = wrong_share(folded, codes, False), wrong_share(folded, codes, True)
    assert codes_alone < 0.05 and codes_planes > 0.2
    assert wrong_share(folded, distance, True) < wrong_share(folded, distance, False) < 0.05
    doc = ImplicitModel.__doc__
    assert "signed distance" in doc and "wrong side" in doc
