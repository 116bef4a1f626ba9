import numpy as np
import pytest

from implicit_shapes import fibonacci_sphere, tangent_planes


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
