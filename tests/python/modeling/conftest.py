import numpy as np
import pytest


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


@pytest.fixture(scope="session")
def sphere():
    """Contacts and outward normals on a sphere of radius 100, one sample at
    its centre (inside, positive) and six outside (negative)."""
    u = fibonacci_sphere(200)
    contacts = 100.0 * u
    coords = np.r_[np.zeros((1, 3)), 200.0 * fibonacci_sphere(6)]
    values = np.r_[100.0, -100.0 * np.ones(6)]
    return {"coords": coords, "values": values, "boundaries": contacts,
            "planes": tangent_planes(contacts, u)}
