"""Shapes and checks shared by the implicit-modelling tests."""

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
