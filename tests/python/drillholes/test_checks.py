"""check_drillholes: flag tables, their metadata, the summary and the details."""

import json

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven.errors import InvalidInput


def arr(values, kind=float):
    return np.array(values, dtype=kind)


def collar(ids=("DH1", "DH2", "DH3", "DH4"), **extra):
    n = len(ids)
    out = {"HOLE_ID": arr(ids, object), "X": arr(range(n)), "Y": arr([0] * n), "Z": arr([0] * n)}
    out.update(extra)
    return out


def survey(ids, depths, azimuths, dips, **extra):
    out = {"HOLE_ID": arr(ids, object), "DEPTH": arr(depths), "AZIMUTH": arr(azimuths),
           "DIP": arr(dips)}
    out.update(extra)
    return out


def intervals(ids, froms, tos, **extra):
    out = {"HOLE_ID": arr(ids, object), "FROM": arr(froms), "TO": arr(tos)}
    out.update(extra)
    return out


def cols(t):
    return pa.table(t).to_pydict()


def meta(t):
    return {k.decode(): v.decode() for k, v in pa.table(t).schema.metadata.items()}


def test_collar_only():
    c = collar(["A", "A", None, "B"], X=arr([0, 1, 2, np.nan]), Z=arr([0, -999.0000001, 0, 0]))
    flags, summary, details = g.check_drillholes(c)
    assert list(flags) == ["collar"]
    f = cols(flags["collar"])
    assert f == {"duplicate": [False, True, False, False], "missing": [False, False, True, True],
                 "out_of_range": [False] * 4, "sentinel": [False, True, False, False],
                 "text_values": [False] * 4}
    assert meta(flags["collar"]) == {"hole": "HOLE_ID", "text_values": "[]",
                                     "sentinels": "-99.0,-999.0,-9999.0,1e21"}
    assert cols(summary)["rows"] == [1, 2, 0, 1, 0] and cols(summary)["holes"] == [1, 1, 0, 1, 0]
    d = pa.table(details)
    assert d.num_rows == 0 and d.column_names == ["table", "row", "hole", "check", "column",
                                                 "value", "suggestion"]
    assert not any(f.nullable for f in d.schema)


def test_max_depth_lengths_and_past_depth():
    c = collar(["A", "A"], LEN=arr([100, 120]))
    s = survey(["A", "A"], [0, 105], [0, 0], [60, 60])
    iv = intervals(["A", "A"], [0, 90], [90, 100.5])
    flags, _, _ = g.check_drillholes(c, s, iv, max_depth="LEN")
    assert list(cols(flags["survey"]))[:6] == ["duplicate", "missing", "out_of_range",
                                                "deviation", "dip_sign", "past_depth"]
    assert cols(flags["survey"])["past_depth"] == [False, True]
    assert cols(flags["intervals"])["past_depth"] == [False, True]
    assert cols(flags["collar"])["duplicate"] == [False, True]
    assert "past_depth" not in cols(g.check_drillholes(c, s, iv)[0]["survey"])


def test_survey_checks_and_dip_sign_details():
    s = survey(["A", "A", "A", "B", "C", "D", "U", "U"],
               [0, 50, 100, 0, 0, 0, 0, 10], [0, 0, 0, 0, 0, 0, 0, 400], [60, 20, 60, 70, 70, 70, -60, -50])
    flags, _, details = g.check_drillholes(collar(["A", "B", "C", "D", "U"]), s)
    f = cols(flags["survey"])
    assert f["deviation"] == [False, True, True, False, False, False, False, False]
    assert f["out_of_range"][7] is True
    assert f["dip_sign"] == [False] * 6 + [True, False]
    assert meta(flags["survey"])["dip"] == "DIP"
    d = cols(details)
    assert d == {"table": ["survey"], "row": [6], "hole": ["U"], "check": ["dip_sign"],
                 "column": ["DIP"], "value": ["-60.0"], "suggestion": ["60.0"]}


def test_inclination_is_checked_as_dip():
    # One hole up, one down: the tie flags the upward hole.
    s = {"HOLE_ID": arr(["A", "A", "B"], object), "DEPTH": arr([0, 10, 0]),
         "AZIMUTH": arr([0, 0, 0]), "INC": arr([150, -99, 30]), "DIP": arr(["x", "y", "z"], object)}
    flags, _, details = g.check_drillholes(collar(["A", "B"]), s, inclination="INC")
    m = meta(flags["survey"])
    assert m["inclination"] == "INC" and "dip" not in m and m["text_values"] == "[]"
    assert cols(flags["survey"])["sentinel"] == [False, True, False]
    assert cols(details)["value"] == ["150.0"] and cols(details)["suggestion"] == ["30.0"]
    with pytest.raises(InvalidInput, match="^give the dip or inclination column$"):
        g.check_drillholes(collar(), s, dip=None)
    g.check_drillholes(collar(), dip=None)


def test_interval_checks():
    iv = intervals(["A", "A", "A", "A", "B", None], [0, 9.5, 25, 30, -1, 0], [10, 20, 30, 28, 2, 1])
    f = cols(g.check_drillholes(collar(["A", "B"]), None, iv)[0]["intervals"])
    assert f["overlap"] == [False, True, False, False, False, False]
    assert f["gap"] == [False, False, True, False, False, False]
    assert f["inverted"] == [False, False, False, True, False, False]
    assert f["out_of_range"] == [False, False, False, False, True, False]
    assert f["missing"] == [False] * 5 + [True]


def test_id_matching_and_no_tables():
    c = collar(["DH1", "dh1", "DH2", "DH3"])
    s = survey(["Dh1", " dh2 ", " dh2 "], [0, 0, 5], [0, 0, 0], [60, 60, 60])
    assay = intervals(["DH3"], [0], [1], AU=arr(["1.2"], object))
    geo = intervals(["XX"], [0], [1])
    flags, summary, details = g.check_drillholes(c, s, {"assay": assay, "geology": geo})
    assert list(flags) == ["collar", "survey", "assay", "geology"]
    assert list(cols(flags["collar"]))[-3:] == ["no_survey", "no_assay", "no_geology"]
    sf = cols(flags["survey"])
    assert sf["id_mismatch"] == [False, True, True] and sf["no_collar"] == [True, False, False]
    assert json.loads(meta(flags["survey"])["id_mismatch"]) == {" dh2 ": "DH2"}
    assert cols(flags["collar"])["no_survey"] == [True, True, False, True]
    assert cols(flags["geology"])["no_collar"] == [True]
    d = cols(details)
    assert d["check"] == ["id_mismatch", "id_mismatch"] and d["suggestion"] == ["DH2", "DH2"]
    s_tab = cols(summary)
    assert s_tab["table"][0] == "collar" and len(s_tab["table"]) == 7 + 10 + 9 + 9


NAN = float("nan")


# Collar ids, the ids of the survey and interval tables (hole 0, hole 1), and
# whether each pair is one hole: None where neither row has an id.
@pytest.mark.parametrize("collar_ids, table_ids, same", [
    ([1000.0, 1001.0], [1000, 1001], [True, True]),  # collar from a CSV file, assays from pandas
    ([1000, 1001], [1000.0, 1001.0], [True, True]),
    (["1000", "1001"], [1000, 1001], [True, True]),
    ([1000.0, 1001.0], ["1000", "1001"], [True, True]),
    ([1000.0, 1001.0], ["1000.0", "1001"], [False, True]),  # the text 1000.0 is not the number
    ([1000.5, 1001.0], [1000, 1001], [False, True]),
    ([1000.0, NAN], [1000.0, NAN], [True, None]),  # NaN is no id
    (["1000", None], [1000, None], [True, None]),
])
def test_ids_match_as_labels_as_in_drillholes(collar_ids, table_ids, same):
    c = pa.table({"HOLE_ID": pa.array(collar_ids), "X": [0.0, 100.0], "Y": [0.0, 0.0],
                  "Z": [500.0, 500.0]})
    ids = pa.array(table_ids)
    s = pa.table({"HOLE_ID": ids.take([0, 0, 1, 1]), "DEPTH": [0.0, 40.0, 0.0, 40.0],
                  "AZIMUTH": [90.0] * 4, "DIP": [60.0] * 4})
    iv = pa.table({"HOLE_ID": ids, "FROM": [0.0, 0.0], "TO": [10.0, 10.0], "AU": [1.0, 2.0]})
    missing = [m is None for m in same]
    apart = [m is False for m in same]

    flags = {k: cols(v) for k, v in g.check_drillholes(c, s, iv)[0].items()}
    assert flags["collar"]["missing"] == missing
    assert flags["collar"]["duplicate"] == [False, False]
    assert flags["collar"]["no_survey"] == apart and flags["collar"]["no_intervals"] == apart
    assert flags["survey"]["missing"] == [m for m in missing for _ in range(2)]
    assert flags["survey"]["no_collar"] == [a for a in apart for _ in range(2)]
    assert flags["survey"]["id_mismatch"] == [False] * 4
    assert flags["intervals"]["missing"] == missing and flags["intervals"]["no_collar"] == apart

    # Drillholes samples exactly the interval rows the check does not flag.
    d = g.Drillholes(c, s, iv)
    sampled = pa.table(d.samples().attributes).column("AU").to_pylist()
    assert sampled == [au for au, m in zip([1.0, 2.0], same) if m]

    # Merged with the same intervals under the collar's ids, one hole gives one
    # piece carrying both values, written with the left table's id.
    right = pa.table({"HOLE_ID": c.column("HOLE_ID"), "FROM": [0.0, 0.0], "TO": [10.0, 10.0],
                      "CU": [3.0, 4.0]})
    merged = pa.table(g.merge_intervals(iv, right)).to_pydict()
    assert len(merged["HOLE_ID"]) == sum(1 if m else 2 if m is False else 0 for m in same)
    for k, m in enumerate(same):
        if m:
            row = merged["AU"].index([1.0, 2.0][k])
            assert merged["CU"][row] == [3.0, 4.0][k]
            assert merged["HOLE_ID"][row] == str(table_ids[k])


def test_suggested_ids_are_collar_labels_that_drillholes_matches():
    c = pa.table({"HOLE_ID": pa.array([1000.0]), "X": [0.0], "Y": [0.0], "Z": [0.0]})
    s = pa.table({"HOLE_ID": [" 1000 ", " 1000 "], "DEPTH": [0.0, 10.0], "AZIMUTH": [0.0, 0.0],
                  "DIP": [45.0, 45.0]})
    flags, _, details = g.check_drillholes(c, s)
    assert cols(details)["suggestion"] == ["1000", "1000"]
    assert cols(flags["collar"])["no_survey"] == [False]
    fixed = g.fix_drillholes(flags, {"collar": c, "survey": s})[0]
    d = g.Drillholes(fixed["collar"], fixed["survey"])
    np.testing.assert_allclose(d.at(["1000.0"], [10.0]), [[0, 10 / 2**0.5, -10 / 2**0.5]], atol=1e-9)


@pytest.mark.parametrize("cells, grades, flagged", [
    (["1.2", "3", "NS", "", "4"], None, [2]),
    (["1", "2", "a", "b", "-"], None, []),
    (["1", "2", "a", "b", "-"], ["AU"], [2, 3, 4]),
    (["1.2", "3", "NS", "", "4"], [], []),
    ([" NS", "1", "2", " 12.5 ", None], None, [0]),
])
def test_text_values(cells, grades, flagged):
    iv = intervals(["A"] * 5, range(5), range(1, 6), AU=arr(cells, object))
    flags, _, details = g.check_drillholes(collar(["A"]), None, {"assay": iv}, grades=grades)
    tv = cols(flags["assay"])["text_values"]
    assert [i for i, v in enumerate(tv) if v] == flagged
    d = cols(details)
    assert d["row"] == flagged and all(c == "AU" for c in d["column"])
    assert d["value"] == [cells[i] for i in flagged]
    checked = json.loads(meta(flags["assay"])["text_values"])
    assert checked == (["AU"] if flagged or grades else [])


def test_text_sentinel_and_nodata_metadata():
    iv = intervals(["A", "A", "A"], [0, 1, 2], [1, 2, 3], AU=arr(["-99", "1", "2"], object))
    flags, _, _ = g.check_drillholes(collar(["A"]), None, iv, nodata=[0.5, -1])
    assert meta(flags["intervals"])["sentinels"] == "0.5,-1.0"
    f = cols(g.check_drillholes(collar(["A"]), None, iv)[0]["intervals"])
    assert f["sentinel"] == [True, False, False] and f["text_values"] == [False] * 3
    assert meta(g.check_drillholes(collar(["A"]), nodata=[])[0]["collar"])["sentinels"] == ""


def test_errors():
    with pytest.raises(InvalidInput, match="^column AU not found in any table$"):
        g.check_drillholes(collar(), grades=["AU"])
    with pytest.raises(InvalidInput, match="^column BHID not found$"):
        g.check_drillholes(collar(), hole="BHID")
    with pytest.raises(InvalidInput, match="^column FROM not found$"):
        g.check_drillholes(collar(), None, {"HOLE_ID": arr(["A"], object), "TO": arr([1.0])})
    with pytest.raises(TypeError):
        g.check_drillholes(collar(), max_deviation="20")


def test_empty_tables():
    flags, _, _ = g.check_drillholes(collar(["A", None]), survey([], [], [], []))
    assert pa.table(flags["survey"]).num_rows == 0
    assert cols(flags["collar"])["no_survey"] == [True, False]
