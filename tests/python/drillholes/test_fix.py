"""fix_drillholes: tables cleaned by the flag tables of check_drillholes."""

import numpy as np
import pyarrow as pa
import pytest

import gralven as g
from gralven.errors import InvalidInput


def flags(columns, **metadata):
    """A flag table of boolean columns with schema metadata."""
    t = pa.table({k: pa.array([bool(x) for x in v], pa.bool_()) for k, v in columns.items()})
    return t.replace_schema_metadata(metadata or None)


def fixed(flag_tables, tables, **rules):
    out, log = g.fix_drillholes(flag_tables, tables, **rules)
    return {k: pa.table(v) for k, v in out.items()}, pa.table(log).to_pylist()


COLLAR = pa.table({"HOLE_ID": ["A", "A", None, "B"], "X": [1.0, 2.0, 3.0, 4.0]})


class TestRules:
    def test_empty_tables(self):
        out, log = g.fix_drillholes({}, {})
        assert out == {}
        t = pa.table(log)
        assert t.column_names == ["table", "check", "action", "rows"] and t.num_rows == 0
        assert t.schema.field("rows").type == pa.int64()

    def test_every_rule_keep_changes_nothing(self):
        f = flags({"missing": [0, 0, 1, 0], "duplicate": [0, 1, 0, 0], "sentinel": [1, 1, 1, 1]},
                  sentinels="1.0")
        keep = dict(missing="keep", duplicates="keep", inverted="keep", out_of_range="keep",
                    overlaps="keep", sentinels="keep", deviation="keep", no_collar="keep",
                    past_depth="keep", dip_sign="keep", id_mismatch="keep", text_values="keep")
        out, log = fixed({"collar": f}, {"collar": COLLAR}, **keep)
        assert out["collar"].equals(COLLAR) and log == []

    def test_drops_are_applied_once_and_logged_per_check(self):
        f = flags({"duplicate": [0, 1, 1, 0], "missing": [0, 0, 1, 0], "gap": [1, 1, 1, 1],
                   "no_survey": [1, 1, 1, 1]})
        out, log = fixed({"collar": f, "unused": 3}, {"collar": COLLAR})
        assert out["collar"].to_pydict() == {"HOLE_ID": ["A", "B"], "X": [1.0, 4.0]}
        # Rule order, not column order; informational checks write nothing.
        assert log == [{"table": "collar", "check": "missing", "action": "drop", "rows": 1},
                       {"table": "collar", "check": "duplicate", "action": "drop", "rows": 2}]

    @pytest.mark.parametrize("rule, check, value", [
        ("inverted", "inverted", "drop"), ("out_of_range", "out_of_range", "drop"),
        ("overlaps", "overlap", "keep_first"), ("sentinels", "sentinel", "drop"),
        ("deviation", "deviation", "drop"), ("no_collar", "no_collar", "drop"),
        ("past_depth", "past_depth", "drop"),
    ])
    def test_drop_rules(self, rule, check, value):
        f = flags({check: [1, 0, 0, 1]}, sentinels="")
        out, log = fixed({"t": f}, {"t": COLLAR}, **{rule: value})
        assert out["t"].column("X").to_pylist() == [2.0, 3.0]
        assert log == [{"table": "t", "check": check, "action": value, "rows": 2}]

    def test_past_depth_is_kept_by_default(self):
        out, log = fixed({"t": flags({"past_depth": [1, 1, 1, 1]})}, {"t": COLLAR})
        assert out["t"].num_rows == 4 and log == []

    def test_check_columns_of_other_types_are_cast(self):
        f = pa.table({"missing": pa.array([1, 0, None, 0], pa.int64())})
        out, _ = fixed({"t": f}, {"t": COLLAR})
        assert out["t"].column("X").to_pylist() == [2.0, 3.0, 4.0]

    def test_result_keeps_the_order_of_tables(self):
        f = flags({"missing": [0, 0, 0, 0]})
        out, _ = g.fix_drillholes({"b": f, "a": f}, {"a": COLLAR, "b": COLLAR})
        assert list(out) == ["a", "b"]


class TestValues:
    def test_text_conversion_modes(self):
        table = pa.table({"HOLE_ID": ["A"] * 5,
                          "AU": pa.array(["0.5", "<0.01", "NS", None, " 2 "]),
                          "CU": pa.array(["1", "x", "3", "4", "5"])})
        table = table.cast(pa.schema([pa.field("HOLE_ID", pa.utf8()),
                                      pa.field("AU", pa.utf8(), metadata={"unit": "g/t"}),
                                      pa.field("CU", pa.utf8())]))
        f = flags({"text_values": [0, 1, 1, 0, 0]}, text_values='["AU"]', sentinels="")
        expected = {"half": 0.005, "limit": 0.01, "null": None}
        for mode, second in expected.items():
            out, log = fixed({"t": f}, {"t": table}, text_values=mode)
            au = out["t"].schema.field("AU")
            assert au.type == pa.float64() and au.metadata == {b"unit": b"g/t"}
            assert out["t"].column("AU").to_pylist() == [0.5, second, None, None, 2.0]
            assert out["t"].column("CU").type == pa.utf8()
            assert log == [{"table": "t", "check": "text_values", "action": mode, "rows": 2}]

    def test_sentinel_nulling(self):
        table = pa.table({"F": [-99.00005, -98.9, 5.0, -999.0],
                          "I": pa.array([-99, 1, -999, 2], pa.int32()),
                          "S": ["-99", "1", "x", None], "T": ["-99", "1", "x", None]})
        f = flags({"sentinel": [1, 0, 1, 1]}, sentinels="-99.0,-999.0",
                  text_values='["S"]')
        out, log = fixed({"t": f}, {"t": table}, text_values="keep")
        t = out["t"]
        assert t.column("F").to_pylist() == [None, -98.9, 5.0, None]
        assert t.column("I").type == pa.int32()
        assert t.column("I").to_pylist() == [None, 1, None, 2]
        assert t.column("S").to_pylist() == [None, "1", "x", None]
        assert t.column("T").to_pylist() == ["-99", "1", "x", None]
        assert log == [{"table": "t", "check": "sentinel", "action": "null", "rows": 3}]

    def test_sentinel_nulling_of_a_non_nullable_field_declares_it_nullable(self):
        table = pa.table({"F": [-99.0, 1.0]}, schema=pa.schema([pa.field("F", pa.float64(), False)]))
        out, _ = fixed({"t": flags({"sentinel": [1, 0]}, sentinels="-99.0")}, {"t": table})
        assert out["t"].column("F").to_pylist() == [None, 1.0]
        assert out["t"].schema.field("F").nullable

    @pytest.mark.parametrize("key, column, values, expected", [
        ("dip", "DIP", [60.0, 60.0, None], [-60.0, 60.0, None]),
        ("inclination", "INC", [30.0, 30.0, None], [150.0, 30.0, None]),
    ])
    def test_dip_negation(self, key, column, values, expected):
        table = pa.table({column: pa.array(values, pa.float32())})
        f = flags({"dip_sign": [1, 0, 1]}, **{key: column})
        out, log = fixed({"survey": f}, {"survey": table}, dip_sign="negate")
        assert out["survey"].column(column).type == pa.float32()
        assert out["survey"].column(column).to_pylist() == expected
        assert log == [{"table": "survey", "check": "dip_sign", "action": "negate", "rows": 2}]

    def test_id_renaming(self):
        table = pa.table({"BHID": ["dh1 ", "dh1 ", "DH2", None]})
        f = flags({"id_mismatch": [1, 0, 0, 0]}, hole="BHID", id_mismatch='{"dh1 ":"DH1"}')
        out, log = fixed({"assay": f}, {"assay": table})
        assert out["assay"].column("BHID").to_pylist() == ["DH1", "dh1 ", "DH2", None]
        assert log == [{"table": "assay", "check": "id_mismatch", "action": "rename", "rows": 1}]

    def test_integer_ids_keep_their_type(self):
        table = pa.table({"HOLE_ID": pa.array([7, 8], pa.int64())})
        f = flags({"id_mismatch": [1, 0]}, hole="HOLE_ID", id_mismatch='{"7":"70"}')
        out, _ = fixed({"t": f}, {"t": table})
        assert out["t"].column("HOLE_ID").type == pa.int64()
        assert out["t"].column("HOLE_ID").to_pylist() == [70, 8]

    def test_value_changes_reach_rows_that_are_then_dropped(self):
        table = pa.table({"DIP": [60.0, 70.0]})
        f = flags({"missing": [1, 0], "dip_sign": [1, 1]}, dip="DIP")
        out, _ = fixed({"s": f}, {"s": table}, dip_sign="negate")
        assert out["s"].column("DIP").to_pylist() == [-70.0]


class TestRoundTrip:
    def test_check_then_fix(self):
        collar = {"HOLE_ID": ["A", "B", "B"], "X": [0.0, 1.0, 1.0], "Y": [0.0, 0.0, 0.0],
                  "Z": [100.0, 100.0, 100.0]}
        survey = {"HOLE_ID": ["A", "b ", "A"], "DEPTH": [0.0, 0.0, 10.0],
                  "AZIMUTH": [0.0, 0.0, 0.0], "DIP": [60.0, -60.0, -999.0]}
        assay = {"HOLE_ID": ["A", "A", "C"], "FROM": [0.0, 1.0, 0.0], "TO": [1.0, 2.0, 1.0],
                 "AU": ["1.5", "<0.1", "2"]}
        f, _, _ = g.check_drillholes(collar, survey, {"assay": assay})
        out, log = fixed(f, {"collar": collar, "survey": survey, "assay": assay},
                         text_values="half")
        assert out["collar"].column("HOLE_ID").to_pylist() == ["A", "B"]
        assert out["survey"].column("HOLE_ID").to_pylist() == ["A", "B", "A"]
        assert out["survey"].column("DIP").to_pylist() == [60.0, -60.0, None]
        assert out["assay"].to_pydict() == {"HOLE_ID": ["A", "A"], "FROM": [0.0, 1.0],
                                            "TO": [1.0, 2.0], "AU": [1.5, 0.05]}
        assert {"table": "assay", "check": "no_collar", "action": "drop", "rows": 1} in log


class TestErrors:
    def test_rule_value(self):
        with pytest.raises(InvalidInput,
                           match='^sentinels must be one of null, drop, keep, got "Null"$'):
            g.fix_drillholes({}, {"t": 5}, sentinels="Null")
        with pytest.raises(InvalidInput,
                           match='^overlaps must be one of keep_first, keep, got "first"$'):
            g.fix_drillholes({}, {}, overlaps="first", dip_sign="x")

    @pytest.mark.parametrize("args, kw", [
        (([], {}), {}), (({}, [("t", COLLAR)]), {}), (({}, {1: COLLAR}), {}),
        (({}, {}), {"missing": None}),
    ])
    def test_types(self, args, kw):
        with pytest.raises(TypeError):
            g.fix_drillholes(*args, **kw)

    @pytest.mark.parametrize("flag, rules, message", [
        (None, {}, '^no flags for table "t"$'),
        (flags({"missing": [0, 0]}), {}, '^flags of "t" have 2 rows, the table 4$'),
        (flags({"sentinel": [0] * 4}), {}, '^flags of "t" do not list their sentinels$'),
        (flags({"sentinel": [0] * 4}, sentinels="-99, 1"), {}, "^invalid float literal$"),
        (flags({"text_values": [0] * 4}), {}, '^flags of "t" do not list their text_values$'),
        (flags({"text_values": [0] * 4}, text_values='["AU"]'), {}, "^column AU not found$"),
        (flags({"text_values": [0] * 4}, text_values="[1"), {}, None),
        (flags({"dip_sign": [0] * 4}), {"dip_sign": "negate"},
         '^flags of "t" do not list their inclination$'),
        (flags({"dip_sign": [0] * 4}, dip="DIP"), {"dip_sign": "negate"}, "^column DIP not found$"),
        (flags({"id_mismatch": [0] * 4}, hole="HOLE_ID"), {},
         '^flags of "t" do not list their id_mismatch$'),
        (flags({"id_mismatch": [0] * 4}, hole="HOLE_ID", id_mismatch="[]"), {}, None),
    ])
    def test_table_errors(self, flag, rules, message):
        f = {} if flag is None else {"t": flag}
        with pytest.raises(InvalidInput, match=message):
            g.fix_drillholes(f, {"t": COLLAR}, **rules)
