import numpy as np
import pyarrow as pa
import pytest

import gralven
from gralven.errors import InvalidInput, MissingColumn


def test_dict_of_integers_is_one_float64_column():
    t = gralven.Table({"x": [1, 2, 3]})
    assert len(t) == 3
    assert repr(t) == "Table(3 rows)\n  x: Float64"
    field = pa.table(t).schema.field("x")
    assert field.type == pa.float64() and not field.nullable


def test_float32_nan_stays_float32_with_a_null():
    t = gralven.Table({"a": np.array([1.5, np.nan], dtype=np.float32)})
    assert t._dtypes() == ["Float32"]
    assert pa.table(t).column("a").null_count == 1


def test_pyarrow_round_trip_keeps_units_and_metadata():
    field = pa.field("au", pa.float64(), metadata={"unit": "g/t"})
    src = pa.table([pa.array([1.0, None])], schema=pa.schema([field], metadata={b"k": b"v"}))
    back = pa.table(gralven.Table(src))
    assert back.equals(src, check_metadata=True)


def test_batches_are_concatenated():
    src = pa.Table.from_batches([pa.record_batch({"a": [float(i)]}) for i in range(3)])
    t = gralven.Table(src)
    assert len(t) == 3
    assert t["a"].tolist() == [0.0, 1.0, 2.0]


def test_missing_column_suggests_close_name():
    t = gralven.Table({"x": [1.0], "y": [1.0], "z": [1.0], "grade": [1.0]})
    with pytest.raises(MissingColumn) as info:
        t["grad"]
    assert str(info.value) == 'no column "grad" (did you mean "grade"?); columns: x, y, z, grade'


@pytest.mark.parametrize("bad", [[1, 2], "text", 5])
def test_not_a_table(bad):
    with pytest.raises(InvalidInput, match="^expected an Arrow-compatible table or a dict of arrays$"):
        gralven.Table(bad)
