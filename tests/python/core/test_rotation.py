import numpy as np
import pytest

from gralven._gralven import _testing


@pytest.mark.parametrize(
    "angles, rows",
    [
        ((0, 0, 0), [[0, 1, 0], [-1, 0, 0], [0, 0, 1]]),
        ((90, 0, 0), [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
        ((30, 20, 10), [[0.4698, 0.8138, -0.3420], [-0.8232, 0.5438, 0.1632],
                        [0.3188, 0.2049, 0.9254]]),
    ],
)
def test_rows_are_the_axes(angles, rows):
    np.testing.assert_allclose(_testing.rotation_matrix(*angles), rows, atol=1e-4)


def test_rotate_many_offsets_matches_matrix_product():
    rng = np.random.default_rng(1)
    offsets = rng.normal(size=(1000, 3))
    r = _testing.rotation_matrix(30, 20, 10)
    np.testing.assert_allclose(_testing.rotate(offsets, 30, 20, 10), offsets @ r.T, rtol=0,
                               atol=1e-14)


@pytest.mark.parametrize("angles, back", [((45, 60, -20), (45, 60, 340)), ((-30, 10, 5), (330, 10, 5))])
def test_angles_round_trip(angles, back):
    m = _testing.rotation_matrix(*angles)
    np.testing.assert_allclose(_testing.angles_from_axes(m[0].tolist(), m[1].tolist()), back,
                               atol=1e-9)
