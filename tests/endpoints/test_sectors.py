"""Sector getters over the replay portal, the sector table reader on small
pages (discovery by position, by code and by the oil and gas words; headers;
numbers), and the module's page and feed readers."""

from __future__ import annotations

import math

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import sectors
from tests.endpoints.conftest import FAILURES, LIMIT
from tests.replay.data import BY_SYMBOL, SECTORS, STOCKS
from tests.util import HOLDS_LONE_SURROGATES, by_text_type, missing_as_none

PATH = "/sector-summary/sectorwise"
SUMMARY_LABELS = ["SECTOR NAME", "ADVANCE", "DECLINE", "UNCHANGE", "TURNOVER", "MARKET CAP (B)"]


def members(code):
    return [s["symbol"] for s in STOCKS if s["sector"] == code]


# ---------------------------------------------------------------------------
# Getters end to end


def test_summary(portal, log_lines):
    df = sectors.get_sector_summary()
    assert df.index.name == "Sector Code"
    assert list(df.index) == list(SECTORS)  # codes keep their leading zero
    assert list(df.columns) == SUMMARY_LABELS
    assert df["SECTOR NAME"].tolist() == list(SECTORS.values())
    assert pd.api.types.is_numeric_dtype(df["TURNOVER"]) and pd.api.types.is_numeric_dtype(df["ADVANCE"])
    assert log_lines == [("INFO", "Fetching sector summary data"),
                         ("INFO", f"Successfully fetched sector summary data: {len(SECTORS)} sectors")]
    assert sectors.get_sector_summary("").equals(df)  # an empty code reads the whole summary
    assert isinstance(sectors.get_sector_summary(format="JSON"), pd.DataFrame)
    records = sectors.get_sector_summary(None, "json")
    assert [r["SECTOR NAME"] for r in records] == list(SECTORS.values())


@pytest.mark.parametrize("code", ["0820", "0801", "0838"])
def test_one_sector_of_the_summary(portal, log_lines, code):
    df = sectors.get_sector_summary(code)
    assert list(df.index) == [code] and df.loc[code, "SECTOR NAME"] == SECTORS[code]
    assert log_lines[-1] == ("INFO", "Successfully fetched sector summary data: 1 sectors")
    assert [r["SECTOR NAME"] for r in sectors.get_sector_summary(code, "json")] == [SECTORS[code]]


@pytest.mark.parametrize("code", ["9999", "OGDC", "801"])
def test_one_sector_not_in_the_summary(portal, log_lines, code):
    assert sectors.get_sector_summary(code) is None
    assert log_lines[-1] == ("WARNING", "No data found for sector " + code)


def test_one_sector_named_by_a_text_strict_utf8_cannot_hold(portal, log_lines):
    assert sectors.get_sector_summary("0801\ud800") is None
    assert log_lines[-1] == by_text_type(
        ("WARNING", "No data found for sector 0801\ud800"),
        # pandas 3's str index refuses to be compared with the text
        ("ERROR", "Error fetching sector summary data: 'utf-8' codec can't encode character '\\ud800' in "
                  "position 4: surrogates not allowed"))


@pytest.mark.parametrize("code", ["0820", "0807", "0804", "0838"])
def test_constituents(portal, log_lines, code):
    df = sectors.get_sector_constituents(code)
    assert df.index.name == "SYMBOL"
    assert list(df.index) == members(code)
    assert list(df.columns)[:9] == ["COMPANY_NAME", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "%CHANGE",
                                    "VOLUME"]
    for sym in df.index:
        s = BY_SYMBOL[sym]
        assert df.loc[sym, "COMPANY_NAME"] == s["name"]
        assert (df.loc[sym, "CURRENT"], df.loc[sym, "%CHANGE"], df.loc[sym, "VOLUME"]) == (
            s["current"], s["change_pct"], s["volume"])
        if "TAG" in df.columns:
            assert missing_as_none([df.loc[sym, "TAG"]]) == [",".join(s["tags"]) if s["tags"] else None]
    assert log_lines[0] == ("INFO", "Fetching constituents for sector " + code)
    assert log_lines[-1] == ("INFO", f"Successfully fetched constituents for sector {code}: {len(df)} companies")
    records = sectors.get_sector_constituents(code, "json")
    assert [r["COMPANY_NAME"] for r in records] == df["COMPANY_NAME"].tolist()


def test_summary_and_constituents_share_one_request(portal):
    sectors.get_sector_summary()
    sectors.get_sector_constituents("0801")
    sectors.get_sector_summary("0801")
    assert len(portal.requests_to(PATH)) == 1


# Symbols, column labels, dashes and blanks stand in some table's text, but
# they are no sector codes: the page is not searched for them.
@pytest.mark.parametrize("code", ["0899", "0817X", "", "0801\ud800", "OGDC", "LDCP", "-", " ", "Oil & Gas"])
def test_constituents_of_a_code_without_a_table(portal, log_lines, code):
    assert sectors.get_sector_constituents(code) is None
    assert log_lines[-2:] == [("WARNING", f"Could not find table for sector {code} even after content search"),
                              ("WARNING", "No constituents data parsed for sector " + code)]


def test_oil_and_gas_key_finds_its_table(portal, log_lines):
    # "O&GMCs" maps to position 20 (the 0820 table) on this page.
    df = sectors.get_sector_constituents("O&GMCs")
    assert list(df.index) == members("0820")


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page(PATH, kind, sectors)
    assert sectors.get_sector_summary() is None
    assert sectors.get_sector_constituents("0801", "json") is None
    if kind == "no table":
        assert log_lines[1][0] == "ERROR" and log_lines[1][1].startswith("Error fetching sector summary data: ")
        assert log_lines[-2:] == [("WARNING", "No tables found in sector constituents HTML"),
                                  ("WARNING", "No constituents data parsed for sector 0801")]
        return
    errors = [m for level, m in log_lines if level == "ERROR"]
    detail = {"time-out": "timed out", "too large": f"is larger than {LIMIT} bytes"}.get(kind, f"HTTP {kind} for ")
    assert errors[0].startswith("Error fetching sector summary data: ") and detail in errors[0]
    assert errors[1].startswith("Error fetching constituents for sector 0801: ") and detail in errors[1]


@pytest.mark.parametrize("call, message", [
    (lambda: sectors.get_sector_summary(format=None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: sectors.get_sector_summary(801), "Argument 'sector_code' has incorrect type (expected str, got int)"),
    (lambda: sectors.get_sector_constituents(None), "Argument 'sector_code' has incorrect type (expected str, got NoneType)"),
    (lambda: sectors._parse_sector_constituents_html(None, None), "Argument 'sector_code' has incorrect type"),
    (lambda: sectors._parse_sector_summary_data([]), "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda: sectors._parse_sector_constituents_data({}, None), "Argument 'sector_code' has incorrect type"),
])
def test_argument_types_come_first(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []


# ---------------------------------------------------------------------------
# The sector table reader on small pages

HEAD = ["SYMBOL", "NAME", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "CHANGE (%)", "VOLUME"]


def sector_table(caption="", head=HEAD, rows=(("AAA", "Aaa Ltd", "10.00"),)):
    th = "".join(f"<th>{h}</th>" for h in head)
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" for r in rows)
    cap = f"<caption>{caption}</caption>" if caption else ""
    return f"<table>{cap}<tr>{th}</tr>{body}</table>"


def soup_of(*tables):
    return BeautifulSoup("<html><body>" + "".join(tables) + "</body></html>", "html.parser")


def summary():
    return sector_table(head=["Sector Code", "Sector Name"], rows=[("0801", "X")])


def row(symbol):
    return (symbol, symbol.title() + " Ltd", "1.00")


def chosen(soup, code):
    df = sectors._parse_sector_constituents_html(soup, code)
    return None if df is None else list(df.index)


@pytest.mark.parametrize("tables, code, expected, lines", [
    # a mapped code takes its position without looking at the content
    ([summary(), sector_table(rows=[row("AAA")]), sector_table(rows=[row("BBB")]),
      sector_table("0807", rows=[row("CCC")])], "0803", ["CCC"], []),
    # a mapped position past the last table falls back to the text search
    ([summary(), sector_table("0820 - OIL", rows=[row("OGX")])], "0820", ["OGX"], []),
    # the code is found as a token of its own, never inside a longer number
    ([summary(), sector_table("10807", rows=[row("AAA")]), sector_table("0807.50", rows=[row("BBB")]),
      sector_table("Sector 0807 - Banks", rows=[row("CCC")])], "0807", ["CCC"], []),
    # a code that is not made of digits is no sector code: nothing is searched
    ([summary(), sector_table("OTHER", rows=[row("AAA")]), sector_table("CODE ABC", rows=[row("BBB")])],
     "abc", None, [("WARNING", "No table found for sector code abc"),
                   ("WARNING", "Could not find table for sector abc even after content search")]),
    # neighbouring cells are separate tokens
    ([summary(), sector_table(rows=[("0807", "X")]), sector_table(rows=[("AAA", "0807X")])], "0807", ["0807"], []),
    # the oil and gas words serve the oil and gas keys only
    ([summary(), sector_table("REFINERY", rows=[row("AAA")]), sector_table("Oil & Gas Marketing", rows=[row("PSX")])],
     "O&GMCs", ["PSX"], [("WARNING", "No table found for sector code O&GMCs"),
                         ("INFO", "Found sector table at index 2 by content search")]),
    # a code strict UTF-8 cannot hold is logged as it is
    ([summary(), sector_table("OTHER", rows=[row("AAA")]), sector_table("CODE X\ud800", rows=[row("BBB")])],
     "x\ud800", None, [("WARNING", "No table found for sector code x\ud800"),
                       ("WARNING", "Could not find table for sector x\ud800 even after content search")]),
    ([summary(), sector_table("OIL & GAS MARKETING", rows=[row("PSX")])], "0899", None,
     [("WARNING", "No table found for sector code 0899"),
      ("WARNING", "Could not find table for sector 0899 even after content search")]),
    # the first table is the summary: never searched
    ([sector_table("0899", rows=[row("AAA")])], "0899", None,
     [("WARNING", "No table found for sector code 0899"),
      ("WARNING", "Could not find table for sector 0899 even after content search")]),
    ([], "0801", None, [("WARNING", "No tables found in sector constituents HTML")]),
])
def test_table_discovery(log_lines, tables, code, expected, lines):
    assert chosen(soup_of(*tables), code) == expected
    assert [x for x in log_lines if not x[1].startswith("Successfully parsed")] == lines


# Unclosed <table> tags nest every later table in the ones before it; the
# search reads the page's text once, never a table's whole subtree per table.
@pytest.mark.parametrize("code, unclosed, expected, lines", [
    ("0899", 300, None, [("WARNING", "No table found for sector code 0899"),
                         ("WARNING", "Could not find table for sector 0899 even after content search")]),
    # the first unclosed table holds every later one, words included
    ("OIL & GAS", 10, ["PSX"], [("WARNING", "No table found for sector code OIL & GAS"),
                                ("INFO", "Found sector table at index 1 by content search")]),
])
def test_nested_tables_are_searched_in_one_reading(monkeypatch, log_lines, code, unclosed, expected, lines):
    from bs4.element import Tag
    soup = soup_of(summary(), "<table>" * unclosed, sector_table("Oil & Gas Marketing", rows=[row("PSX")]))
    table_texts = []
    real = Tag.get_text
    monkeypatch.setattr(Tag, "get_text", lambda self, *a, **kw: (
        table_texts.append(self.name) if self.name == "table" else None) or real(self, *a, **kw))
    assert chosen(soup, code) == expected
    assert [x for x in log_lines if not x[1].startswith("Successfully parsed")] == lines
    assert table_texts == []


def one_table(**kw):
    return soup_of(summary(), sector_table(**kw))


def test_header_and_rows():
    rows = [
        ('<a data-title="A"><strong>AAA</strong></a> <span>XD</span> <span>NC</span>', "Aaa Ltd", "1,234.50", "1", "2",
         "3", "4", "-", "-2.5 %", "1,234,567"),
        ("BBB", "Bbb Ltd", "12 345.5", "1", "2", "3", "4", "0.5", "0.5%", "12 345"),
        ("CCC", "Ccc Ltd", "9"),  # fewer cells than labels
        ("DDD", "", "9", "1", "2", "3", "4", "5", "6", "7", "extra", "cells"),
        ("", "No Symbol", "1"),  # no symbol: left out, the other columns stay aligned
    ]
    df = sectors._parse_sector_constituents_html(one_table(rows=rows), "0801")
    assert list(df.index) == ["AAA", "BBB", "CCC", "DDD"]
    assert list(df.columns) == ["COMPANY_NAME", "LDCP", "OPEN", "HIGH", "LOW", "CURRENT", "CHANGE", "%CHANGE",
                                "VOLUME", "TAG"]
    assert df["COMPANY_NAME"].tolist() == ["Aaa Ltd", "Bbb Ltd", "Ccc Ltd", ""]
    assert df.loc["AAA", "LDCP"] == 1234.5 and df.loc["BBB", "LDCP"] == 12345.5  # separators removed everywhere
    assert math.isnan(df.loc["AAA", "CHANGE"]) and df.loc["AAA", "%CHANGE"] == -2.5
    assert df["VOLUME"].tolist()[:2] == [1234567, 12345]
    assert df.loc["CCC"].isna().sum() == 8 and df.loc["DDD", "VOLUME"] == 7
    assert missing_as_none(df["TAG"]) == ["XD,NC", None, None, None]


def test_reader_keeps_texts_strict_utf8_cannot_hold(log_lines):
    df = sectors._parse_sector_constituents_html(
        one_table(head=["SYMBOL", "NAME", "Note\ud800"], rows=[("AAA", "Aaa\ud800 Ltd", "x\udcff")]), "0801")
    if HOLDS_LONE_SURROGATES:
        assert list(df.columns) == ["COMPANY_NAME", "NOTE\ud800"]
        assert (df.loc["AAA", "COMPANY_NAME"], df.loc["AAA", "NOTE\ud800"]) == ("Aaa\ud800 Ltd", "x\udcff")
        assert log_lines == [("INFO", "Successfully parsed sector constituents HTML for 0801: 1 stocks")]
    else:  # pandas 3's str dtype refuses the texts: the reader's own failure
        assert df is None
        (level, message), = log_lines
        assert level == "ERROR" and message.startswith(
            "Error parsing sector constituents HTML: 'utf-8' codec can't encode character ")


def test_default_header_gives_one_company_name_column():
    soup = BeautifulSoup("<table><tr><td>0801</td></tr></table><table><tr></tr>"
                         "<tr><td>AAA</td><td>Aaa Ltd</td><td>10</td></tr>"
                         "<tr><td>BBB</td><td></td><td>11</td></tr></table>", "html.parser")
    df = sectors._parse_sector_constituents_html(soup, "0801")
    assert list(df.columns) == ["COMPANY_NAME", "LDCP"]
    assert df["COMPANY_NAME"].tolist() == ["Aaa Ltd", ""] and df["LDCP"].tolist() == [10, 11]
    assert "TAG" not in df.columns


@pytest.mark.parametrize("second, message", [
    ("<table></table>", "No header row found in sector constituents table"),
    ("<table><tr><th>SYMBOL</th></tr></table>", "No data rows found in sector constituents table"),
    ("<table><tr><th>SYMBOL</th></tr><tr><th>x</th></tr><tr><td></td></tr></table>",
     "No valid data rows extracted from sector constituents table"),
])
def test_reader_stops_with_its_reason(log_lines, second, message):
    assert sectors._parse_sector_constituents_html(soup_of(summary(), second), "0801") is None
    assert log_lines == [("WARNING", message)]


def test_reader_failure_is_logged(monkeypatch, log_lines):
    import tarnwick.core.symbol_parser as sp

    monkeypatch.setattr(sp, "parse_symbol_from_td", lambda td: {"symbol": "AAA"})  # no "tags"
    assert sectors._parse_sector_constituents_html(one_table(), "0801") is None
    assert log_lines == [("ERROR", "Error parsing sector constituents HTML: 'tags'")]


# ---------------------------------------------------------------------------
# The module's summary page reader and feed readers


def test_summary_page_reader(log_lines):
    soup = soup_of(sector_table(head=["Sector Code", " Sector Name ", "Advance", "Decline", "Unchange", "Turnover",
                                      "market cap. (b)"],
                                rows=[("0801", "AUTO", "3", "1", "-", "1,234,567", "1,000.5"),
                                      ("0802", "PARTS", "2", "x", "0", "12 345", "-")]), sector_table(rows=[row("Z")]))
    df = sectors._parse_sector_summary_html(soup)
    assert df.index.name == "SECTOR_CODE" and list(df.index) == ["0801", "0802"]
    assert list(df.columns) == ["SECTOR_NAME", "ADVANCES", "DECLINES", "UNCHANGED", "TURNOVER", "MARKET_CAP"]
    assert df["TURNOVER"].tolist() == [1234567, 12345]
    assert df.loc["0801", "MARKET_CAP"] == 1000.5 and math.isnan(df.loc["0802", "MARKET_CAP"])
    assert math.isnan(df.loc["0802", "DECLINES"]) and math.isnan(df.loc["0801", "UNCHANGED"])
    assert log_lines == [("INFO", "Successfully parsed sector summary HTML: 2 sectors")]


def test_summary_page_reader_keeps_an_unknown_market_cap_label():
    soup = soup_of(sector_table(head=["Sector Code", "Market Cap (B)"], rows=[("0801", "1,000")]))
    df = sectors._parse_sector_summary_html(soup)
    assert list(df.columns) == ["MARKET CAP (B)"]


@pytest.mark.parametrize("html, level, message", [
    ("<p>none</p>", "WARNING", "No tables found in sector summary HTML"),
    ("<table><tr><th>Sector Code</th></tr></table>", "WARNING", "Empty DataFrame extracted from sector summary table"),
    ("<table><tr><td>0801</td><td>X</td></tr></table>", "ERROR", "Error parsing sector summary HTML: "),
    # a heading strict UTF-8 cannot hold: the table reader stops at that text
    ("<table><tr><th>Sector Code</th><th>Name\ud800</th></tr><tr><td>0801</td><td>X</td></tr></table>", "WARNING",
     "Empty DataFrame extracted from sector summary table"),
])
def test_summary_page_reader_failures(log_lines, html, level, message):
    assert sectors._parse_sector_summary_html(BeautifulSoup(html, "html.parser")) is None
    assert log_lines[-1][0] == level and log_lines[-1][1].startswith(message)


@pytest.mark.parametrize("reader, args, index, columns, warning", [
    (sectors._parse_sector_summary_data, ({"data": []},), "SECTOR_CODE",
     ["SECTOR_NAME", "ADVANCES", "DECLINES", "TURNOVER"],
     "Missing columns in sector data: ['SECTOR_CODE', 'SECTOR_NAME', 'ADVANCES', 'DECLINES', 'TURNOVER']"),
    (sectors._parse_sector_constituents_data, ({"data": []}, "0801"), "SYMBOL", ["SECTOR_CODE", "CURRENT", "VOLUME"],
     "Missing columns in constituents data: ['SYMBOL', 'CURRENT', 'VOLUME']"),
])
def test_feed_readers_on_empty_data(log_lines, reader, args, index, columns, warning):
    df = reader(*args)
    assert df.empty and df.index.name == index and list(df.columns) == columns
    assert log_lines == [("WARNING", warning)]


def test_constituents_feed_stamps_the_code_on_every_row():
    data = {"data": [{"SYMBOL": "AAA", "SECTOR_CODE": "0899", "CURRENT": 1, "VOLUME": 2},
                     {"SYMBOL": "BBB", "CURRENT": 3, "VOLUME": 4}]}
    df = sectors._parse_sector_constituents_data(data, "0801")
    assert list(df.index) == ["AAA", "BBB"] and df["SECTOR_CODE"].tolist() == ["0801", "0801"]


@pytest.mark.parametrize("reader, args, message", [
    (sectors._parse_sector_summary_data, ({"items": []},), ("WARNING", "No 'data' key found in sector summary response")),
    (sectors._parse_sector_constituents_data, ({}, "0801"),
     ("WARNING", "No 'data' key found in sector constituents response")),
    (sectors._parse_sector_summary_data, ({"data": {"a": 1}},), ("ERROR", "Error parsing sector summary data: ")),
    (sectors._parse_sector_constituents_data, ({"data": 5}, "0801"),
     ("ERROR", "Error parsing sector constituents data: ")),
])
def test_feed_readers_without_a_table(log_lines, reader, args, message):
    assert reader(*args) is None
    assert log_lines[-1][0] == message[0] and log_lines[-1][1].startswith(message[1])


# ---------------------------------------------------------------------------
# The guarded logger of the sectors module and of the other modules that bind
# their logger the same way

GUARDED = ["sectors", "bidladder", "indices", "gaugeboard", "company", "announcements", "timeseries", "historical"]
# Modules that bind the logging library's logger directly, with no guard.
DIRECT = ["firmledger", "dividends"]


def run_python(code: str) -> str:
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout + done.stderr


def test_importing_keeps_the_applications_sinks():
    out = run_python(f"""
import sys
from loguru import logger
seen = []
logger.add(seen.append, format="{{message}}")
import importlib
for name in {GUARDED + DIRECT!r}:
    module = importlib.import_module("tarnwick.endpoints." + name)
    assert module.logger is logger, name
logger.warning("after import")
assert [m.strip() for m in seen] == ["after import"], seen
print("ok")
""")
    assert out.strip() == "ok"  # the default stderr handler is gone: nothing else was written


def test_fallback_logger_when_the_logger_cannot_be_set_up():
    # Other modules of the package need the logging library itself, so the
    # fallback is shown with a logger whose handler removal fails.
    out = run_python(f"""
import sys, types
class Stubborn:
    def remove(self, *args):
        raise RuntimeError("cannot remove")
    def __getattr__(self, name):
        return lambda *a, **k: None
fake = types.ModuleType("loguru")
fake.logger = Stubborn()
sys.modules["loguru"] = fake
import importlib
for name in {GUARDED!r}:
    module = importlib.import_module("tarnwick.endpoints." + name)
    log = module.logger
    assert type(log) is module._N and type(log).__qualname__ == "_N"
    assert type(log).__module__ == "tarnwick.endpoints." + name
    assert log.info("x") is None and log.anything(1, 2, k=3) is None and log.remove() is None
    assert log.info is not log.info
assert sys.modules["tarnwick.endpoints.sectors"].get_sector_summary("0801", "dataframe") is None  # no portal
print("ok")
""")
    assert out.strip() == "ok"


def test_summary_reader_holds_spans_to_the_table():
    from bs4 import BeautifulSoup

    soup = BeautifulSoup('<table><tr><th>SECTOR CODE</th><th>SECTOR NAME</th><th>ADVANCE</th></tr>'
                         '<tr><td>0801</td><td rowspan="100000">AUTOMOBILE</td><td>3</td></tr></table>', "html.parser")
    df = sectors._parse_sector_summary_html(soup)
    assert list(df.index) == ["0801"] and df["ADVANCES"].tolist() == [3]
