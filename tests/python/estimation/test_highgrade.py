import json
import math
import re

import numpy as np
import pytest

from gralven import HighGrade, Search
from gralven.errors import InvalidInput

RULE = "high_grade needs a threshold, a radius >= 0 and ranges > 0"
FORM = "radius must be a distance or (major, semi, minor)"
PAIR = "high_grade must be a HighGrade or (threshold, radius)"


def re_escape(text):
    return "^" + re.escape(text) + "$"


def test_distance_form():
    h = HighGrade(2.5, 50)
    assert (h.threshold, h.radius, h.mode) == (2.5, 50.0, "drop")
    assert h.ranges is None and h.rotation is None
    assert repr(h) == 'HighGrade(2.5, 50, mode="drop")'


def test_own_ellipsoid():
    h = HighGrade(2.5, (80, 40, 10))
    assert h.radius == 80.0
    assert h.ranges == (80.0, 40.0, 10.0)
    assert h.rotation == (0.0, 0.0, 0.0)
    r = HighGrade(2.5, (80, 40, 10), rotation=(30, 0, 0), mode="clamp")
    assert r.rotation == (30.0, 0.0, 0.0)
    assert repr(r) == 'HighGrade(2.5, (80.0, 40.0, 10.0), rotation=(30.0, 0.0, 0.0), mode="clamp")'
    # A distance with a rotation is a sphere of that radius.
    assert HighGrade(2.5, 50, rotation=(30, 0, 0)).ranges == (50.0, 50.0, 50.0)


def test_zero_radius_needs_no_rotation():
    assert HighGrade(2.5, 0).radius == 0.0
    with pytest.raises(InvalidInput, match=RULE):
        HighGrade(2.5, 0, rotation=(0, 0, 0))


@pytest.mark.parametrize(
    "args, message",
    [
        ((2.5, -1), RULE),
        ((float("nan"), 50), RULE),
        ((2.5, float("nan")), RULE),
        ((2.5, (80, 0, 10)), RULE),
        ((float("nan"), (80, 40, 10)), RULE),
        ((2.5, [80, 40, 10]), FORM),
        ((2.5, "50 m"), FORM),
        ((2.5, (80, 40)), FORM),
        ((2.5, (80, "a", 10)), FORM),
    ],
)
def test_refusals(args, message):
    with pytest.raises(InvalidInput, match=re_escape(message)):
        HighGrade(*args)


def test_infinite_threshold_accepted():
    assert HighGrade(float("inf"), 50).threshold == math.inf


def test_mode_checked_first_and_quoted():
    with pytest.raises(InvalidInput) as e:
        HighGrade(2.5, -1, mode="Drop")
    assert str(e.value) == "mode must be 'drop' or 'clamp', not \"Drop\""


def test_conversion_errors_name_the_argument():
    with pytest.raises(TypeError):
        HighGrade("a", 50)
    with pytest.raises(TypeError):
        HighGrade(2.5, 50, rotation=[0, 0, 0])
    with pytest.raises(TypeError):
        HighGrade(2.5, 50, mode=1)


def test_equality():
    h = HighGrade(2.5, 50)
    assert h == HighGrade(2.5, 50.0)
    assert not (h != HighGrade(2.5, 50.0))
    assert h != HighGrade(2.5, 50, mode="clamp")
    assert (h == (2.5, 50)) is False
    assert (h != (2.5, 50)) is True
    assert h != HighGrade(2.5, 50, rotation=(0, 0, 0))
    assert HighGrade(2.5, (80, 40, 10)) == HighGrade(2.5, (80, 40, 10), rotation=(0, 0, 0))
    assert HighGrade(0.0, 50) == HighGrade(-0.0, 50)
    assert HighGrade(float("inf"), 50) == HighGrade(float("inf"), 50)
    with pytest.raises(TypeError):
        h < HighGrade(3, 50)  # noqa: B015


def test_json_round_trip_and_tolerant_reading():
    for h in [HighGrade(2.5, 50), HighGrade(1.0, (80, 40, 10), rotation=(30, 10, 5), mode="clamp")]:
        text = h.to_json()
        assert HighGrade.from_json(text) == h
    doc = json.loads(HighGrade(2.5, 50, mode="clamp").to_json())
    assert doc["mode"] == "clamp" and doc.get("anisotropy") is None
    del doc["mode"]
    assert HighGrade.from_json(json.dumps(doc)).mode == "drop"
    # Loading takes the record as stored.
    doc["radius"] = -5
    assert HighGrade.from_json(json.dumps(doc)).radius == -5.0
    inf = json.loads(HighGrade(float("inf"), 50).to_json())
    assert inf["threshold"] == "inf"


def test_json_layout():
    # The engine record writes its own ellipsoid only when it has one.
    doc = json.loads(HighGrade(2.5, 50, mode="clamp").to_json())
    assert list(doc) == ["type", "format", "threshold", "radius", "mode"]
    own = json.loads(HighGrade(2.5, (80, 40, 10), mode="clamp").to_json())
    assert list(own) == ["type", "format", "threshold", "radius", "anisotropy", "mode"]


def test_json_refusals():
    with pytest.raises(InvalidInput, match="radius"):
        HighGrade.from_json('{"type":"HighGrade","format":1,"threshold":1.0}')
    with pytest.raises(InvalidInput, match="expected a HighGrade"):
        HighGrade.from_json(Search(10).to_json())


# ---- the high_grade argument of Search ------------------------------------------------


def test_search_takes_pair_or_object():
    s = Search(100, high_grade=(2.5, 50))
    assert s.high_grade == HighGrade(2.5, 50)
    own = HighGrade(3.0, (80, 40, 10), mode="clamp")
    assert Search(100, high_grade=own).high_grade == own


@pytest.mark.parametrize(
    "value, message",
    [([2.5, 50], PAIR), ((2.5, (80, 40, 10)), PAIR), ((2.5,), PAIR), ("2.5", PAIR), ((2.5, -1), RULE)],
)
def test_search_high_grade_refusals(value, message):
    with pytest.raises(InvalidInput, match=re_escape(message)):
        Search(100, high_grade=value)


def test_search_keeps_its_own_copy():
    s = Search(100, high_grade=HighGrade(np.float64(2.5), 50))
    a, b = s.high_grade, s.high_grade
    assert a == b and a is not b
