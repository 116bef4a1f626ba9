import json
import math
import pathlib
import re

import numpy as np
import pytest

from gralven import HighGrade, Search
from gralven.estimation import InverseDistance
from gralven._gralven import _testing
from gralven.errors import InvalidInput


def exact(text):
    return "^" + re.escape(text) + "$"


ENGINE = "invalid parameters: "
COUNTS = ENGINE + "need radius > 0 and 1 <= min_samples <= max_samples"
NOT_LABEL = "domain labels must be strings, finite numbers or booleans, not "
SOFT_FORM = "soft must be a distance or a dict {(target_domain, sample_domain): distance}"


# ---- construction and attributes -------------------------------------------------


def test_defaults():
    s = Search(100)
    assert s.radius == 100.0
    assert (s.max_samples, s.min_samples, s.octant) == (16, 1, False)
    for name in [
        "sectors", "max_per_sector", "max_per_hole", "min_sectors", "max_empty_sectors", "min_holes",
        "rotation", "ratios", "ranges", "soft", "high_grade", "length_unit", "target_slope",
        "target_efficiency",
    ]:
        assert getattr(s, name) is None, name
    assert repr(s) == "Search(radius=100, max_samples=16, min_samples=1, octant=false, sectors=None)"


def test_ranges_set_radius_and_ellipsoid():
    s = Search(ranges=(80, 40, 10))
    assert s.radius == 80.0
    assert s.ratios == (0.5, 0.125)
    assert s.ranges == (80.0, 40.0, 10.0)
    assert s.rotation == (0.0, 0.0, 0.0)
    r = Search(60, rotation=(30, 10, 0), ratios=(0.5, 0.25))
    assert r.ranges == (60.0, 30.0, 15.0) and r.rotation == (30.0, 10.0, 0.0)


@pytest.mark.parametrize(
    "kwargs", [dict(ranges=(50, 50, 50)), dict(radius=100, rotation=(0, 0, 0)), dict(radius=5, ratios=(1, 1))]
)
def test_isotropic_ellipsoid_reads_back_none(kwargs):
    s = Search(**kwargs)
    assert s.rotation is None and s.ratios is None and s.ranges is None


def test_radius_text_carries_unit():
    assert (Search("150 ft").radius, Search("150 ft").length_unit) == (150.0, "ft")
    assert Search("150 ft", length_unit="ft").length_unit == "ft"
    assert Search(150, length_unit="m").length_unit == "m"
    with pytest.raises(InvalidInput, match=exact(
            "the variogram and search lengths are in m and ft; give them one length unit")):
        Search("150 ft", length_unit="m")
    with pytest.raises(InvalidInput, match="length unit"):
        Search(150, length_unit="kg")
    with pytest.raises(InvalidInput, match="radius"):
        Search("far away")


def test_sector_caps():
    assert Search(100, sectors=6).max_per_sector == 3
    assert Search(100, sectors=5).max_per_sector == 4
    assert Search(100, sectors=6, max_samples=20).max_per_sector == 4
    assert Search(100, sectors=6, max_per_sector=5).max_per_sector == 5
    assert Search(100, octant=True).max_per_sector is None
    assert Search(100, octant=True, max_per_sector=3).max_per_sector == 3
    assert Search(100, sectors=6).sectors == 6
    assert repr(Search(12.5, octant=True)) == (
        "Search(radius=12.5, max_samples=16, min_samples=1, octant=true, sectors=None)"
    )
    assert repr(Search(10, sectors=6)).endswith("sectors=Some(6))")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((100,), dict(ranges=(1, 1, 1)), "give radius or ranges, not both"),
        ((), {}, "give radius or ranges"),
        ((), dict(ranges=(80, 40, 10), ratios=(0.5, 0.5)), "give ratios with radius, not with ranges"),
        ((), dict(ranges=(80, 0, 10)), "ranges must be > 0"),
        ((), dict(ranges=(80, float("nan"), 10)), "ranges must be > 0"),
        ((100,), dict(target_slope=1.0, target_efficiency=0.5),
         "give at most one of target_slope and target_efficiency"),
        # Both calibrations are refused before either value is looked at.
        ((100,), dict(target_slope=-1.0, target_efficiency=5.0),
         "give at most one of target_slope and target_efficiency"),
        ((100,), dict(target_efficiency=1.5), "target_efficiency must be finite and <= 1"),
        ((100,), dict(target_efficiency=float("inf")), "target_efficiency must be finite and <= 1"),
        ((100,), dict(target_efficiency=float("nan")), "target_efficiency must be finite and <= 1"),
        ((100,), dict(target_slope=0.0), "target_slope must be finite and > 0"),
        ((100,), dict(target_slope=float("inf")), "target_slope must be finite and > 0"),
        ((100,), dict(max_per_sector=3), "max_per_sector needs octant or sectors"),
        ((100,), dict(ratios=(0.5, 0.0)), "invalid anisotropy: all ranges must be positive"),
        ((100,), dict(octant=True, sectors=4), ENGINE + "give octant or sectors, not both"),
        ((0,), {}, COUNTS),
        ((float("nan"),), {}, COUNTS),
        ((100,), dict(min_samples=20), COUNTS),
        ((100,), dict(max_samples=0, min_samples=0), COUNTS),
        ((100,), dict(sectors=1), ENGINE + "sectors need count >= 2 and max_per_sector >= 1"),
        # Every query counts per sector: beyond 2^16 that is no longer cheap,
        # and near 2^31 no longer possible.
        ((100,), dict(sectors=2**16 + 1), ENGINE + "sectors must be at most 65536"),
        ((100,), dict(sectors=2**31), ENGINE + "sectors must be at most 65536"),
        ((100,), dict(sectors=2**63, max_per_sector=1), ENGINE + "sectors must be at most 65536"),
        ((100,), dict(min_sectors=2), ENGINE + "min_sectors and max_empty_sectors need octant or sectors"),
        ((100,), dict(min_holes=17), ENGINE + "min_holes must be at least 1 and at most max_samples"),
    ],
)
def test_constructor_refusals(args, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        Search(*args, **kwargs)


def test_calibration_targets():
    assert Search(100, target_efficiency=-0.5).target_efficiency == -0.5
    assert Search(100, target_slope=5e-324).target_slope == 5e-324
    s = Search(100, target_slope=0.9)
    assert (s.target_slope, s.target_efficiency) == (0.9, None)


@pytest.mark.parametrize(
    "kwargs, param",
    [
        (dict(max_samples=-1), "max_samples"),
        (dict(max_samples=2.5), "max_samples"),
        (dict(max_samples=None), "max_samples"),
        (dict(octant=1), "octant"),
        (dict(ranges=[80, 40, 10]), "ranges"),
        (dict(rotation=(0, 0)), "rotation"),
        (dict(target_slope="x"), "target_slope"),
        (dict(length_unit=3), "length_unit"),
    ],
)
def test_conversion_errors(kwargs, param):
    with pytest.raises((TypeError, OverflowError)) as e:
        Search(100, **kwargs)
    assert param in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


def test_radius_only_positional():
    with pytest.raises(TypeError):
        Search(100, 16)
    assert Search(radius=7).radius == 7.0
    assert Search(None, ranges=(3, 2, 1)).radius == 3.0


# ---- soft boundaries --------------------------------------------------------------


def test_soft_forms():
    assert Search(100, soft=float("inf")).soft == math.inf
    assert Search(100, soft=np.float64(5)).soft == 5.0
    pairs = Search(100, soft={("ore", "waste"): 5, ("waste", "ore"): 2}).soft
    assert list(pairs.items()) == [(("ore", "waste"), 5.0), (("waste", "ore"), 2.0)]
    mixed = Search(100, soft={(1.0, 2): 5, (True, "x"): 1, (2.5, 1e16): 0}).soft
    keys = list(mixed)
    assert keys[0] == (1, 2) and all(type(v) is int for v in keys[0])
    assert keys[1][0] is True
    assert keys[2] == (2.5, 1e16) and type(keys[2][1]) is float
    assert Search(100, soft={}).soft == {}


@pytest.mark.parametrize(
    "soft, message",
    [
        (-1, "soft distances must be >= 0"),
        (float("nan"), "soft distances must be >= 0"),
        ("5", SOFT_FORM),
        ([("a", "b")], SOFT_FORM),
        ({"ore": 5}, "soft keys must be (target_domain, sample_domain) pairs"),
        ({("a", "b", "c"): 5}, "soft keys must be (target_domain, sample_domain) pairs"),
        ({(None, "ore"): 5}, NOT_LABEL + "None"),
        ({("ore", float("nan")): 5}, NOT_LABEL + "nan"),
        ({("ore", float("inf")): 5}, "labels must be strings, finite numbers or booleans, not inf"),
        ({("ore", "waste"): -2}, "soft distances must be >= 0"),
    ],
)
def test_soft_refusals(soft, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        Search(100, soft=soft)


def test_soft_distance_conversion_error():
    with pytest.raises(TypeError):
        Search(100, soft={("a", "b"): "far"})


# ---- JSON -------------------------------------------------------------------------


ATTRS = [
    "radius", "length_unit", "max_samples", "min_samples", "octant", "sectors", "max_per_sector",
    "min_sectors", "max_empty_sectors", "min_holes", "max_per_hole", "ranges", "rotation", "ratios",
    "high_grade", "soft", "target_slope", "target_efficiency",
]


@pytest.mark.parametrize(
    "search",
    [
        Search(100),
        Search("25 m", octant=True, max_per_sector=2, min_sectors=3, max_empty_sectors=2, min_holes=2,
               max_per_hole=3, target_efficiency=0.4),
        Search(ranges=(80, 40, 10), sectors=6, high_grade=HighGrade(2.0, (30, 20, 10), mode="clamp"),
               soft={("ore", 1): 5.0, (True, 2.5): float("inf")}, target_slope=0.9),
        Search(float("inf"), soft=3.0),
    ],
)
def test_json_round_trip(search):
    back = Search.from_json(search.to_json())
    for name in ATTRS:
        a, b = getattr(search, name), getattr(back, name)
        assert a == b, name
    assert back.to_json() == search.to_json()


def test_json_layout():
    doc = json.loads(Search("10 m", sectors=4, soft={("a", "b"): 1}).to_json())
    assert list(doc) == [
        "type", "format", "min_samples", "max_samples", "radius", "max_per_hole", "octant", "sectors",
        "anisotropy", "high_grade", "soft", "length_unit",
    ]
    assert doc["sectors"] == {"count": 4, "max_per_sector": 4}
    assert doc["soft"] == {"pairs": [{"target": "a", "sample": "b", "distance": 1.0}]}
    assert json.loads(Search(float("inf")).to_json())["radius"] == "inf"
    calib = json.loads(Search(5, target_slope=0.5).to_json())
    assert calib["calibration"] == {"slope": 0.5} and "soft" not in calib


def test_json_reading_checks_records_as_the_constructor_does():
    doc = json.loads(Search(100).to_json())
    doc["max_samples"] = 0
    with pytest.raises(InvalidInput, match="need radius > 0 and 1 <= min_samples <= max_samples"):
        Search.from_json(json.dumps(doc))
    doc["max_samples"] = 4
    assert Search.from_json(json.dumps(doc)).max_samples == 4
    del doc["radius"]
    with pytest.raises(InvalidInput, match="missing field `radius`"):
        Search.from_json(json.dumps(doc))
    with pytest.raises(InvalidInput, match="expected a Search"):
        Search.from_json(HighGrade(1, 2).to_json())


def test_json_sector_count_beyond_the_bound_is_refused_on_reading():
    doc = json.loads(Search(100, sectors=6).to_json())
    doc["sectors"] = {"count": 2**63, "max_per_sector": 1}
    with pytest.raises(InvalidInput, match=exact(ENGINE + "sectors must be at most 65536")):
        Search.from_json(json.dumps(doc))


TOM_ZONE = pathlib.Path(__file__).resolve().parents[1] / "modeling" / "data" / "tom_zone_unit.npz"


def test_the_most_sectors_select_as_no_sectors_where_their_cap_cannot_bind():
    # Real holes, targets among them and beside them: with a cap no sector
    # can reach, 65536 sectors keep the very samples that no sectors keep;
    # with a cap of one they still part samples a hair apart in azimuth.
    data = np.load(TOM_ZONE)
    points, values = data["points"], data["values"]
    low, high = points.min(axis=0), points.max(axis=0)
    margin = 0.2 * (high - low)
    axes = [np.linspace(a - m, b + m, k) for a, b, m, k in zip(low, high, margin, (9, 9, 5))]
    targets = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)

    def predict(**sectors):
        search = Search(400.0, max_samples=32, **sectors)
        return InverseDistance(search=search).fit(points, values).predict(targets)

    plain = predict()
    assert 0 < np.isnan(plain).sum() < len(targets)  # some targets beside every hole
    np.testing.assert_allclose(predict(sectors=65536, max_per_sector=32), plain, rtol=1e-12, atol=0)
    capped = predict(sectors=65536, max_per_sector=1)
    np.testing.assert_array_equal(np.isnan(capped), np.isnan(plain))
    assert np.nanmax(np.abs(capped - plain)) > 0.1


def test_json_float_label_is_not_an_integer_label():
    doc = json.loads(Search(100, soft={("a", 3): 1}).to_json())
    doc["soft"]["pairs"][0]["sample"] = 3.0
    text = json.dumps(doc)
    assert '"sample": 3.0' in text
    s = Search.from_json(text)
    (key,) = s.soft
    assert key == ("a", 3.0) and type(key[1]) is float


def test_unexpected_label_in_hand_written_json():
    doc = json.loads(Search(100, soft={("a", "b"): 1}).to_json())
    doc["soft"]["pairs"][0]["target"] = [1]
    s = Search.from_json(json.dumps(doc))
    with pytest.raises(InvalidInput, match=exact("unexpected domain label [1]")):
        s.soft


# ---- passes and _vary ----------------------------------------------------------------


def test_default_passes_widen():
    s = Search(ranges=(80, 40, 10))
    p = Search.passes(s)
    assert [x.radius for x in p] == [80.0, 160.0, 240.0]
    assert p[1].ranges == (160.0, 80.0, 20.0)
    assert all(x.rotation == (0.0, 0.0, 0.0) for x in p)


def test_passes_with_counts():
    p = Search.passes(Search(ranges=(80, 40, 10)), (1, 2), max_samples=(16, 24))
    assert [x.ranges for x in p] == [(80.0, 40.0, 10.0), (160.0, 80.0, 20.0)]
    assert [x.max_samples for x in p] == [16, 24]
    assert [x.min_samples for x in p] == [1, 1]
    q = Search.passes(Search(100, min_samples=2), [1.0], min_samples=[4])
    assert q[0].min_samples == 4


def test_default_sector_cap_follows_max_samples():
    p = Search.passes(Search(100, sectors=4), (1, 2), max_samples=(16, 32))
    assert [x.max_per_sector for x in p] == [4, 8]
    q = Search.passes(Search(100, sectors=4, max_per_sector=2), (1, 2), max_samples=(16, 32))
    assert [x.max_per_sector for x in q] == [2, 2]


def test_passes_keep_everything_else():
    base = Search(50, min_holes=2, high_grade=(3.0, 20), soft={("a", "b"): 7}, target_efficiency=0.3,
                  length_unit="m", octant=True, max_per_sector=2)
    for p in Search.passes(base, (1, 2.5)):
        assert p.min_holes == 2
        assert p.high_grade == HighGrade(3.0, 20)
        assert p.soft == {("a", "b"): 7.0}
        assert p.target_efficiency == 0.3
        assert p.length_unit == "m"
        assert p.max_per_sector == 2


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), dict(factors=[]), "passes need at least one factor"),
        (((1, 2),), dict(min_samples=(1,)), "min_samples: expected 2 values, got 1"),
        (((1, 2),), dict(max_samples=(1, 2, 3)), "max_samples: expected 2 values, got 3"),
        (((1, 0),), {}, "factors must be finite and > 0"),
        (((1, -1),), {}, "factors must be finite and > 0"),
        (((float("inf"),),), {}, "factors must be finite and > 0"),
        (((1, float("nan")),), {}, "factors must be finite and > 0"),
        (((1,),), dict(max_samples=(0,)), COUNTS),
    ],
)
def test_passes_refusals(args, kwargs, message):
    with pytest.raises(InvalidInput, match=exact(message)):
        Search.passes(Search(100), *args, **kwargs)


@pytest.mark.parametrize(
    "args",
    [("s",), (5,), (Search(1), "12"), (Search(1), 2.0), (Search(1), [1, "a"])],
)
def test_passes_conversion_errors(args):
    with pytest.raises(TypeError):
        Search.passes(*args)


def test_vary():
    s = Search(100, min_holes=2, sectors=4)
    v = s._vary(1.5, 24, None)
    assert v.radius == 150.0 and v.max_samples == 24 and v.min_holes is None
    assert v.max_per_sector == 6
    assert s._vary(1.0, 16, 3).min_holes == 3
    with pytest.raises(InvalidInput, match=exact(ENGINE + "min_holes must be at least 1 and at most max_samples")):
        s._vary(1.0, 4, 5)
    with pytest.raises(TypeError):
        s._vary(1.0, None, None)
    # The receiver is unchanged.
    assert (s.radius, s.max_samples, s.min_holes) == (100.0, 16, 2)


# ---- pass lists and their resolution (the estimators' routines) -----------------------

needs_hooks = pytest.mark.skipif(
    not hasattr(_testing, "search_passes"), reason="estimation testing hooks not registered"
)

SEARCH_FORM = "search must be a Search or a sequence of Search"


@needs_hooks
def test_pass_lists_are_copies_in_order():
    a, b = Search(10), Search(20)
    assert [p.radius for p in _testing.search_passes(a)] == [10.0]
    assert [p.radius for p in _testing.search_passes([a, b])] == [10.0, 20.0]
    got = _testing.search_passes((b, a))
    assert [p.radius for p in got] == [20.0, 10.0]
    assert got[0] is not b


@needs_hooks
@pytest.mark.parametrize("obj", ["s", 5, None, [Search(1), 5], {"a": Search(1)}])
def test_pass_list_refusals(obj):
    with pytest.raises(InvalidInput, match=exact(SEARCH_FORM)):
        _testing.search_passes(obj)


@needs_hooks
def test_empty_pass_list():
    with pytest.raises(InvalidInput, match=exact("search needs at least one Search")):
        _testing.search_passes([])


CALIBRATION = (
    "IDW does not take target_slope or target_efficiency; they calibrate the ordinary, simple, "
    "indicator, universal, external-drift and block kriging estimators"
)


@needs_hooks
def test_plain_passes():
    soft = Search(10, soft=5)
    assert len(_testing.plain_search_passes([Search(5), soft], "IDW")) == 2
    with pytest.raises(InvalidInput, match=exact(CALIBRATION)):
        _testing.plain_search_passes([soft, Search(5, target_slope=1.0)], "IDW")
    with pytest.raises(InvalidInput, match=exact(
            "IDW does not take domains; Search.soft works with SGS, TurningBands and the kriging, "
            "inverse-distance, nearest-neighbor and interpolation estimators")):
        _testing.plain_search(soft, "IDW")
    with pytest.raises(InvalidInput, match=exact(CALIBRATION)):
        _testing.plain_search(Search(10, soft=5, target_efficiency=0.5), "IDW")
    record = json.loads(_testing.plain_search(Search("10 m", octant=True), "IDW"))
    assert record["radius"] == 10.0 and record["octant"] is True and "soft" not in record


@needs_hooks
def test_resolve():
    plain = json.loads(_testing.resolve_search(Search(10, target_slope=0.8), None))
    assert "soft" not in plain and plain["calibration"] == {"slope": 0.8}
    everywhere = Search(10, soft=10)
    assert json.loads(_testing.resolve_search(everywhere, ["ore", "waste"]))["soft"] == {"all": 10.0}
    with pytest.raises(InvalidInput, match=exact("Search.soft needs domains at fit")):
        _testing.resolve_search(everywhere, None)
    pairs = Search(10, soft={("waste", "ore"): 5})
    got = json.loads(_testing.resolve_search(pairs, ["ore", "waste"]))["soft"]
    assert got == {"pairs": [{"target": 1, "sample": 0, "distance": 5.0}]}
    with pytest.raises(InvalidInput, match=exact('Search.soft names domain "oxide", which has no samples')):
        _testing.resolve_search(Search(10, soft={("ore", "oxide"): 5}), ["ore", "waste"])
    numeric = json.loads(_testing.resolve_search(Search(10, soft={(1.0, 2): 5}), [1, 2]))["soft"]
    assert numeric["pairs"][0]["target"] == 0 and numeric["pairs"][0]["sample"] == 1
    with pytest.raises(InvalidInput, match=exact('Search.soft names domain "1", which has no samples')):
        _testing.resolve_search(Search(10, soft={("1", 2): 5}), [1, 2])
    with pytest.raises(InvalidInput, match=exact("Search.soft names domain true, which has no samples")):
        _testing.resolve_search(Search(10, soft={(True, 2): 5}), [1, 2])
