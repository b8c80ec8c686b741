"""Announcements getter over the replay portal, and the announcement reader on
small pages (which tables count, rows, links)."""

from __future__ import annotations

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import announcements, constants
from tests.endpoints.conftest import FAILURES
from tests.replay.data import COMPANIES

COLUMNS = ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"]


def expected_rows(symbol: str, base: str) -> list:
    out = []
    for section, rows in COMPANIES[symbol]["announcements"].items():
        for date, title, image, pdf, _ in rows:
            out.append((date, title, section, base + "/download/image/" + image if image else None,
                        base + pdf if pdf else None))
    return out


def as_rows(df) -> list:
    return [(date, *(None if pd.isna(v) else v for v in values))
            for (_, date), values in zip(df.index, df[COLUMNS].itertuples(index=False))]


# ---------------------------------------------------------------------------
# Getter end to end


@pytest.mark.parametrize("given, symbol", [("OGDC", "OGDC"), ("luck", "LUCK"), (" mari ", "MARI")])
def test_announcements(portal, log_lines, given, symbol):
    df = announcements.get_announcements(given)
    assert list(df.index.names) == ["SYMBOL", "DATE"] and list(df.columns) == COLUMNS
    assert set(df.index.get_level_values("SYMBOL")) == {symbol}
    # The financials tables on the same page are not announcement tables and
    # take no section.
    assert as_rows(df) == expected_rows(symbol, portal.url)
    n = len(df)
    assert [r.path for r in portal.log] == [f"/company/{symbol}"]
    assert log_lines == [
        ("INFO", f"Fetching announcements data for {given}"),
        ("INFO", f"Successfully parsed announcements HTML for {given}: {n} announcements"),
        ("INFO", f"Successfully fetched announcements data for {given}: {n} announcements"),
    ]


def test_announcements_formats(portal):
    records = announcements.get_announcements("OGDC", "json")
    rows = expected_rows("OGDC", portal.url)
    assert [(r["DATE"], r["TITLE"], r["SECTION"], r["IMAGE_LINK"], r["PDF_LINK"]) for r in records] == rows
    for other in ("JSON", "dataframe", "csv"):
        assert isinstance(announcements.get_announcements("OGDC", other), pd.DataFrame)


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page("/company/OGDC", kind, announcements, fetch_name="get_html")
    df = announcements.get_announcements("OGDC")
    if kind == "no table":
        # A page without announcements: the empty table, or [] for any other format.
        assert df.empty and list(df.columns) == COLUMNS and df.index.name == "SYMBOL"
        assert log_lines[1:] == [("WARNING", "No announcement tables found in HTML"),
                                 ("WARNING", "No announcements data found for OGDC")]
        assert announcements.get_announcements("OGDC", "json") == []
        assert announcements.get_announcements("OGDC", "csv") == []
        return
    assert df is None
    assert log_lines[1:] == [("ERROR", "Failed to fetch announcements data for OGDC")]


def test_parser_failure_is_no_answer_not_an_empty_one(portal, log_lines, monkeypatch):
    monkeypatch.setattr(announcements, "get_html", lambda url: "<not a document>")
    assert announcements.get_announcements("OGDC") is None
    assert announcements.get_announcements("OGDC", "json") is None
    assert [level for level, _ in log_lines] == ["INFO", "ERROR"] * 2
    assert log_lines[1][1].startswith("Error parsing announcements HTML: ")


def test_symbol_checks(portal, log_lines, monkeypatch):
    assert announcements.get_announcements("OG DC") is None
    assert log_lines[-1][1].startswith("Error fetching announcements data for OG DC: ")
    monkeypatch.setattr(announcements, "validate_symbol", lambda symbol: None)
    assert announcements.get_announcements("OGDC") is None
    assert log_lines[-1] == ("ERROR", "Invalid symbol: OGDC")
    assert portal.log == []
    with pytest.raises(TypeError):
        announcements.get_announcements("OGDC", format=1)


# ---------------------------------------------------------------------------
# The reader on small pages

BASE = "http://portal.invalid:8080"


@pytest.fixture
def base(monkeypatch):
    monkeypatch.setattr(constants, "PORTAL_BASE_URL", BASE + "/")
    return BASE


def table(*rows, cls="tbl") -> str:
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" if isinstance(r, tuple) else r for r in rows)
    return f'<table class="{cls}"><thead><tr><th>Date</th><th>Title</th><th>Doc</th></tr></thead><tbody>{body}</tbody></table>'


def tab(*tables) -> str:
    return '<div class="tabs__panel">' + "".join(tables) + "</div>"


def parse(html: str, symbol="abc"):
    return announcements._parse_announcements_html(BeautifulSoup(f"<html><body>{html}</body></html>", "html.parser"),
                                                   symbol)


def links(cell: str):
    df = parse(tab(table(("Jan 02, 2026", "Notice", cell))))
    image, pdf = df.iloc[0]["IMAGE_LINK"], df.iloc[0]["PDF_LINK"]
    return (None if pd.isna(image) else image, None if pd.isna(pdf) else pdf)


@pytest.mark.parametrize("cell, expected", [
    ('<a href="/files/2023/result.pdf" target="_blank">PDF</a>', (None, BASE + "/files/2023/result.pdf")),
    ('<a href="files/a.pdf" target="_blank">PDF</a>', (None, BASE + "/files/a.pdf")),
    (f'<a href="{BASE}/b.pdf" target="_blank">PDF</a>', (None, BASE + "/b.pdf")),
    ('<a href="javascript:;" data-images="x.gif">View</a>', (BASE + "/download/image/x.gif", None)),
    ('<a href="/d.pdf" target="_blank" data-images="y.gif">View</a>', (BASE + "/download/image/y.gif", BASE + "/d.pdf")),
    ('<a data-images="">View</a>', (BASE + "/download/image/", None)),
    # Only an anchor that opens a new window gives the document.
    ('<a href="/d.pdf" target="_self">PDF</a><a href="/e.pdf">PDF</a>', (None, None)),
    ('<a href="/e.pdf">PDF</a><a href="/f.pdf" target="_blank">PDF</a>', (None, BASE + "/f.pdf")),
    # Links that would leave the portal are left missing.
    ('<a href="//other.invalid/a.pdf" target="_blank">PDF</a>', (None, None)),
    ('<a href="https://elsewhere.invalid/a.pdf" target="_blank">PDF</a>', (None, None)),
    ('<a href="javascript:alert(1)" target="_blank">PDF</a>', (None, None)),
    ('<a href="http://portal.invalid:9090/a.pdf" target="_blank">PDF</a>', (None, None)),
    ('<a href="http://user@portal.invalid:8080/a.pdf" target="_blank">PDF</a>', (None, None)),
    ('<a href="http://[::1/a.pdf" target="_blank">PDF</a>', (None, None)),
    ('-', (None, None)),
])
def test_links(base, cell, expected):
    assert links(cell) == expected


def test_sections_by_position(base, log_lines):
    row = ("Jan 02, 2026", "Notice", "-")
    facts = ('<div id="financials">' + tab(table(("Sales", "1", "2"))) + "</div>"
             + '<div class="company__ratios">' + tab(table(("PEG", "1", "2"))) + "</div>"
             + '<div id="profile">' + tab(table(("A", "B", "C"))) + "</div>"
             + '<div id="equity">' + tab(table(("A", "B", "C"))) + "</div>")
    html = facts + "".join(tab(table(row)) for _ in range(5)) + table(("Outside", "panel", "-"))
    df = parse(html)
    assert df["SECTION"].tolist() == ["Financial Results", "Board Meetings", "Others"]
    assert parse(tab(table(row)))["SECTION"].tolist() == ["Financial Results"]
    assert [m for _, m in log_lines if m.startswith("Successfully")] == [
        "Successfully parsed announcements HTML for abc: 3 announcements",
        "Successfully parsed announcements HTML for abc: 1 announcements"]


def test_rows(base, log_lines):
    html = tab(table(
        ("Jan 02, 2026", "Two cells"),
        ("", "No date", "-"),
        ("Jan 03, 2026", "  ", "-"),
        "<tr><th>Jan 04, 2026</th><td>Header row</td><td>-</td></tr>",
        ("Jan 05, 2026", "Kept", "-"),
        ("Jan 05, 2026", "Same day", "-", "ignored"),
    ))
    df = parse(html, "x1")
    assert list(df.index) == [("X1", "Jan 05, 2026"), ("X1", "Jan 05, 2026")]
    assert df["TITLE"].tolist() == ["Kept", "Same day"]
    assert all(level == "INFO" for level, _ in log_lines)


@pytest.mark.parametrize("html, warning", [
    ("<table class='tbl'><tbody><tr><td>a</td><td>b</td><td>c</td></tr></tbody></table>",
     "No announcement tables found in HTML"),
    (tab(table(("", "", ""))), "No valid announcement data extracted"),
])
def test_nothing_found_is_the_empty_table(base, log_lines, html, warning):
    df = parse(html)
    assert df.empty and list(df.columns) == COLUMNS and df.index.name == "SYMBOL"
    assert log_lines == [("WARNING", warning)]
