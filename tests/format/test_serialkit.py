"""JSON records and API envelopes of tarnwick.format.serialkit."""
import datetime as dt
import json
import warnings

import numpy as np
import pandas as pd
import pytest

from tarnwick.format import serialkit
from tarnwick.format.serialkit import clean_json_data, format_json_for_api, to_json, to_json_string

NaN = float("nan")


# ---- the table shapes the page parsers hand out ------------------------------

def quote_table():
    return pd.DataFrame(
        {
            "Sector": ["Commercial Banks", "Oil & Gas Exploration Companies", "Cement"],
            "Listed In": [["KSE100", "KSE30", "KMI30"], ["KSE100"], []],
            "LDCP": [250.1, 98.5, 701.0],
            "Current": [251.25, NaN, 699.99],
            "Change %": [0.46, NaN, -0.14],
            "Volume": [1234567.0, NaN, 0.0],
            "Tags": ["", "XD", "XD,NC"],
        },
        index=pd.Index(["HBL", "OGDC", "LUCK"], name="Symbol"),
    )


def time_series():
    return pd.DataFrame(
        {"Close": [101.5, 102.0], "Volume": [1200, 900], "Open": [100.0, 101.5]},
        index=pd.DatetimeIndex(["2024-01-15 09:30:00.750", "2024-01-16"], name="Timestamp"),
    )


def long_table():
    index = pd.MultiIndex.from_arrays(
        [["HBL", "HBL", "OGDC"], pd.to_datetime(["2024-01-15", "2024-01-16", "2024-01-15"])],
        names=["Symbol", "Date"],
    )
    return pd.DataFrame({"Close": [250.0, 251.5, 98.0]}, index=index)


def sector_summary():
    return pd.DataFrame(
        {
            "Sector Name": ["Automobile Assembler", "Cement"],
            "Advance": [5, 0],
            "Decline": [2, 11],
            "Unchange": [1, 0],
            "Turnover": [1250000.0, 0.0],
            "Market Cap (B)": [412.5, 0.0],
        },
        index=pd.Index(["0801", "0804"], name="Sector Code"),
    )


PARSER_SHAPES = {
    "quote table": (quote_table, [
        {"Symbol": "HBL", "Sector": "Commercial Banks", "Listed In": ["KSE100", "KSE30", "KMI30"],
         "LDCP": 250.1, "Current": 251.25, "Change %": 0.46, "Volume": 1234567.0, "Tags": ""},
        {"Symbol": "OGDC", "Sector": "Oil & Gas Exploration Companies", "Listed In": ["KSE100"],
         "LDCP": 98.5, "Current": None, "Change %": None, "Volume": None, "Tags": "XD"},
        {"Symbol": "LUCK", "Sector": "Cement", "Listed In": [],
         "LDCP": 701.0, "Current": 699.99, "Change %": -0.14, "Volume": 0.0, "Tags": "XD,NC"},
    ]),
    "time series": (time_series, [
        {"Timestamp": "2024-01-15 09:30:00", "Close": 101.5, "Volume": 1200, "Open": 100.0},
        {"Timestamp": "2024-01-16 00:00:00", "Close": 102.0, "Volume": 900, "Open": 101.5},
    ]),
    "long table": (long_table, [
        {"Symbol": "HBL", "Date": "2024-01-15 00:00:00", "Close": 250.0},
        {"Symbol": "HBL", "Date": "2024-01-16 00:00:00", "Close": 251.5},
        {"Symbol": "OGDC", "Date": "2024-01-15 00:00:00", "Close": 98.0},
    ]),
    "sector summary": (sector_summary, [
        {"Sector Code": "0801", "Sector Name": "Automobile Assembler", "Advance": 5, "Decline": 2,
         "Unchange": 1, "Turnover": 1250000.0, "Market Cap (B)": 412.5},
        {"Sector Code": "0804", "Sector Name": "Cement", "Advance": 0, "Decline": 11,
         "Unchange": 0, "Turnover": 0.0, "Market Cap (B)": 0.0},
    ]),
}


@pytest.mark.parametrize("shape", PARSER_SHAPES)
def test_records_keep_named_index_levels_first(shape):
    build, expected = PARSER_SHAPES[shape]
    table = build()
    before = table.copy()
    records = to_json(table)
    assert records == expected
    assert [list(r) for r in records] == [list(e) for e in expected]  # field order too
    pd.testing.assert_frame_equal(table, before)  # the caller's table is untouched


@pytest.mark.parametrize("index", [
    pd.RangeIndex(2),
    pd.Index(["a", "b"]),
    pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]),
])
def test_records_drop_an_unnamed_index(index):
    table = pd.DataFrame({"x": [1, 2]}, index=index)
    assert to_json(table) == [{"x": 1}, {"x": 2}]


def test_records_keep_only_the_named_levels_of_a_partly_named_index():
    index = pd.MultiIndex.from_tuples([("HBL", 0), ("OGDC", 1)], names=["Symbol", None])
    table = pd.DataFrame({"x": [1, 2]}, index=index)
    assert to_json(table) == [{"Symbol": "HBL", "x": 1}, {"Symbol": "OGDC", "x": 2}]


def test_an_index_named_like_a_column_leaves_the_column_alone(logged):
    table = pd.DataFrame({"SYMBOL": ["A", "B"], "x": [1, 2]}, index=pd.Index(["p", "q"], name="SYMBOL"))
    assert to_json(table) == [{"SYMBOL": "A", "x": 1}, {"SYMBOL": "B", "x": 2}]
    assert logged == []


def test_datetime_columns_become_second_texts():
    table = pd.DataFrame({
        "naive": pd.to_datetime(["2024-01-15 10:20:30.999", None]),
        "aware": pd.to_datetime(["2024-01-15 10:20:30", "2024-06-01 00:00:00"]).tz_localize("Asia/Karachi"),
        "mixed": pd.Series([dt.datetime(2024, 1, 15, 10, 20), "n/a"], dtype=object),  # left to the writer
    })
    assert to_json(table) == [
        {"naive": "2024-01-15 10:20:30", "aware": "2024-01-15 10:20:30", "mixed": "2024-01-15T10:20:00.000"},
        {"naive": None, "aware": "2024-06-01 00:00:00", "mixed": "n/a"},
    ]


@pytest.mark.parametrize("orient, filled", [
    ("values", [[101.5, 1200, 100.0], [102.0, 900, 101.5]]),
    ("index", {"2024-01-15 09:30:00": {"Close": 101.5, "Volume": 1200, "Open": 100.0},
               "2024-01-16 00:00:00": {"Close": 102.0, "Volume": 900, "Open": 101.5}}),
    ("columns", {"Close": {"2024-01-15 09:30:00": 101.5, "2024-01-16 00:00:00": 102.0},
                 "Volume": {"2024-01-15 09:30:00": 1200, "2024-01-16 00:00:00": 900},
                 "Open": {"2024-01-15 09:30:00": 100.0, "2024-01-16 00:00:00": 101.5}}),
])
def test_other_orients_have_the_writers_shape(orient, filled):
    assert to_json(time_series(), orient) == filled
    assert to_json(time_series().iloc[:0], orient=orient) == {}


@pytest.mark.parametrize("table", [
    pd.DataFrame({"a": []}),
    pd.DataFrame(index=pd.Index(["HBL"], name="Symbol")),  # rows but no columns
])
@pytest.mark.parametrize("orient, expected", [
    ("records", []), ("Records", {}), ("index", {}), ("values", {}), ("table", {}), ("bogus", {}),
])
def test_empty_tables(logged, table, orient, expected):
    result = to_json(table, orient)
    assert result == expected and type(result) is type(expected)
    assert logged == []


class CopyFails(pd.DataFrame):
    def copy(self, deep=True):
        raise ValueError("no copy of 'x\ud800'")


@pytest.mark.parametrize("table, orient, expected", [
    (quote_table(), "bogus", {}),
    (CopyFails({"a": [1]}), "records", []),  # a message strict UTF-8 cannot hold is logged all the same
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), "records", []),  # the writer refuses repeated labels
])
def test_failed_conversion_is_logged(logged, table, orient, expected):
    assert to_json(table, orient) == expected
    assert len(logged) == 1 and logged[0].startswith("Error converting DataFrame to JSON: ")


def test_non_table_argument_raises_unlogged(logged):
    with pytest.raises(AttributeError):
        to_json(None)
    with pytest.raises(AttributeError):
        to_json([{"a": 1}])
    assert logged == []


@pytest.mark.parametrize("call", [
    lambda: to_json(quote_table(), None),
    lambda: to_json_string(quote_table(), orient=None),
])
def test_orient_must_be_text(call):
    with pytest.raises(TypeError, match=r"^Argument 'orient' has incorrect type \(expected str, got NoneType\)$"):
        call()


# ---- to_json_string -----------------------------------------------------------

def test_json_string_is_indented_and_unescaped():
    table = pd.DataFrame({"Name": ["Qu\u00e9bec \u0645\u0644\u062a"], "Price": [1.5]})
    text = to_json_string(table)
    assert text == '[\n  {\n    "Name": "Qu\u00e9bec \u0645\u0644\u062a",\n    "Price": 1.5\n  }\n]'
    assert json.loads(text) == to_json(table)


@pytest.mark.parametrize("indent, expected", [
    (2.7, '[\n  {\n    "a": 1\n  }\n]'),
    (True, '[\n {\n  "a": 1\n }\n]'),
    (np.int64(1), '[\n {\n  "a": 1\n }\n]'),
    (0, '[\n{\n"a": 1\n}\n]'),
])
def test_json_string_indent_takes_any_number(indent, expected):
    assert to_json_string(pd.DataFrame({"a": [1]}), indent=indent) == expected


@pytest.mark.parametrize("indent, got", [(None, "NoneType"), ("2", "str"), ([2], "list")])
def test_json_string_indent_refuses_non_numbers(indent, got):
    with pytest.raises(TypeError) as err:
        to_json_string(pd.DataFrame({"a": [1]}), "records", indent)
    assert str(err.value) == f"Argument 'indent' has incorrect type (expected int, got {got})"


def test_json_string_failures(logged):
    assert to_json_string(pd.DataFrame({"a": []})) == "[]"
    assert logged == []
    assert to_json_string(None) == "{}"
    assert to_json_string(quote_table(), "bogus") == "{}"
    assert [m.split(":")[0] for m in logged] == [
        "Error converting DataFrame to JSON string",
        "Error converting DataFrame to JSON",
    ]


# ---- format_json_for_api ------------------------------------------------------

def test_api_envelope_success():
    table = quote_table()
    table.attrs["source"] = "market watch"
    envelope = format_json_for_api(table)
    assert list(envelope) == ["status", "data", "count", "timestamp", "metadata"]
    assert envelope["status"] == "success"
    assert envelope["data"] == to_json(table)
    assert envelope["count"] == 3
    stamp = dt.datetime.fromisoformat(envelope["timestamp"])
    assert "T" in envelope["timestamp"] and stamp.tzinfo is None
    assert abs((dt.datetime.now() - stamp).total_seconds()) < 60
    assert envelope["metadata"] is table.attrs


@pytest.mark.parametrize("table, logs", [
    (pd.DataFrame({"a": []}), []),
    (pd.DataFrame([[1, 2]], columns=["a", "a"]), ["Error converting DataFrame to JSON"]),
])
def test_api_envelope_of_empty_or_unconvertible_table(logged, table, logs):
    envelope = format_json_for_api(table)
    assert list(envelope) == ["status", "data", "count", "timestamp", "metadata"]
    assert (envelope["status"], envelope["data"], envelope["count"], envelope["metadata"]) == ("success", [], 0, {})
    assert [m.split(":")[0] for m in logged] == logs


def test_api_envelope_error_form(logged):
    envelope = format_json_for_api(None)
    assert list(envelope) == ["status", "message", "data", "count", "timestamp"]
    assert envelope["status"] == "error"
    assert envelope["message"] == "'NoneType' object has no attribute 'empty'"
    assert (envelope["data"], envelope["count"]) == ([], 0)
    assert logged == ["Error formatting DataFrame for API: 'NoneType' object has no attribute 'empty'"]


def test_api_envelope_reads_the_clock_through_the_module(monkeypatch):
    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 1, 15, 10, 0, 0)

    monkeypatch.setattr(serialkit, "datetime", Clock)
    assert format_json_for_api(time_series())["timestamp"] == "2024-01-15T10:00:00"


# ---- clean_json_data ----------------------------------------------------------

def test_clean_json_data_nested():
    class Ordered(dict):
        pass

    data = Ordered(b=NaN, a=[None, dt.date(2024, 1, 15), {"t": dt.datetime(2024, 1, 15, 9, 30)}],
                   c=(NaN, 1), d=pd.NaT, e=pd.NA, f=np.float64(1.5), g="x")
    cleaned = clean_json_data(data)
    assert type(cleaned) is dict and list(cleaned) == list("bacdefg")
    assert cleaned["b"] is None and cleaned["d"] is None and cleaned["e"] is None
    assert cleaned["a"] == [None, "2024-01-15", {"t": "2024-01-15T09:30:00"}]
    assert cleaned["c"] is data["c"]         # tuples are not visited
    assert cleaned["f"] is data["f"] and cleaned["g"] == "x"


def test_clean_json_data_errors():
    with pytest.raises(ValueError):
        clean_json_data(np.array([1.0, 2.0]))
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        clean_json_data(looped)


def test_no_warnings_from_column_writes():
    # a column write from compiled code must not look like chained assignment
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        to_json(pd.DataFrame({"When": pd.to_datetime(["2024-01-15 10:00:00"])}))
