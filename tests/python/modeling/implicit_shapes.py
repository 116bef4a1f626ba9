"""Shapes and checks shared by the implicit-modelling tests."""

import re

import numpy as np
import pytest

from gralven.errors import InvalidInput

# Row counts and options that reach every RBF solver: one dense system, local
# systems of the smallest and a usual size, and the default on either side
# of its dense limit.
EVERY_SOLVER = [(600, {"patch": 0}), (600, {"patch": 10}), (600, {"patch": 100}), (600, {}), (2100, {})]


def fibonacci_sphere(n):
    """Unit vectors spread evenly over the sphere."""
    i = np.arange(n) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / n)
    turn = np.pi * (1.0 + 5.0**0.5) * i
    return np.c_[np.cos(turn) * np.sin(polar), np.sin(turn) * np.sin(polar), np.cos(polar)]


def tangent_planes(points, normals):
    """Plane readings (x, y, z, dip, dip_direction) of the planes normal to `normals`."""
    up = np.where(normals[:, 2:3] >= 0.0, normals, -normals)
    dip = np.degrees(np.arccos(np.clip(up[:, 2], -1.0, 1.0)))
    dip_direction = np.degrees(np.arctan2(up[:, 0], up[:, 1])) % 360.0
    return np.c_[points, dip, dip_direction]


def assert_gradient_is_derivative(model, targets, h, rtol, atol):
    """The predicted gradient matches central differences of the predicted value."""
    _, gradient = model.predict(targets, gradient=True)
    for a in range(3):
        step = np.zeros(3)
        step[a] = h
        numeric = (model.predict(targets + step) - model.predict(targets - step)) / (2 * h)
        np.testing.assert_allclose(gradient[:, a], numeric, rtol=rtol, atol=atol)


def refusal_note(fit, message):
    """The way on that the refusal of `fit()` names after its message
    `message`, whether in the text or among the exception's notes."""
    with pytest.raises(InvalidInput) as e:
        fit()
    text = "; ".join([str(e.value), *getattr(e.value, "__notes__", [])])
    assert text.startswith(message + "; "), text
    return text[len(message) + 2:]


# The refusal of a linear drift set across a drill section, a hole or lone
# samples near a plane by their strays: what set it, how far the rows leave
# their plane or line, how far the fitted field reaches, and the way on.
SECTION_REFUSAL = re.compile(
    r"insufficient data: a linear drift across (?:"
    r"(?P<section>a drill section is set by its holes' curves; the holes run within one plane and leave it)"
    r"|(?P<hole>a hole is set by its curve; the samples run along one hole, or one line of holes, and leave a "
    r"straight line)"
    r"|(?P<lone>the samples is set by their small offsets from one (?:plane|line), which do not explain their "
    r"values; the samples leave it))"
    r" by at most (?P<off>\d\.\de-\d+) of their extent(?:, the orientations too)?, and as far across it as that "
    r"extent the field fitted to them reaches (?P<reach>[0-9.e+]+) times the values' half-range; add "
    r"(?:holes off it|holes beside it|samples off it)(?:, (?P<way>[^;]*))?(?:; (?P<tried>.*))?")


def section_refusal(text):
    """What a refusal of a drift set by strays says, as a dict of `kind`
    ("section", "hole" or "lone"), `off` (text), `reach` (float), `way`
    (text or None) and `tried` (what was tried where no way on served, text
    or None); None for any other text."""
    said = SECTION_REFUSAL.fullmatch(text)
    if said is None:
        return None
    kind = next(k for k in ("section", "hole", "lone") if said.group(k))
    return {"kind": kind, "off": said.group("off"), "reach": float(said.group("reach")), "way": said.group("way"),
            "tried": said.group("tried")}


def lone_ribbon(seed):
    """Six vertical holes 50 m apart, their collars within 3 m of a line,
    one sample each at 0 to 30 m down, coded about a flat contact 15 m down
    (about the origin); and the line's normal."""
    rng = np.random.default_rng(seed)
    z = -rng.uniform(0.0, 30.0, 6)
    points = np.c_[50.0 * np.arange(6), rng.uniform(-3.0, 3.0, 6), z]
    return points, np.where(z > -15.0, 1.0, -1.0), np.array([0.0, 1.0, 0.0])


def corners(distance, angle, contacts):
    """Three vertical holes at the corners of a triangle (about the origin):
    one of 3,000 samples 0.1 m apart, changing code at four depths, and two
    of 20 samples 1 m apart, one `distance` east of it and one `distance`
    from it at `angle` degrees from east, each changing code once; with a
    contact at each change, or None."""
    down_at = np.array([42.0, 117.0, 183.0, 251.0])
    depth = (np.arange(3000) + 0.5) * 0.1
    points = [np.c_[np.zeros(3000), np.zeros(3000), 300.0 - depth]]
    codes = [np.where(np.searchsorted(down_at, depth) % 2 == 0, 1.0, -1.0)]
    picks = [np.c_[np.zeros(4), np.zeros(4), 300.0 - down_at]]
    a = np.radians(angle)
    for k, (x, y) in enumerate([(distance, 0.0), (distance * np.cos(a), distance * np.sin(a))]):
        down = np.arange(20) + 0.5
        points.append(np.c_[np.full(20, x), np.full(20, y), 300.0 - down])
        codes.append(np.where(down < 8 + 4 * k, 1.0, -1.0))
        picks.append([[x, y, 300.0 - 8 - 4 * k]])
    return np.concatenate(points), np.concatenate(codes), np.concatenate(picks) if contacts else None
