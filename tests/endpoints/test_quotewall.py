"""The quote table getters over the replay portal: the parser's table as it
stands, one symbol's rows, the silent failure roads, and the feed reader."""

from __future__ import annotations

import pandas as pd
import pytest

from tarnwick.endpoints import quotewall
from tests.endpoints.conftest import FAILURES
from tests.replay.data import BY_SYMBOL, STOCKS

PATH = "/market-watch"


def test_quote_table_is_the_parsers_table(portal, log_lines):
    df = quotewall.get_quotewall()
    assert df.index.name == "Symbol"
    assert list(df.index) == [s["symbol"] for s in STOCKS]
    assert list(df.columns) == ["Sector", "Listed In", "LDCP", "Open", "High", "Low", "Current", "Change",
                                "Change %", "Volume", "Tags"]
    for sym in ("OGDC", "KEL", "786"):
        row, s = df.loc[sym], BY_SYMBOL[sym]
        assert (row["Current"], row["Change %"], row["Volume"]) == (s["current"], s["change_pct"], s["volume"])
        assert row["Listed In"] == s["listed_in"]
    assert log_lines == []  # the module does not log


def test_json_form_and_cache(portal):
    records = quotewall.get_quotewall("json")
    assert len(records) == len(STOCKS)
    assert records[0]["Current"] == BY_SYMBOL["OGDC"]["current"]
    assert isinstance(quotewall.get_quotewall("JSON"), pd.DataFrame)  # only the exact text selects records
    one = quotewall.get_symbol_quote("kel", format="json")
    assert one == [records[[s["symbol"] for s in STOCKS].index("KEL")]]
    assert len(portal.requests_to(PATH)) == 1  # the later calls read the cached page


SYMBOL_CASES = [("ogdc", "OGDC"), ("OGDC", "OGDC"), ("786", "786"), (" OGDC", None), ("OGDC XD", None),
                ("NOSUCH", None)]


def test_symbol_quote(portal, monkeypatch):
    # One page read: the getter asks the module's get_quotewall, looked up at call time.
    market = quotewall.get_quotewall()
    monkeypatch.setattr(quotewall, "get_quotewall", lambda format="dataframe": market)
    for symbol, label in SYMBOL_CASES:
        df = quotewall.get_symbol_quote(symbol)
        if label is None:
            assert df is None, symbol
            continue
        assert list(df.index) == [label]
        assert df.loc[label, "Current"] == BY_SYMBOL[label]["current"]


@pytest.mark.parametrize("kind", FAILURES + ["no rows"])
def test_failure_roads_answer_none_silently(portal, break_page, log_lines, kind):
    if kind == "no rows":
        portal.fault(PATH, body=b"<table><thead><tr><th>SYMBOL</th><th>CURRENT</th></tr></thead></table>")
    else:
        break_page(PATH, kind, quotewall)
    for call in (lambda: quotewall.get_quotewall(), lambda: quotewall.get_quotewall("json"),
                 lambda: quotewall.get_symbol_quote("OGDC")):
        assert call() is None
    assert log_lines == []


@pytest.mark.parametrize("call, message", [
    (lambda: quotewall.get_quotewall(None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: quotewall.get_symbol_quote(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: quotewall._parse_quotewall_data(None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
])
def test_argument_types_are_checked_before_any_request(portal, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()
    assert portal.log == []


def test_names_are_looked_up_at_call_time(portal, monkeypatch):
    seen = []
    monkeypatch.setattr(quotewall, "parse_quotewall_html", lambda html: seen.append(len(html)) or pd.DataFrame())
    assert quotewall.get_quotewall() is None and seen


# ---- warm reads: the cached page's table is kept, each caller gets a copy

@pytest.fixture
def table_reads(monkeypatch):
    """Counts the table reader's passes over a page: one per real parse."""
    from tarnwick.core import parsers
    reads = []
    real = parsers.pd.read_html
    monkeypatch.setattr(parsers.pd, "read_html", lambda *a, **kw: reads.append(1) or real(*a, **kw))
    return reads


def fresh_parse():
    from tarnwick.core import fetchers, parsers
    from tarnwick.endpoints import constants
    html = fetchers.fetch_html(constants.QUOTEWALL_URL, timeout=30.0, ttl=30)
    return parsers.parse_quotewall_html(html.encode().decode())  # a new text object: a real parse


def test_a_warm_read_is_a_copy_of_the_parse(portal, table_reads):
    first = quotewall.get_quotewall()
    second = quotewall.get_quotewall()
    assert len(table_reads) == 1  # the cached page was read once
    assert second is not first
    pd.testing.assert_frame_equal(second, fresh_parse())
    assert quotewall.get_symbol_quote("OGDC").equals(second.loc[["OGDC"]])
    assert len(portal.requests_to(PATH)) == 1


def test_one_callers_changes_never_reach_the_next(portal):
    first = quotewall.get_quotewall()
    listed = list(first.loc["OGDC", "Listed In"])
    first.loc["OGDC", "Current"] = -1.0
    first.loc["OGDC", "Listed In"].append("MINE")
    first["Volume"] = 0
    first.loc["NEW"] = first.loc["OGDC"]
    second = quotewall.get_quotewall()
    assert second.loc["OGDC", "Current"] == BY_SYMBOL["OGDC"]["current"]
    assert second.loc["OGDC", "Listed In"] == listed
    assert second.loc["KEL", "Volume"] == BY_SYMBOL["KEL"]["volume"]


@pytest.mark.parametrize("change", ["sector names", "symbol parser", "page expired"])
def test_what_the_table_depends_on_is_read_again(portal, monkeypatch, table_reads, change):
    from tarnwick.core import cache, parsers, utils
    quotewall.get_quotewall()
    if change == "sector names":
        monkeypatch.setattr(utils, "get_sector_code_to_name_map", lambda: {})
    elif change == "symbol parser":
        real = parsers.parse_symbol_from_td
        monkeypatch.setattr(parsers, "parse_symbol_from_td",
                            lambda td: dict(real(td), symbol=real(td)["symbol"].lower()))
    else:
        cache.cache_clear()
    df = quotewall.get_quotewall()
    assert len(table_reads) == 2
    if change == "sector names":  # the codes as the page writes them
        assert df.loc["OGDC", "Sector"] == BY_SYMBOL["OGDC"]["sector"]
    else:
        pd.testing.assert_frame_equal(df, fresh_parse())


def test_a_replaced_parser_is_called_on_every_read(portal, monkeypatch):
    seen = []
    monkeypatch.setattr(quotewall, "parse_quotewall_html", lambda html: seen.append(html) or pd.DataFrame({"A": [1]}))
    quotewall.get_quotewall()
    quotewall.get_quotewall()
    assert len(seen) == 2 and seen[0] is seen[1]  # the same cached page, parsed by it twice


@pytest.mark.parametrize("payload, index, columns", [
    ({"data": []}, [], ["CURRENT", "OPEN", "HIGH", "LOW", "VOLUME"]),
    ({"data": [{"SYMBOL": "OGDC", "CURRENT": 77.4}]}, ["OGDC"], ["CURRENT", "OPEN", "HIGH", "LOW", "VOLUME"]),
    ({"data": [{"SYMBOL": "KEL", "X": 1, "VOLUME": 5}]}, ["KEL"], ["X", "VOLUME", "CURRENT", "OPEN", "HIGH", "LOW"]),
])
def test_feed_reader(payload, index, columns):
    df = quotewall._parse_quotewall_data(payload)
    assert df.index.name == "SYMBOL" and list(df.index) == index
    assert list(df.columns) == columns
    if index == ["OGDC"]:
        assert df.loc["OGDC", "CURRENT"] == 77.4 and df["OPEN"].isna().all()


@pytest.mark.parametrize("payload", [{}, {"items": []}, {"data": 5}])
def test_feed_reader_without_usable_data(payload, log_lines):
    assert quotewall._parse_quotewall_data(payload) is None
    assert log_lines == []
