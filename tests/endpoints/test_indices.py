"""Index constituents over the replay portal: one live index, every live
index, the live-list rule and the failure roads; the module's own page and
feed readers on small inputs."""

from __future__ import annotations

import math

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import indices
from tests.endpoints.conftest import FAILURES
from tests.replay.data import BY_SYMBOL, INDICES, STOCKS

LABELS = ["NAME", "LDCP", "CURRENT", "CHANGE", "CHANGE %", "IDX WTG %", "IDX POINT", "VOLUME", "FREEFLOAT (M)",
          "MARKET CAP (M)"]


def members(code):
    return [s["symbol"] for s in STOCKS if code in s["listed_in"]]


def page_requests(portal):
    return [r.path for r in portal.log if r.path.startswith("/indices/")]


@pytest.mark.parametrize("call, code", [
    (lambda: indices.get_index(), "KSE100"),
    (lambda: indices.get_index("KSE30"), "KSE30"),
    (lambda: indices.get_index(index_name="UPP9", format="dataframe"), "UPP9"),
])
def test_one_index(portal, log_lines, call, code):
    df = call()
    assert df.index.name == "Symbol" and list(df.columns) == LABELS
    assert list(df.index) == members(code)
    for sym in df.index[:5]:
        s = BY_SYMBOL[sym]
        assert (df.loc[sym, "CURRENT"], df.loc[sym, "VOLUME"], df.loc[sym, "NAME"]) == (s["current"], s["volume"],
                                                                                          s["name"])
    assert abs(df["IDX WTG %"].sum() - 100) < 0.01
    assert log_lines == [("INFO", "Fetching index constituents data for " + code),
                         ("INFO", f"Successfully fetched index constituents data for {code}: {len(df)} constituents")]


def test_json_form_and_cache(portal):
    records = indices.get_index("KSE30", "json")
    assert [r["NAME"] for r in records] == [BY_SYMBOL[s]["name"] for s in members("KSE30")]
    assert isinstance(indices.get_index("KSE30", "JSON"), pd.DataFrame)
    assert page_requests(portal) == ["/indices/KSE30"]


@pytest.mark.parametrize("code", ["kse100", " KSE100", "NOSUCH", "../KSE100", "KSE100\ud800"])
def test_code_not_in_the_live_list(portal, log_lines, code):
    assert indices.get_index(code) is None
    assert log_lines == [("WARNING", f"Index {code} not in DOV indices snapshot.")]
    assert page_requests(portal) == []


def answers_by_code(result):
    """The member symbols of each index in the answer of get_all_indices, None
    where an index has none."""
    return {code: None if df is None else list(df.index) for code, df in result.items()}


# getter, its answer when the KSE100 page is broken (every other page answers)
@pytest.mark.parametrize("call, expected", [
    (lambda: indices.get_index("KSE100", "json"), None),
    (lambda: answers_by_code(indices.get_all_indices()),
     {code: None if code == "KSE100" else members(code) for code in INDICES}),
], ids=["one", "every"])
@pytest.mark.parametrize("kind", FAILURES + ["no rows"])
def test_failure_roads(portal, break_page, log_lines, kind, call, expected):
    if kind == "no rows":
        portal.fault("/indices/KSE100", body=b"<table><thead><tr><th>SYMBOL</th><th>NAME</th></tr></thead></table>")
    else:
        break_page("/indices/KSE100", kind, indices)
    assert call() == expected
    [(level, message)] = [line for line in log_lines if line[0] != "INFO"]  # logged once, by the page's getter
    if kind == "no rows":
        assert (level, message) == ("WARNING", "No index data parsed for KSE100")
    else:
        assert level == "ERROR" and message.startswith("Error fetching index constituents data for KSE100: ")


def test_every_live_index(portal, log_lines):
    portal.fault("/indices/KSE30", status=500)
    result = indices.get_all_indices()
    assert list(result) == INDICES
    assert result["KSE30"] is None
    for code in INDICES:
        if code != "KSE30":
            assert list(result[code].index) == members(code)
    errors = [m for level, m in log_lines if level == "ERROR"]
    assert errors == [f"Error fetching index constituents data for KSE30: HTTP 500 for {portal.url}/indices/KSE30"]
    as_json = indices.get_all_indices("json")
    assert [len(as_json[c]) for c in ("UPP9", "PSXDIV20")] == [9, 20]


def test_a_live_key_that_is_not_text(portal, monkeypatch, log_lines):
    monkeypatch.setattr(indices, "get_dov_gaugeboard_codes", lambda: {"UPP9": 1.0, 5: 2.0})
    result = indices.get_all_indices()
    assert list(result) == ["UPP9", 5] and result[5] is None and len(result["UPP9"]) == 9
    assert log_lines[-1] == ("ERROR", "Error fetching data for 5: Argument 'index_name' has incorrect type "
                                      "(expected str, got int)")


def test_live_list_failure(portal, monkeypatch, log_lines):
    def broken():
        raise RuntimeError("list unavailable")

    monkeypatch.setattr(indices, "get_dov_gaugeboard_codes", broken)
    assert indices.get_index("KSE100") is None
    assert indices.get_all_indices() == {}
    assert log_lines == [("ERROR", "Error fetching index constituents data for KSE100: list unavailable"),
                         ("ERROR", "Error fetching list of indices: list unavailable")]
    assert portal.log == []


@pytest.mark.parametrize("call, message", [
    (lambda: indices.get_index(None), "Argument 'index_name' has incorrect type (expected str, got NoneType)"),
    (lambda: indices.get_all_indices(format=1), "Argument 'format' has incorrect type (expected str, got int)"),
    (lambda: indices._parse_index_constituents_html(None, None), "Argument 'index_name' has incorrect type"),
    (lambda: indices._parse_index_constituents_data(None, "KSE100"), "Argument 'data' has incorrect type"),
])
def test_argument_errors(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []


# ---------------------------------------------------------------------------
# The module's own readers

HIDDEN = '<tr style="display: none"><td>TEMPLATE</td><td></td></tr>'  # in the markup, not in the table read


def page(head, rows, extra=""):
    th = "".join(f"<th>{h}</th>" for h in head)
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" for r in rows)
    return BeautifulSoup(f"<table><thead><tr>{th}</tr></thead><tbody>{extra}{body}</tbody></table>"
                         "<table><tr><td>later table</td></tr></table>", "html.parser")


def test_page_reader(log_lines):
    head = ["Symbol", "Name", "LDCP", "Current", "Change", "Change (%)", "IDX WTG (%)", "Volume", "Freefloat (M)"]
    rows = [('<b>AAA</b> <span>XD</span>', "Aaa", "1", "2", "-", "-1.25%", "60.5 %", "1,234", "12,345"),
            ("BBB", "Bbb", "x", "3", "0.5", "0.5%", "39.5%", "", "")]
    df = indices._parse_index_constituents_html(page(head, rows), "kse100")
    assert list(df.index) == ["AAA", "BBB"] and df.index.name == "SYMBOL"
    assert list(df.columns) == ["NAME", "LDCP", "CURRENT", "CHANGE", "%CHANGE", "IDX_WTG", "VOLUME", "FREE_FLOAT",
                                "IDX_POINT", "MARKET_CAP"]
    assert df["LDCP"].tolist() == [1.0, 0.0] and df["CHANGE"].tolist() == [0.0, 0.5]
    assert df["%CHANGE"].tolist() == [-1.25, 0.5] and df["IDX_WTG"].tolist() == [60.5, 39.5]
    assert df["VOLUME"].tolist() == [1234, 0] and df["FREE_FLOAT"].tolist() == [12345, 0]
    assert df["IDX_POINT"].tolist() == [0.0, 0.0] and df["IDX_POINT"].dtype == float
    assert log_lines == [("INFO", "Successfully parsed index constituents HTML for kse100: 2 stocks")]


def test_page_reader_symbol_fallback_keeps_unreadable_symbols_missing():
    rows = [("abcxd", "1"), (" DEF ", "2"), ("", "3"), ("ghinc", "4")]
    df = indices._parse_index_constituents_html(page(["Symbol", "Current"], rows, extra=HIDDEN), "X")
    labels = [None if isinstance(x, float) and math.isnan(x) else x for x in df.index]
    assert labels == ["ABC", "DEF", None, "GHI"]  # never the text "NAN"


def test_page_reader_without_a_symbol_column():
    df = indices._parse_index_constituents_html(page(["Name", "Volume"], [("A", "1,000")]), "X")
    assert list(df.index) == [0] and df.loc[0, "VOLUME"] == 1000 and df.loc[0, "LDCP"] == 0.0


@pytest.mark.parametrize("soup, level, message", [
    (BeautifulSoup("<p>no table</p>", "html.parser"), "WARNING", "No tables found in index constituents HTML"),
    (page(["Symbol"], []), "WARNING", "Empty DataFrame extracted from index constituents table"),
    (page(["Symbol", "IDX WTG (%)", "WEIGHT (%)"], [("A", "1", "2")]), "ERROR",
     "Error parsing index constituents HTML: "),
    (BeautifulSoup("<table><tr><td>A</td><td>1</td></tr></table>", "html.parser"), "ERROR",
     "Error parsing index constituents HTML: "),
])
def test_page_reader_failures(log_lines, soup, level, message):
    assert indices._parse_index_constituents_html(soup, "X") is None
    assert log_lines[-1][0] == level and log_lines[-1][1].startswith(message)


def test_feed_reader(log_lines):
    df = indices._parse_index_constituents_data({"data": [{"SYMBOL": "A", "INDEX_NAME": "OTHER", "WEIGHT": 5}]},
                                                "KSE30")
    assert list(df.index) == ["A"] and df.loc["A", "INDEX_NAME"] == "KSE30"
    assert list(df.columns) == ["INDEX_NAME", "WEIGHT", "CONTRIBUTION"]
    assert log_lines == [("WARNING", "Missing columns in index data: ['CONTRIBUTION']")]
    empty = indices._parse_index_constituents_data({"data": []}, "KSE30")
    assert empty.empty and empty.index.name == "SYMBOL"
    assert list(empty.columns) == ["INDEX_NAME", "WEIGHT", "CONTRIBUTION"]
    assert log_lines[-1] == ("WARNING", "Missing columns in index data: ['SYMBOL', 'WEIGHT', 'CONTRIBUTION']")


@pytest.mark.parametrize("payload, level, message", [
    ({}, "WARNING", "No 'data' key found in index constituents response"),
    ({"data": {"a": 1}}, "ERROR", "Error parsing index constituents data: "),
])
def test_feed_reader_failures(log_lines, payload, level, message):
    assert indices._parse_index_constituents_data(payload, "KSE30") is None
    assert log_lines[-1][0] == level and log_lines[-1][1].startswith(message)
