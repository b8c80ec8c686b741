"""Top performers over the replay portal: each category, the category check,
the failure roads; the module's own table and feed readers on small inputs."""

from __future__ import annotations

import html
import re

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import performers
from tests.endpoints.conftest import FAILURES
from tests.replay.make_pages import performers_lists

PATH = "/performers"
ACTIVE, ADVANCERS, DECLINERS = performers_lists()
CATEGORY_MESSAGE = "Invalid category: {}. Use one of: ['active', 'advancers', 'decliners']"


@pytest.mark.parametrize("call, category, expected", [
    (lambda: performers.get_performers(), "active", ACTIVE),
    (lambda: performers.get_most_active(), "active", ACTIVE),
    (lambda: performers.get_top_gainers(), "advancers", ADVANCERS),
    (lambda: performers.get_performers("decliners"), "decliners", DECLINERS),
    (lambda: performers.get_top_losers(format="dataframe"), "decliners", DECLINERS),
])
def test_categories(portal, log_lines, call, category, expected):
    df = call()
    assert df.index.name == "Symbol"
    assert list(df.columns) == ["PRICE", "CHANGE", "VOLUME", "TAG", "CHANGE %"]
    assert list(df.index) == [s["symbol"] for s in expected]
    for s in expected:
        assert (df.loc[s["symbol"], "PRICE"], df.loc[s["symbol"], "CHANGE"], df.loc[s["symbol"], "CHANGE %"]) == (
            s["current"], s["change"], s["change_pct"])
    assert log_lines == [("INFO", "Fetching top performers data for category: " + category),
                         ("INFO", f"Successfully fetched performers data for {category}: 10 stocks")]


def test_json_and_one_request_for_every_category(portal):
    records = performers.get_top_gainers("json")
    assert [r["VOLUME"] for r in records] == [s["volume"] for s in ADVANCERS]
    assert isinstance(performers.get_top_losers("JSON"), pd.DataFrame)
    performers.get_most_active()
    assert len(portal.requests_to(PATH)) == 1


@pytest.mark.parametrize("category", ["Active", "gainers", "", "active\ud800"])
def test_unknown_category_fetches_nothing(portal, log_lines, category):
    assert performers.get_performers(category) is None
    assert log_lines == [("ERROR", f"Invalid category {category}: " + CATEGORY_MESSAGE.format(category))]
    assert portal.log == []


@pytest.mark.parametrize("call, category", [
    (lambda: performers.get_performers("advancers"), "advancers"),
    (lambda: performers.get_top_gainers(), "advancers"),
    (lambda: performers.get_top_losers("json"), "decliners"),
    (lambda: performers.get_most_active(), "active"),
], ids=["performers", "gainers", "losers", "most active"])
@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind, call, category):
    break_page(PATH, kind, performers)
    assert call() is None
    level, message = log_lines[-1]
    assert level == "ERROR"
    if kind == "no table":  # the page parser's value error
        assert message.startswith(f"Invalid category {category}: ")
    else:
        assert message.startswith(f"Error fetching performers data for {category}: ")


def test_page_with_two_tables(portal, log_lines):
    page = "".join("<table><tr><th>SYMBOL</th><th>PRICE</th><th>CHANGE</th><th>VOLUME</th></tr>"
                   f"<tr><td>{s}</td><td>1.0</td><td>0.1 (1.0%)</td><td>5</td></tr></table>" for s in ("AAA", "BBB"))
    portal.fault(PATH, body=page.encode())
    assert list(performers.get_performers("advancers").index) == ["BBB"]
    assert performers.get_top_losers() is None
    assert log_lines[-1] == ("WARNING", "No performers data parsed for category decliners")


@pytest.mark.parametrize("call, message", [
    (lambda: performers.get_performers(None), "Argument 'category' has incorrect type (expected str, got NoneType)"),
    (lambda: performers.get_top_gainers(format=None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: performers._parse_performers_html(None, None), "Argument 'category' has incorrect type"),
    (lambda: performers._parse_performers_data(None, "active"), "Argument 'data' has incorrect type"),
])
def test_argument_errors(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []


# ---------------------------------------------------------------------------
# The module's own readers


def soup_of(*tables):
    return BeautifulSoup("".join(tables), "html.parser")


def table(head, rows):
    th = "".join(f"<th>{h}</th>" for h in head)
    return "<table><tr>" + th + "</tr>" + "".join(
        "<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" for r in rows) + "</table>"


HEAD = [" Symbol ", "Price", "Change", "Volume"]


@pytest.mark.parametrize("text, change, percent", [
    ("-0.46 (-7.57%)", -0.46, -7.57),
    ("+1.23 (+1.15%)", 1.23, 1.15),
    ("-1,234.50 (-2.1%)", -1234.5, -2.1),  # separators go before the numbers are read
    ("12,345 (0.5%)", 12345.0, 0.5),
    ("0.25", 0.25, 0.0),
    ("(2.5%)", 0.0, 2.5),
    ("N/A", 0.0, 0.0),
    ("None", 0.0, 0.0),
    ("", 0.0, 0.0),
])
def test_change_split(log_lines, text, change, percent):
    df = performers._parse_performers_html(soup_of(table(HEAD, [("AAA", "10", text, "1,000")])), "active")
    assert (df.loc["AAA", "CHANGE"], df.loc["AAA", "%CHANGE"]) == (change, percent)
    assert df.loc["AAA", "VOLUME"] == 1000
    assert [lvl for lvl, _ in log_lines] == ["INFO"]


# Change texts that almost match, each split as the reference below splits it
# with the reader's original patterns (Python's `re`); the percentage's costs
# the square of a long run of digits after "(".
NEAR_MISS_SPLITS = [
    "-0.46 (" + "1" * 3000, "-0.46 (" + "1" * 3000 + "%", "0.5 (1." + "2" * 3000 + "%", "0.5 (-1." + "2" * 3000 + "%)",
    "0.5 (" + "(" * 3000 + "1%)", "1" * 3000 + ".", "(-.5%)", "(5.%)", "(+5.25%)", "(1.2.3%)", "(1%)(2%)",
    "(-1,234.5%)", "+-1 (+-1%)", "\u22120.93 (\u22120.93%)", "\u0661\u0662.5 (\u0661.\u0665%)", "1\u0662 (3\u0664.%)",
    ".5 (.5%)", "5. (5 %)", "0 (0%)", "nan", "N/A", "(2.5%)",
]


def split_reference(text):
    value = text.strip()
    if value.lower() in ("", "nan", "none", "n/a"):
        return 0.0, 0.0
    clean = value.replace(",", "")
    change = re.search(r"^([+-]?\d+\.?\d*)", clean)
    percent = re.search(r"\(([+-]?\d+\.?\d*)%\)", clean)
    return (float(change.group(1)) if change else 0.0), (float(percent.group(1)) if percent else 0.0)


def test_change_split_of_texts_that_almost_match(log_lines):
    # One row per text. The original patterns give the same numbers, only at
    # the square of the text's length.
    rows = [(f"S{i}", "10", html.escape(t), "1") for i, t in enumerate(NEAR_MISS_SPLITS)]
    df = performers._parse_performers_html(soup_of(table(HEAD, rows)), "active")
    keys = [(i, t[:20], len(t)) for i, t in enumerate(NEAR_MISS_SPLITS)]
    assert dict(zip(keys, zip(df["CHANGE"], df["%CHANGE"]))) == dict(zip(keys, map(split_reference, NEAR_MISS_SPLITS)))
    assert [lvl for lvl, _ in log_lines] == ["INFO"]


def test_table_choice_and_row_filter(log_lines):
    rows = [("AAA", "10", "1 (1%)", "5"), ("XD", "1", "0", "1"), (" nc ", "1", "0", "1"), ("BBB", "", "0", "1")]
    tables = [table(HEAD, [("T0", "1", "0", "1")]), table(HEAD, rows), table(HEAD, [("T2", "1", "0", "1")])]
    df = performers._parse_performers_html(soup_of(*tables), "gainers")  # any other text: the second table
    assert list(df.index) == ["AAA"]
    assert list(performers._parse_performers_html(soup_of(*tables), "decliners").index) == ["T2"]
    assert log_lines[-1] == ("INFO", "Successfully parsed performers HTML for decliners: 1 stocks")


def test_table_without_price_or_change(log_lines):
    df = performers._parse_performers_html(soup_of(table(["Symbol", "%Change"], [("AAA", "+1.15%")])), "active")
    assert df.empty and {"PRICE", "CHANGE", "%CHANGE", "VOLUME"} <= set(df.columns)
    only_pct = performers._parse_performers_html(
        soup_of(table(["Symbol", "Price", "%Change"], [("AAA", "5", "+1.15%")])), "active")
    assert (only_pct.loc["AAA", "%CHANGE"], only_pct.loc["AAA", "CHANGE"]) == (1.15, 0.0)


@pytest.mark.parametrize("tables, category, level, message", [
    ([], "active", "WARNING", "No tables found in performers HTML"),
    ([table(HEAD, [("A", "1", "0", "1")])] * 2, "decliners", "WARNING", "Table index 2 not found for category decliners"),
    ([table(HEAD, [])], "active", "WARNING", "Empty DataFrame extracted from performers table"),
    (["<table><tr><td>A</td><td>1</td></tr></table>"], "active", "ERROR", "Error parsing performers HTML: "),
])
def test_table_reader_failures(log_lines, tables, category, level, message):
    assert performers._parse_performers_html(soup_of(*tables), category) is None
    assert log_lines[-1][0] == level and log_lines[-1][1].startswith(message)


def test_feed_reader(log_lines):
    data = {"data": {"active": [{"SYMBOL": "AAA", "PRICE": 1}], "decliners": [{"SYMBOL": "BBB", "PRICE": 2,
                                                                                "CHANGE": -1, "VOLUME": 9}]}}
    df = performers._parse_performers_data(data, "decliners")
    assert list(df.index) == ["BBB"] and df.loc["BBB", "CATEGORY"] == "decliners" and log_lines == []
    whole = performers._parse_performers_data(data, "advancers")  # not a key: the inner dict read as columns
    assert list(whole.columns[:2]) == ["active", "decliners"]
    empty = performers._parse_performers_data({"data": []}, "active")
    assert empty.empty and empty.index.name == "SYMBOL"
    assert list(empty.columns) == ["PRICE", "CHANGE", "VOLUME", "CATEGORY"]
    assert log_lines[-1] == ("WARNING", "Missing columns in performers data: ['SYMBOL', 'PRICE', 'CHANGE', 'VOLUME']")


@pytest.mark.parametrize("payload, level, message", [
    ({"items": []}, "WARNING", "No 'data' key found in performers response"),
    ({"data": 5}, "ERROR", "Error parsing performers data: "),
])
def test_feed_reader_failures(log_lines, payload, level, message):
    assert performers._parse_performers_data(payload, "active") is None
    assert log_lines[-1][0] == level and log_lines[-1][1].startswith(message)
