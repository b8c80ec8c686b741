"""Table normalisation and display formatting of tarnwick.format.tables."""
import warnings

import numpy as np
import pandas as pd
import pytest

from tarnwick.core import utils
from tarnwick.format import tables
from tarnwick.format.tables import (
    beautify_dataframe,
    format_currency,
    format_dataframe_display,
    format_percentage,
    format_volume,
)
from tests.util import is_text_column

NaN, INF = float("nan"), float("inf")

try:
    import pyarrow  # noqa: F401
    HAVE_ARROW = True
except ImportError:
    HAVE_ARROW = False
needs_arrow = pytest.mark.skipif(not HAVE_ARROW, reason="pyarrow is not installed")


# ---- the table shapes the page parsers hand out ------------------------------

def quote_table():
    return pd.DataFrame(
        {
            "Sector": ["Commercial Banks", "Oil & Gas Exploration Companies", "Cement"],
            "Listed In": [["KSE100", "KSE30", "KMI30"], ["KSE100"], []],
            "LDCP": [250.1, 98.5, 701.0],
            "Open": [250.0, 98.0, 700.0],
            "High": [252.0, 99.9, 705.5],
            "Low": [249.5, 97.1, 698.0],
            "Current": [251.25, NaN, 699.99],
            "Change": [1.15, NaN, -1.01],
            "Change %": [0.46, NaN, -0.14],
            "Volume": [1234567.0, NaN, 0.0],
            "Tags": ["", "XD", "XD,NC"],
        },
        index=pd.Index(["HBL", "OGDC", "LUCK"], name="Symbol"),
    )


def time_series():
    return pd.DataFrame(
        {"Close": [101.5, 102.0], "Volume": [1200, 900], "Open": [100.0, 101.5]},
        index=pd.DatetimeIndex(["2024-01-15 09:30", "2024-01-16"], name="Timestamp"),
    )


def long_table():
    index = pd.MultiIndex.from_arrays(
        [["HBL", "HBL", "OGDC"], pd.to_datetime(["2024-01-15", "2024-01-16", "2024-01-15"])],
        names=["Symbol", "Date"],
    )
    return pd.DataFrame({"close": [250.0, 251.5, 98.0], "percent_change": [0.123, 0.6, -1.005]}, index=index)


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


SHAPES = {"quote table": quote_table, "time series": time_series, "long table": long_table,
          "sector summary": sector_summary}


def test_beautify_quote_table():
    table = quote_table()
    before = table.copy()
    out = beautify_dataframe(table)
    assert list(out.columns) == ["SECTOR", "LISTED IN", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE",
                                 "CHANGE %", "VOLUME", "TAGS"]
    assert out.index.name == "Symbol" and list(out.index) == ["HBL", "OGDC", "LUCK"]
    assert str(out["VOLUME"].dtype) == "Int64"
    assert out["VOLUME"].tolist() == [1234567, pd.NA, 0]
    assert out["LISTED IN"].tolist() == [["KSE100", "KSE30", "KMI30"], ["KSE100"], []]
    assert out["CHANGE %"].tolist()[2] == -0.14
    pd.testing.assert_frame_equal(table, before)

    named = beautify_dataframe(table, "HBL")
    assert named.index.name == "SYMBOL" and list(named.index) == ["HBL", "OGDC", "LUCK"]


def test_beautify_time_series():
    out = beautify_dataframe(time_series(), symbol="HBL")
    assert list(out.columns) == ["CLOSE", "VOLUME", "OPEN"]
    assert out.index.name == "SYMBOL" and isinstance(out.index, pd.DatetimeIndex)
    assert out["VOLUME"].dtype == "Int64" and out["CLOSE"].tolist() == [101.5, 102.0]


def test_beautify_long_table():
    out = beautify_dataframe(long_table())
    assert list(out.columns) == ["CLOSE", "%CHANGE"]
    assert list(out.index.names) == ["Symbol", "Date"]
    assert out["%CHANGE"].tolist() == [0.12, 0.6, -1.0]


def test_beautify_sector_summary():
    table = sector_summary()
    out = beautify_dataframe(table)
    assert list(out.columns) == ["SECTOR NAME", "ADVANCE", "DECLINE", "UNCHANGE", "TURNOVER", "MARKET CAP (B)"]
    assert out.index.name == "Sector Code" and list(out.index) == ["0801", "0804"]
    assert list(out.dtypes) == list(table.dtypes)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("symbol", [None, "", "HBL"])
def test_utils_beautify_gives_the_identical_result(shape, symbol):
    table = SHAPES[shape]()
    pd.testing.assert_frame_equal(utils.beautify_dataframe(table, symbol), beautify_dataframe(table, symbol))
    pd.testing.assert_frame_equal(utils.beautify_dataframe(df=table, symbol=symbol),
                                  beautify_dataframe(df=table, symbol=symbol))


@pytest.mark.parametrize("label, expected", [
    ("percent_change", "%CHANGE"),
    ("Percent_Change", "%CHANGE"),
    ("PERCENT_CHANGE", "%CHANGE"),
    ("Change %", "CHANGE %"),
    ("Sector Name", "SECTOR NAME"),
    ("pe_ratio", "PE_RATIO"),
    ("Market Cap (B)", "MARKET CAP (B)"),
    ("Volume", "VOLUME"),
    ("idx wtg %", "IDX WTG %"),
])
def test_labels(label, expected):
    out = beautify_dataframe(pd.DataFrame({label: ["x"]}))
    assert list(out.columns) == [expected]


def test_equal_labels_stay_side_by_side():
    out = beautify_dataframe(pd.DataFrame([["a", "b"]], columns=["Sector", "SECTOR"]))
    assert list(out.columns) == ["SECTOR", "SECTOR"]


# A column the steps convert must be one column: two of them under one label
# are refused, naming the label (and the labels they had).
@pytest.mark.parametrize("call, columns, message", [
    (beautify_dataframe, ["Volume", "VOLUME"], "Column label 'VOLUME' is repeated (from 'Volume', 'VOLUME')"),
    (beautify_dataframe, ["percent_change", "%change"],
     "Column label '%CHANGE' is repeated (from 'percent_change', '%change')"),
    (beautify_dataframe, ["CLOSE", "CLOSE"], "Column label 'CLOSE' is repeated"),
    (format_dataframe_display, ["CURRENT", "CURRENT"], "Column label 'CURRENT' is repeated"),
    (format_dataframe_display, ["VOLUME", "NAME", "VOLUME"], "Column label 'VOLUME' is repeated"),
])
def test_repeated_labels_of_converted_columns_are_refused(call, columns, message):
    table = pd.DataFrame([[1] * len(columns)], columns=columns)
    with pytest.raises(ValueError) as err:
        call(table)
    assert str(err.value) == message


def test_repeated_labels_of_other_columns_are_displayed_as_they_are():
    table = pd.DataFrame([[1.5, 2.5, 3.0]], columns=["CHANGE", "CHANGE", "CURRENT"])
    out = format_dataframe_display(table)
    assert out.values.tolist() == [[1.5, 2.5, "3.00"]]


@pytest.mark.parametrize("table, symbol, index_name, columns, index", [
    # a Symbol column becomes the index; the old index is gone
    (pd.DataFrame({"Symbol": ["HBL", "OGDC"], "Price": [1, 2]}, index=[7, 8]), "HBL",
     "SYMBOL", ["PRICE"], ["HBL", "OGDC"]),
    # no SYMBOL column: the index is named SYMBOL
    (pd.DataFrame({"Price": [1, 2]}, index=pd.Index(["HBL", "OGDC"], name="Symbol")), "x",
     "SYMBOL", ["PRICE"], ["HBL", "OGDC"]),
    # an index already named SYMBOL stays, and so does the SYMBOL column
    (pd.DataFrame({"Symbol": ["a", "b"]}, index=pd.Index(["HBL", "OGDC"], name="SYMBOL")), "HBL",
     "SYMBOL", ["SYMBOL"], ["HBL", "OGDC"]),
    # without a symbol nothing moves
    (pd.DataFrame({"Symbol": ["HBL", "OGDC"]}, index=pd.Index([7, 8], name="n")), None,
     "n", ["SYMBOL"], [7, 8]),
    (pd.DataFrame({"Symbol": ["HBL", "OGDC"]}, index=pd.Index([7, 8], name="n")), "",
     "n", ["SYMBOL"], [7, 8]),
])
def test_symbol_index(table, symbol, index_name, columns, index):
    out = beautify_dataframe(table, symbol)
    assert out.index.name == index_name
    assert list(out.columns) == columns
    assert list(out.index) == index


@pytest.mark.parametrize("column, values, expected, dtype", [
    # volumes: thousands separators read, fractions rounded, blanks missing
    ("Volume", ["1,234", "12,345,678", "-", ""], [1234, 12345678, pd.NA, pd.NA], "Int64"),
    ("Volume", [1000.0, 1.4, 1.6, NaN], [1000, 1, 2, pd.NA], "Int64"),
    ("Volume", ["1,234.6", 5, None], [1235, 5, pd.NA], "Int64"),
    # other numeric columns read separators too; unreadable texts become missing
    ("Current", ["1,234.50", "N/A", 7], [1234.5, NaN, 7.0], "float64"),
    ("Weight", ["12.3456", "0.5"], [12.35, 0.5], "float64"),
    ("percent_change", [1.23456, "-7.571"], [1.23, -7.57], "float64"),
    # "CHANGE %" is not one of the numeric columns: its texts stay texts
    ("Change %", ["1.23456", "x"], ["1.23456", "x"], "text"),
])
def test_numeric_columns(column, values, expected, dtype):
    out = beautify_dataframe(pd.DataFrame({column: values}))
    result = out.iloc[:, 0]
    assert is_text_column(result) if dtype == "text" else str(result.dtype) == dtype
    assert [None if pd.isna(v) else v for v in result.tolist()] == \
           [None if pd.isna(v) else v for v in expected]


@pytest.mark.parametrize("dtype", [object, "string[python]", pytest.param("string[pyarrow]", marks=needs_arrow)])
def test_only_thousands_separators_are_removed(dtype):
    texts = ["1,234.50", "1,000", "-12,345,678", " 1,234 ", "12,5", "1,2,3", "1,23", "1234,567", ",123", "1,234,"]
    out = beautify_dataframe(pd.DataFrame({"Current": pd.Series(texts, dtype=dtype)}))
    got = [None if pd.isna(v) else float(v) for v in out["CURRENT"]]
    assert got == [1234.5, 1000.0, -12345678.0, 1234.0, None, None, None, None, None, None]


def test_empty_table_is_returned_as_is():
    table = pd.DataFrame({"Change %": [], "Volume": []})
    assert beautify_dataframe(table, "HBL") is table
    assert list(table.columns) == ["Change %", "Volume"]


@pytest.mark.parametrize("table, error", [
    (pd.DataFrame({0: [1]}), AttributeError),                       # label without lower()
    (None, AttributeError),
])
def test_beautify_errors_propagate(table, error):
    with pytest.raises(error):
        beautify_dataframe(table)


@pytest.mark.parametrize("call", [beautify_dataframe, utils.beautify_dataframe])
def test_symbol_must_be_text(call):
    with pytest.raises(TypeError) as err:
        call(quote_table(), 5)
    assert str(err.value) == "Argument 'symbol' has incorrect type (expected str, got int)"


# ---- display formatting -------------------------------------------------------

class Unconvertible:
    def __str__(self):
        return "unconvertible"


@pytest.mark.parametrize("value, currency, percentage, volume", [
    (1234567.891, "1,234,567.89", "1234567.89%", "1.2M"),
    (-1234.5, "-1,234.50", "-1234.50%", "-1234"),
    (0, "0.00", "0.00%", "0"),
    ("1234.5", "1,234.50", "1234.50%", "1.2K"),
    ("1,234.5", "1,234.5", "1,234.5", "1,234.5"),
    ("abc", "abc", "abc", "abc"),
    (None, "None", "None", "None"),
    (NaN, "nan", "nan%", "nan"),
    (INF, "inf", "inf%", "inf"),
    (-INF, "-inf", "-inf%", "-inf"),
    ("inf", "inf", "inf%", "inf"),
    (2.675, "2.67", "2.67%", "2"),
    (b"12.5", "12.50", "12.50%", "12"),
    (np.float64(1500), "1,500.00", "1500.00%", "1.5K"),
    (pd.NA, "<NA>", "<NA>", "<NA>"),
    (Unconvertible(), "unconvertible", "unconvertible", "unconvertible"),
])
def test_formatters(value, currency, percentage, volume):
    assert format_currency(value) == currency
    assert format_percentage(value=value) == percentage
    assert format_volume(value) == volume


@pytest.mark.parametrize("value, expected", [
    (999, "999"), (999.99, "999"), (1000, "1.0K"), (1500, "1.5K"), (999999, "1000.0K"),
    (1000000, "1.0M"), (999999999, "1000.0M"), (1000000000, "1.0B"), (2.5e9, "2.5B"),
    (-5000000, "-5000000"), ("12.7", "12"), ("12,345", "12,345"), (1e30, "1000000000000000000000.0B"),
])
def test_format_volume(value, expected):
    assert format_volume(value) == expected


@pytest.mark.parametrize("formatter", [format_currency, format_percentage, format_volume])
def test_integer_beyond_a_double_raises(formatter):
    with pytest.raises(OverflowError):
        formatter(10 ** 400)


def test_text_values_come_back_as_the_same_object():
    text = "not a number"
    assert format_currency(text) is text


def test_format_dataframe_display():
    table = beautify_dataframe(quote_table()).assign(PE_RATIO=[7.5, 8.25, NaN], **{"%CHANGE": [0.46, NaN, -0.14]})
    before = table.copy()
    out = format_dataframe_display(table)
    assert out["CURRENT"].tolist() == ["251.25", "nan", "699.99"]
    assert out["OPEN"].tolist() == ["250.00", "98.00", "700.00"]
    assert out["%CHANGE"].tolist() == ["0.46%", "nan%", "-0.14%"]
    assert out["VOLUME"].tolist() == ["1.2M", "nan", "0"]  # the missing cell is handed over as NaN
    # every other column keeps its values
    for label in ["CHANGE", "PE_RATIO", "CHANGE %", "LDCP", "SECTOR", "TAGS"]:
        pd.testing.assert_series_equal(out[label], table[label])
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("label, column, expected", [
    ("VOLUME", pd.array([1500, None], dtype="Int64"), ["1.5K", "nan"]),
    ("CURRENT", pd.array([2.5, None], dtype="Float64"), ["2.50", "nan"]),
    ("%CHANGE", pd.array([None, 2], dtype="Int64"), ["nan%", "2.00%"]),
    ("PRICE", pd.array([1.5, None], dtype="float64[pyarrow]"), ["1.50", "nan"]),
    ("CURRENT", pd.array([2.5, NaN]), ["2.50", "nan"]),
    # a missing marker without a float form shows as its own text
    ("CURRENT", pd.array([2.5, pd.NA], dtype=object), ["2.50", "<NA>"]),
    ("PRICE", pd.array(["1.5", None], dtype="string"), ["1.50", "<NA>"]),
])
def test_display_of_missing_cells(label, column, expected):
    table = pd.DataFrame({label: column, "NAME": ["a", "b"]}, index=["HBL", "HBL"])  # a repeated label
    out = format_dataframe_display(table)
    assert out[label].tolist() == expected
    assert out.index.tolist() == ["HBL", "HBL"] and out["NAME"].tolist() == ["a", "b"]


def test_format_dataframe_display_is_case_sensitive_and_keeps_empty_tables():
    table = pd.DataFrame({"Volume": [1500.0], "Current": [1234.5]})
    out = format_dataframe_display(table)
    assert out["Volume"].tolist() == [1500.0] and out["Current"].tolist() == [1234.5]
    empty = pd.DataFrame({"VOLUME": []})
    assert format_dataframe_display(empty) is empty


def test_format_dataframe_display_uses_the_modules_formatters(monkeypatch):
    monkeypatch.setattr(tables, "format_volume", lambda value: "vol")
    out = format_dataframe_display(pd.DataFrame({"VOLUME": [1, 2]}))
    assert out["VOLUME"].tolist() == ["vol", "vol"]


def test_no_warnings_from_column_writes():
    # a column write from compiled code must not look like chained assignment
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        format_dataframe_display(beautify_dataframe(quote_table(), "HBL"))


@pytest.mark.parametrize(
    "volume,expected",
    [
        ([1200.6, 3.0], [1201, 3]),  # fractional: rounded
        (["1,234,567", "12"], [1234567, 12]),  # thousands separators: read
        ([float("inf"), 5.0], [pd.NA, 5]),  # infinite: missing, the rest kept
        ([-float("inf"), None], [pd.NA, pd.NA]),
    ],
)
def test_volume_values_never_fail_the_table(volume, expected):
    out = beautify_dataframe(pd.DataFrame({"Volume": volume}))
    assert str(out["VOLUME"].dtype) == "Int64"
    assert out["VOLUME"].tolist() == expected
