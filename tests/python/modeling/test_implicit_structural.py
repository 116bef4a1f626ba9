"""Planes with samples coded +1/-1 and with samples valued by their signed
distance to the surface: the help tells structural users which to give, and
the fits bear it out."""

import re

import numpy as np
import pytest

from gralven import ImplicitModel


def surface(x, y):
    return 100 + 25 * np.sin(x / 70.0) * np.cos(y / 90.0) + 0.05 * x


def slope(x, y):
    return (25 / 70.0 * np.cos(x / 70.0) * np.cos(y / 90.0) + 0.05,
            -25 / 90.0 * np.sin(x / 70.0) * np.sin(y / 90.0))


def drilled(holes, spacing, shift=0.0):
    """Vertical holes on a square grid `spacing` apart through a folded
    surface, its corner at `shift` on both axes, sampled every 4 m, one
    contact each with the surface's true plane there; and a lattice over the
    box that reaches an eighth of the grid's width beyond it on each side,
    with the side of the surface each point lies on."""
    k = int(round(np.sqrt(holes)))
    width = spacing * (k - 1)
    g = shift + np.linspace(0.0, width, k)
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
    side = np.linspace(shift - width / 8, shift + width * 9 / 8, 30)
    X, Y, Z = np.meshgrid(side, side, np.linspace(0, 200, 30), indexing="ij")
    lattice = np.c_[X.ravel(), Y.ravel(), Z.ravel()]
    above = lattice[:, 2] > surface(lattice[:, 0], lattice[:, 1])
    return (np.array(points), np.array(codes), np.array(distance), np.array(contacts),
            np.array(planes), lattice, above)


@pytest.fixture(scope="module")
def folded():
    """Nine holes 160 m apart over 400 m."""
    return drilled(9, 160.0, 40.0)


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


def figures(text):
    """Low and high of a range such as 0.9-5.8, each with the step of its last digit."""
    return [(float(t), 10.0**-len(t.partition(".")[2])) for t in text.split("-")]


def test_the_help_gives_the_shares_measured_at_the_spacing_it_states():
    # For each spacing the help states, the shares of 25 holes at the closer
    # spacing and of 9 at the wider, on the grid at three places across the
    # fold, lie within its ranges, which are those measured, widened to
    # their last digit.
    doc = " ".join(ImplicitModel.__doc__.split())
    stated = re.findall(r"holes (\d+) to (\d+) m apart, from ([\d.]+-[\d.]+)% to ([\d.]+-[\d.]+)% with "
                        r"[^;]*?codes and from ([\d.]+-[\d.]+)% to ([\d.]+-[\d.]+)% with", doc)
    assert len(stated) == 2, doc
    for close, wide, *ranges in stated:
        shares = []
        for holes, spacing in ((25, float(close)), (9, float(wide))):
            for shift in (0.0, 100.0, 200.0):
                layout = drilled(holes, spacing, shift)
                codes, distance = layout[1], layout[2]
                shares.append([100 * wrong_share(layout, values, planes)
                               for values in (codes, distance) for planes in (False, True)])
        for measured, text in zip(np.array(shares).T, ranges):
            (low, low_step), (high, high_step) = figures(text)
            # To the last digit, and a little for the rounding of other machines.
            assert low - 0.02 <= measured.min() < low + low_step + 0.02, (close, wide, text, measured)
            assert high - high_step - 0.02 < measured.max() <= high + 0.02, (close, wide, text, measured)
