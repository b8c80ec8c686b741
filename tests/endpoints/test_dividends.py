"""Dividend getters over the replay quote website, and the card and history
readers on small pages."""

from __future__ import annotations

import pandas as pd
import pytest

from tarnwick.endpoints import dividends
from tests.endpoints.conftest import FAILURES
from tests.replay.data import COMPANIES

HISTORY = ["EX-DIVIDEND DATE", "CASH AMOUNT", "RECORD DATE", "PAY DATE"]


def path(symbol: str) -> str:
    return f"/quote/dov/{symbol}/dividend/"


def values(df) -> list:
    return [[None if pd.isna(v) else v for v in row] for row in df.itertuples(index=False)]


# ---------------------------------------------------------------------------
# Getters end to end


@pytest.mark.parametrize("given, symbol", [("OGDC", "OGDC"), ("engro", "ENGRO"), (" hbl", "HBL")])
def test_summary(portal, log_lines, given, symbol):
    df = dividends.get_dividend_info(given)
    summary = COMPANIES[symbol]["dividends"]["summary"]
    assert list(df.columns) == [label.upper() for label, _ in summary]
    assert values(df) == [[value for _, value in summary]]
    assert df.index.name == "SYMBOL" and list(df.index) == [0]
    assert [r.path for r in portal.log] == [path(symbol)]
    assert log_lines == [("INFO", f"Fetching dividend summary for {symbol}")]
    # the records hold the page's values only, not the row numbers
    assert dividends.get_dividend_info(given, "json") == [{label.upper(): value for label, value in summary}]


@pytest.mark.parametrize("symbol", ["OGDC", "PSO"])
def test_history(portal, log_lines, symbol):
    df = dividends.get_dividend_history(symbol.lower())
    history = COMPANIES[symbol]["dividends"]["history"]
    # The page's first table is another one; the history table is found by its
    # header. A first row without a pay date keeps the pay date column.
    assert list(df.columns) == HISTORY
    assert values(df) == [row + [None] * (4 - len(row)) for row in history]
    assert df.index.name == "SYMBOL" and list(df.index) == list(range(len(history)))
    assert log_lines == [("INFO", f"Fetching dividend history for {symbol}")]
    records = dividends.get_dividend_history(symbol, "json")
    assert records == [dict(zip(HISTORY, row + [None] * (4 - len(row)))) for row in history]
    assert isinstance(dividends.get_dividend_history(symbol, "JSON"), pd.DataFrame)


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page(path("OGDC"), kind, dividends, fetch_name="get_html")
    assert dividends.get_dividend_info("OGDC") is None
    assert dividends.get_dividend_history("OGDC") is None
    if kind == "no table":
        assert log_lines == [("INFO", "Fetching dividend summary for OGDC"),
                             ("WARNING", "No dividend summary parsed for OGDC"),
                             ("INFO", "Fetching dividend history for OGDC"),
                             ("WARNING", "No dividend history found for OGDC")]
    else:
        assert [m for level, m in log_lines if level == "ERROR"] == ["Failed to fetch dividend page for OGDC"] * 2


def test_symbol_checks(portal, log_lines):
    assert dividends.get_dividend_info("og dc") is None
    assert dividends.get_dividend_history("og dc", "json") is None
    errors = [m for level, m in log_lines if level == "ERROR"]
    assert errors[0].startswith("Error fetching dividend summary for og dc: ")
    assert errors[1].startswith("Error fetching dividend history for og dc: ")
    assert portal.log == []
    with pytest.raises(TypeError):
        dividends.get_dividend_history(None)


def test_module_names():
    assert dividends.__all__ == ["get_dividend_info", "get_dividend_history"]


# ---------------------------------------------------------------------------
# Readers on small pages, served by the replay website


@pytest.fixture
def serve(portal, monkeypatch):
    """serve(html): the dividend page of OGDC answers with this body."""

    def apply(html: str):
        portal.fault(path("OGDC"), body=f"<html><body>{html}</body></html>".encode())

    return apply


def cards(*texts) -> str:
    return '<div class="grid">' + "".join(f"<div>{t}</div>" for t in texts) + "</div>"


@pytest.mark.parametrize("html, expected", [
    (cards("<span>Dividend Yield</span> <span>5.23%</span>"), {"DIVIDEND YIELD": "5.23%"}),
    # A card holding the label alone, met first, gives an empty value.
    (cards("Annual Dividend", "Annual Dividend Rs 2.50"), {"ANNUAL DIVIDEND": ""}),
    # The label must open the card, in its own letter case.
    (cards("Annual dividend 2.50", "Forward Dividend Yield 4%", "Payout Ratio 30%"), {"PAYOUT RATIO": "30%"}),
    # Every occurrence of the label goes.
    (cards("Payout Frequency Quarterly (Payout Frequency may change)"),
     {"PAYOUT FREQUENCY": "Quarterly ( may change)"}),
    # Nested cards: the outer one comes first; columns follow the label order.
    ('<div class="grid"><div><div>Dividend Growth</div><div>3%</div></div>'
     "<div>Ex-Dividend Date Mar 03, 2026</div></div>",
     {"EX-DIVIDEND DATE": "Mar 03, 2026", "DIVIDEND GROWTH": "3%"}),
    # A card's text is its strings' text: comments, scripts, styles and
    # templates are none of it, character data is; blank cards are passed
    # over.
    (cards("<!-- Payout Ratio 1% -->Dividend Yield<!-- 9% --> 5%", "<![CDATA[Annual Dividend]]> Rs 3",
           "<script>Payout Ratio 2%</script><style>x</style>Payout Frequency Monthly",
           "<template>Dividend Growth 4%</template>", " ", "Dividend Growth<template>x</template> 5%"),
     {"DIVIDEND YIELD": "5%", "ANNUAL DIVIDEND": "Rs 3", "PAYOUT FREQUENCY": "Monthly", "DIVIDEND GROWTH": "5%"}),
])
def test_summary_cards(serve, html, expected):
    serve(html)
    df = dividends.get_dividend_info("OGDC")
    assert list(df.columns) == list(expected) and values(df) == [list(expected.values())]


def test_nested_cards_are_read_in_one_walk(serve, monkeypatch):
    # Every div inside the grid is a card and holds the cards inside it: the
    # page's strings are read once, not once per card around them.
    from bs4.element import Tag

    texts = []
    real = Tag.get_text
    monkeypatch.setattr(Tag, "get_text", lambda self, *a, **kw: texts.append(self) or real(self, *a, **kw))
    serve('<div class="grid">' + "<div>" * 60 + "Payout Ratio <b>30%</b>" + "</div>" * 60 + "</div>")
    df = dividends.get_dividend_info("OGDC")
    assert list(df.columns) == ["PAYOUT RATIO"] and values(df) == [["30%"]]
    assert texts == []


def history_table(head, *rows, cls="") -> str:
    th = "".join(f"<th>{h}</th>" for h in head)
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" if isinstance(r, tuple) else r for r in rows)
    return f'<table class="{cls}"><thead><tr>{th}</tr></thead><tbody>{body}</tbody></table>'


OTHER = history_table(["Key", "Value"], ("Previous Close", "100.00"))


@pytest.mark.parametrize("html, columns, rows", [
    # The header marks the table, stripped and in any case.
    (OTHER + history_table([" ex-dividend DATE ", "Cash"], ("Jan 02, 2026", "Rs 1")),
     HISTORY[:2], [["Jan 02, 2026", "Rs 1"]]),
    # Without the header, the first table.
    (OTHER + history_table(["Date", "Cash"], ("Jan 02, 2026", "Rs 1")), HISTORY[:2], [["Previous Close", "100.00"]]),
    # The widest row names the columns; shorter rows end in missing values.
    (history_table(["Ex-Dividend Date"], ("A", "B", "C"), ("D", "E", "F", "G"), ("H",)), HISTORY,
     [["A", "B", "C", None], ["D", "E", "F", "G"], ["H", None, None, None]]),
    # Header cells and rows of th cells only are not read.
    (history_table(["Ex-Dividend Date"], "<tr><th>x</th><th>y</th></tr>", ("A", "B")), HISTORY[:2], [["A", "B"]]),
])
def test_history_table(serve, html, columns, rows):
    serve(html)
    df = dividends.get_dividend_history("OGDC")
    assert list(df.columns) == columns and values(df) == rows


@pytest.mark.parametrize("html, level, message", [
    (history_table(["Ex-Dividend Date"], ("A", "B", "C", "D", "E")), "ERROR",
     "Error fetching dividend history for OGDC: a dividend history row has 5 cells, more than the 4 known columns"),
    (history_table(["Ex-Dividend Date"], "<tr><th>x</th></tr>"), "WARNING", "No dividend history found for OGDC"),
    ("<p>No table</p>", "WARNING", "No dividend history found for OGDC"),
])
def test_history_without_a_table(serve, log_lines, html, level, message):
    serve(html)
    assert dividends.get_dividend_history("OGDC") is None
    assert log_lines[-1] == (level, message)


@pytest.fixture
def table_selects(monkeypatch):
    """How often `select` is called on a table element while the test runs."""
    from bs4.element import Tag

    calls = []
    real = Tag.select

    def counted(self, *args, **kwargs):
        if self.name == "table":
            calls.append(args)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(Tag, "select", counted)
    return calls


@pytest.mark.parametrize("unclosed", [0, 7])
def test_history_table_found_in_one_walk(portal, table_selects, unclosed):
    # Unclosed table tags before the page's tables (seven: the tables then nest
    # eight deep, as deep as a page may nest them): the history table is found
    # without reading every table's cells once per table around them.
    from tests.replay.server import _page

    body = _page(path("OGDC"))[0].decode("utf-8")
    at = body.index("<table")
    portal.fault(path("OGDC"), body=(body[:at] + "<table>" * unclosed + body[at:]).encode())
    df = dividends.get_dividend_history("OGDC")
    assert df is not None and len(df) >= len(COMPANIES["OGDC"]["dividends"]["history"])
    assert table_selects == [("tbody tr",)]  # the history rows only
