"""The indices overview, one index's row of it and the home-page tiles over
the replay portal; the overview reader's cell and row rules; the tile
readings (signs written as typographic minus or arrows)."""

from __future__ import annotations

import html
import re

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import gaugeboard
from tests.endpoints.conftest import FAILURES
from tests.replay.data import INDICES
from tests.replay.make_pages import HOME_INDICES, index_quotes

PATH = "/indices"
COLUMNS = ["HIGH", "LOW", "CURRENT", "CHANGE", "PERCENTAGE_CHANGE"]
KEYS = {"HIGH": "high", "LOW": "low", "CURRENT": "current", "CHANGE": "change", "PERCENTAGE_CHANGE": "pct"}


@pytest.fixture
def live(monkeypatch):
    """The live index list without a page read: settable per test."""
    codes = {code: None for code in INDICES}
    monkeypatch.setattr(gaugeboard, "get_dov_gaugeboard_codes", lambda: codes)
    return codes


def test_overview(portal, log_lines):
    df = gaugeboard.get_gaugeboard()
    assert df.index.name == "INDEX" and list(df.index) == INDICES and list(df.columns) == COLUMNS
    quotes = index_quotes()
    for code in INDICES:
        assert {c: df.loc[code, c] for c in COLUMNS} == {c: quotes[code][k] for c, k in KEYS.items()}
    assert log_lines == [("INFO", "Fetching indices snapshot data"),
                         ("INFO", f"Successfully parsed indices snapshot HTML: {len(INDICES)} indices"),
                         ("INFO", f"Successfully fetched indices snapshot data: {len(INDICES)} indices")]
    assert [r["CURRENT"] for r in gaugeboard.get_gaugeboard("json")] == [quotes[c]["current"] for c in INDICES]
    assert isinstance(gaugeboard.get_gaugeboard("JSON"), pd.DataFrame)
    assert len(portal.requests_to(PATH)) == 1  # the live list and the overview share the cached page


def test_live_filter(portal, live, log_lines):
    live.clear()
    live.update({"KSE100": 1, "kse30": 2})
    assert list(gaugeboard.get_gaugeboard().index) == ["KSE100"]
    live.clear()
    empty = gaugeboard.get_gaugeboard()
    assert empty is not None and empty.empty
    assert log_lines[-1] == ("INFO", "Successfully fetched indices snapshot data: 0 indices")
    assert gaugeboard.get_gaugeboard("json") == []
    log_lines.clear()
    assert gaugeboard.get_index_overview("KSE100") is None
    assert all(level == "INFO" for level, _ in log_lines)  # no message of its own


def test_failing_live_list_ends_before_the_page(portal, monkeypatch, log_lines):
    def broken():
        raise KeyError("codes")

    monkeypatch.setattr(gaugeboard, "get_dov_gaugeboard_codes", broken)
    assert gaugeboard.get_gaugeboard() is None
    assert log_lines == [("INFO", "Fetching indices snapshot data"),
                         ("ERROR", "Error fetching indices snapshot data: 'codes'")]
    assert portal.log == []


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, live, break_page, log_lines, kind):
    break_page(PATH, kind, gaugeboard)
    assert gaugeboard.get_gaugeboard() is None
    assert gaugeboard.get_index_overview("KSE100") is None
    if kind == "no table":
        assert log_lines[1:3] == [("WARNING", "No indices table found in HTML"),
                                  ("WARNING", "No indices snapshot data parsed")]
    else:
        assert log_lines[1][0] == "ERROR" and log_lines[1][1].startswith("Error fetching indices snapshot data: ")


@pytest.mark.parametrize("name, found", [("kse100", True), ("KMI30", True), (" KSE100", False), ("KSE-100", False),
                                         ("KSE100\ud800", False)])
def test_one_index_overview(portal, log_lines, name, found):
    df = gaugeboard.get_index_overview(name)
    if not found:
        assert df is None and log_lines[-1] == ("WARNING", f"Index {name} not found in snapshot")
        return
    code = name.upper()
    assert list(df.index) == [code] and list(df.columns) == COLUMNS
    assert df.loc[code, "CURRENT"] == index_quotes()[code]["current"]
    records = gaugeboard.get_index_overview(name, "json")
    assert records == [{c: index_quotes()[code][k] for c, k in KEYS.items()}]


def test_one_index_listed_twice(portal, live, log_lines):
    row = '<tr><td><b>KSE100</b></td><td data-order="2"></td><td data-order="1"></td><td></td><td></td><td></td></tr>'
    portal.fault(PATH, body=f'<table class="tbl"><tbody>{row}{row}</tbody></table>'.encode())
    assert gaugeboard.get_index_overview("KSE100") is None
    assert log_lines[-1][0] == "ERROR" and log_lines[-1][1].startswith("Error fetching index overview for KSE100: ")


# ---------------------------------------------------------------------------
# The overview reader


def overview(*rows, tbody=True):
    body = "".join(rows)
    if tbody:
        body = f"<tbody>{body}</tbody>"
    return BeautifulSoup(f'<table class="tbl"><thead><tr><th>Index</th></tr></thead>{body}</table>', "html.parser")


def index_row(name="<b>KSE100</b>", orders=("1", "2", "3", "4", "5"), extra=""):
    cells = "".join(f'<td data-order="{o}"></td>' if o is not None else "<td></td>" for o in orders)
    return f"<tr><td>{name}</td>{cells}{extra}</tr>"


@pytest.mark.parametrize("order, value", [
    ("161281.76", 161281.76), ("-1521.39", -1521.39), ("12", 12.0), (None, None), ("", None), ("-", None),
    (".", None), ("1,521.39", None), ("+5", None), (" 5", None), ("1e5", None),
])
def test_data_order_values(order, value):
    df = gaugeboard._parse_gaugeboard_html(overview(index_row(orders=(order, "1", "1", "1", "1"))))
    got = df.loc["KSE100", "HIGH"]
    assert (value is None and pd.isna(got)) or got == value


@pytest.mark.parametrize("bad", ["1.2.3", "12-3"])
def test_a_number_that_is_not_one_drops_its_row(log_lines, bad):
    df = gaugeboard._parse_gaugeboard_html(overview(index_row(orders=(bad, "1", "1", "1", "1")),
                                                    index_row("<b>KSE30</b>")))
    assert list(df.index) == ["KSE30"]
    assert log_lines[0][0] == "WARNING" and log_lines[0][1].startswith("Error parsing indices row: ")


def test_rows_skipped_silently(log_lines):
    df = gaugeboard._parse_gaugeboard_html(overview(
        "<tr><th>A</th><th>B</th><th>C</th><th>D</th><th>E</th><th>F</th></tr>",
        index_row(orders=("1", "2", "3", "4")),  # five cells
        index_row("KSE100"),  # no bold name
        index_row("<b> </b>"),
        index_row("<b>kse100</b>", extra="<td data-order='9'></td>"),
    ))
    assert list(df.index) == ["kse100"] and df.loc["kse100", "PERCENTAGE_CHANGE"] == 5.0
    assert log_lines == [("INFO", "Successfully parsed indices snapshot HTML: 1 indices")]


@pytest.mark.parametrize("soup, messages", [
    (overview(index_row(), tbody=False), [("WARNING", "No indices table found in HTML")]),
    (overview(index_row("KSE100")), [("WARNING", "No valid indices data extracted")]),
])
def test_overview_reader_without_rows(log_lines, soup, messages):
    assert gaugeboard._parse_gaugeboard_html(soup) is None
    assert log_lines == messages


def overview_row(name, held=""):
    return f"<tr><td><b>{name}</b>{held}</td>" + '<td data-order="1"></td>' * 5 + "</tr>"


# The rows "table.tbl tbody tr" selects (A to E: a tbody inside a tbody, a row
# holding a table of its own, a table of another class inside a selected row)
# and rows it leaves (x: in a thead, outside any tbody, in a table of another
# class, below a tbody that holds the table.tbl rather than lies inside it).
SELECTED_ROWS = ["A", "B", "C", "D", "E"]
OVERVIEW_ROWS = (
    '<table class="other tbl"><thead>' + overview_row("xHEAD") + "</thead><tbody>" + overview_row("A")
    + "<tbody>" + overview_row("B") + "</tbody>"
    + overview_row("C", "<table><tbody>" + overview_row("D") + "</tbody></table>")
    + "</tbody>" + overview_row("xNOBODY") + "</table>"
    + '<table class="tbll"><tbody>' + overview_row("xCLASS") + "</tbody></table>"
    + '<table><tbody><table class="tbl">' + overview_row("xABOVE") + "</table></tbody></table>"
    + '<div><div><table class="tbl"><tbody>' + overview_row("E") + "</tbody></table></div></div>"
)


@pytest.fixture
def css_searches(monkeypatch):
    """The names of the elements a CSS search (select, select_one) starts
    from while the test runs."""
    from bs4.element import Tag

    names = []
    for method in ("select", "select_one"):
        real = getattr(Tag, method)
        monkeypatch.setattr(Tag, method, lambda self, *a, _real=real, **kw: names.append(self.name) or _real(
            self, *a, **kw))
    return names


# Every selected row is found in one walk (from a document or from an element,
# whose ancestors count), and no CSS search starts from a row or a cell: it
# would climb to the root first, so many rows deep in a page cost rows x depth.
@pytest.mark.parametrize("tokens", [True, False], ids=["class tokens", "class texts"])
@pytest.mark.parametrize("root, names", [
    (lambda soup: soup, SELECTED_ROWS),
    (lambda soup: soup.find("tbody"), ["A", "B", "C", "D"]),
    (lambda soup: soup.find("table", class_="tbll"), None),
], ids=["document", "tbody", "other table"])
def test_overview_rows_found_as_css_selects_them(css_searches, log_lines, root, names, tokens):
    # (a document whose class attributes are kept as one text each is read
    # by CSS searches, as before)
    more = {} if tokens else {"multi_valued_attributes": None}
    soup = BeautifulSoup("<html><body>" + OVERVIEW_ROWS + "</body></html>", "html.parser", **more)
    at = root(soup)
    selected = [tr.td.b.get_text() for tr in at.select("table.tbl tbody tr")]
    assert selected == (names or [])
    del css_searches[:]
    df = gaugeboard._parse_gaugeboard_html(at)
    assert (df is None and names is None) or list(df.index) == names
    assert (css_searches == []) == tokens


# ---------------------------------------------------------------------------
# Home-page tiles

HOME = "/"


def test_home_tiles(portal, log_lines):
    df = gaugeboard.get_homepage_gaugeboard()
    assert df.index.name == "NAME" and list(df.index) == HOME_INDICES
    assert list(df.columns) == ["VALUE", "VALUE_RAW", "CHANGE", "CHANGE_RAW", "CHANGE_PERCENT", "CHANGE_PERCENT_RAW",
                                "DATE"]
    quotes = index_quotes()
    for code in HOME_INDICES:
        assert df.loc[code, "VALUE"] == quotes[code]["current"]
        assert df.loc[code, "CHANGE"] == quotes[code]["change"]  # whatever marks the sign
        assert df.loc[code, "CHANGE_PERCENT"] == quotes[code]["pct"]
    assert df.loc["KSE100", "CHANGE_RAW"].startswith("\u2212")  # raw texts kept, typographic minus included
    assert df.loc["KSE30", "CHANGE_RAW"].startswith("\u25bc")
    assert log_lines[-1] == ("INFO", f"Successfully fetched homepage indices snapshot: {len(HOME_INDICES)} indices")
    assert [r["VALUE"] for r in gaugeboard.get_homepage_gaugeboard("json")] == [quotes[c]["current"]
                                                                                 for c in HOME_INDICES]
    assert len(portal.requests_to(HOME)) == 1


def tile(name="KSE100", value="161,281.76", change="-1,521.39", changep="(-0.93%)", date="Dec 16"):
    parts = [("name", name), ("val", value), ("change", change), ("changep", changep), ("date", date)]
    inner = "".join(f'<div class="topIndices__item__{k}">{v}</div>' for k, v in parts if v is not None)
    return f'<div class="topIndices__item">{inner}</div>'


def tiles_page(portal, *tiles):
    portal.fault(HOME, body=("<html><body>" + "".join(tiles) + "</body></html>").encode("utf-8"))


@pytest.mark.parametrize("part, text, value", [
    ("change", "-1,521.39", -1521.39), ("change", "+1,521.39", 1521.39), ("change", "\u22121,521.39", -1521.39),
    ("change", "\u25bc 1,521.39", -1521.39), ("change", "\u2193 12.5", -12.5), ("change", "\u25b2 1,521.39", 1521.39),
    ("change", "\u2191 12.5", 12.5), ("change", "-", None), ("change", "n/a", None), ("change", "1.2 (0.5%)", None),
    ("changep", "(+0.93%)", 0.93), ("changep", "(-0.93%)", -0.93), ("changep", "(\u22120.93%)", -0.93),
    ("changep", "\u25bc (0.93%)", -0.93), ("changep", "\u2191 (0.93%)", 0.93), ("changep", "-0.93%", None),
    ("changep", "(0.93 %)", None), ("changep", "(.93%)", None), ("changep", "(1,234.5%)", None),
])
def test_tile_change_texts(portal, part, text, value):
    tiles_page(portal, tile(**{part: text}))
    column = {"change": "CHANGE", "changep": "CHANGE_PERCENT"}[part]
    df = gaugeboard.get_homepage_gaugeboard()
    got = df.loc["KSE100", column]
    assert (value is None and pd.isna(got)) or got == value
    assert df.loc["KSE100", column + "_RAW"] == text  # the raw text is kept as it is


# Percentage texts that almost match, each read as the reference below reads
# it with the tile reader's original pattern (Python's `re`), whose cost is the
# square of a long run of digits after "(".
NEAR_MISS_PERCENTS = [
    "(" + "1" * 3000, "(" + "1" * 3000 + "%", "(1." + "2" * 3000 + "%", "(+1." + "2" * 3000 + "%)",
    "\u25bc (" + "9" * 3000 + ".5%)", "(" * 3000 + "1%)", "(-.5%)", "(5.%)", "(\u22125.%)", "(1.2.3%)", "(1%)(2%)",
    "(+-1%)", "(--1%)", "\u2193 (\u0661\u0662.\u0665%)", "(1\u0662%)", "(0%)", "((0.93%)", "x(0.93%)y", "0.93%)",
]


def tile_percent_reference(text):
    s = text.replace("\u2212", "-")
    match = re.search(r"\(([+-]?\d+\.?\d*)%\)", s)
    if not match:
        return None
    value = float(match.group(1))
    return -abs(value) if "\u25bc" in s or "\u2193" in s else value


def test_tile_percentages_that_almost_match(portal):
    # One tile per text. The original pattern gives the same numbers, only at
    # the square of the text's length.
    tiles_page(portal, *(tile(name=f"T{i}", changep=html.escape(t)) for i, t in enumerate(NEAR_MISS_PERCENTS)))
    df = gaugeboard.get_homepage_gaugeboard()
    keys = [(i, t[:20], len(t)) for i, t in enumerate(NEAR_MISS_PERCENTS)]
    got = [None if pd.isna(v) else v for v in df["CHANGE_PERCENT"]]
    assert dict(zip(keys, got)) == dict(zip(keys, map(tile_percent_reference, NEAR_MISS_PERCENTS)))
    assert df["CHANGE_PERCENT_RAW"].tolist() == NEAR_MISS_PERCENTS


def test_tile_parts(portal, log_lines):
    tiles_page(portal, tile(name=None), tile(name="  "), tile(name="BARE", value=None, change=None, changep=None,
                                                               date=None),
               tile(name="EMPTY", value=""), tile(name="KSE30"), tile(name="KSE30", value="1,0"))
    df = gaugeboard.get_homepage_gaugeboard()
    assert list(df.index) == ["BARE", "EMPTY", "KSE30", "KSE30"]
    assert df.loc["BARE"].isna().all()
    assert df.loc["EMPTY", "VALUE_RAW"] == "" and pd.isna(df.loc["EMPTY", "VALUE"])
    assert df["VALUE"].tolist()[2:] == [161281.76, 10.0]
    assert [lvl for lvl, _ in log_lines] == ["INFO", "INFO"]


# Tiles nested in one another: each tile's parts are the first divs of their
# classes anywhere inside it (here placed after the tiles inside it, in a
# comment or a script, or holding a tile themselves), read as a search of
# each tile would read them, without any such search.
NESTED_TILES = (
    '<div class="topIndices__item"><div class="topIndices__item__date">D0</div>'
    '<div class="topIndices__item__name">OUTER<div class="topIndices__item">'
    '<div class="topIndices__item__name">HELD</div><div class="topIndices__item__change">\u25bc 2</div></div></div>'
    '<div class="topIndices__item"><div class="topIndices__item">'
    '<div class="topIndices__item__name">IN<!-- note --><script>x</script>NER</div></div>'
    '<div class="topIndices__item__val">1,5</div></div>'
    '<div class="topIndices__item__changep">(+1.5%)</div></div>'
    + tile(name="SIDE")
)


def tiles_as_searched(html):
    """(name, raw value, raw change, raw percentage, date) of every named
    tile, each part found by a search of its tile."""
    classes = ["name", "val", "change", "changep", "date"]
    out = []
    for t in BeautifulSoup(html, "html.parser").find_all("div", class_="topIndices__item"):
        parts = [t.find("div", class_="topIndices__item__" + c) for c in classes]
        texts = tuple(None if p is None else p.get_text().strip() for p in parts)
        if texts[0]:
            out.append(texts)
    return out


# A document whose class attributes are kept as one text each is read by the
# searches themselves, as before.
@pytest.mark.parametrize("tokens", [True, False], ids=["class tokens", "class texts"])
def test_nested_tiles_read_as_searched_without_a_search_per_tile(portal, monkeypatch, tokens):
    import functools

    from bs4.element import Tag

    if not tokens:
        monkeypatch.setattr(gaugeboard, "BeautifulSoup", functools.partial(BeautifulSoup,
                                                                           multi_valued_attributes=None))
    tiles_page(portal, NESTED_TILES)
    searched = []
    real = Tag.find
    monkeypatch.setattr(Tag, "find", lambda self, *a, **kw: searched.append(self.name) or real(self, *a, **kw))
    df = gaugeboard.get_homepage_gaugeboard()
    monkeypatch.undo()
    expected = tiles_as_searched("<html><body>" + NESTED_TILES + "</body></html>")
    assert [r[0] for r in expected] == ["OUTERHELD\u25bc 2", "HELD", "INNER", "INNER", "SIDE"]
    raw = ["VALUE_RAW", "CHANGE_RAW", "CHANGE_PERCENT_RAW", "DATE"]
    read = [tuple(None if pd.isna(v) else v for v in row) for row in zip(df.index, *(df[c] for c in raw))]
    assert read == expected
    assert df["VALUE"].tolist()[::2] == [15.0, 15.0, 161281.76] and df["CHANGE"].tolist()[:2] == [-2.0, -2.0]
    assert (searched == []) == tokens


# Tiles may nest as deep as tables: a page whose tiles nest deeper is refused
# before any reading, as one whose tables do. Tiles side by side never add up.
@pytest.mark.parametrize("depth, groups", [(8, 1), (8, 40), (9, 1)])
def test_tiles_nested_deeper_than_tables_may(portal, log_lines, depth, groups):
    nest = '<div class="topIndices__item"><div class="topIndices__item__name">N</div>' * depth + "</div>" * depth
    tiles_page(portal, nest * groups)
    df = gaugeboard.get_homepage_gaugeboard()
    if depth <= 8:
        assert list(df.index) == ["N"] * depth * groups
    else:
        assert df is None
        assert log_lines[-1] == ("ERROR", "Error fetching homepage indices snapshot: Elements of class "
                                          "'topIndices__item' nested 9 deep refused: at most 8 may nest in one another")


@pytest.mark.parametrize("kind", FAILURES)
def test_home_failure_roads(portal, break_page, log_lines, kind):
    break_page(HOME, kind, gaugeboard)
    assert gaugeboard.get_homepage_gaugeboard() is None
    if kind == "no table":  # a page without tiles
        assert log_lines[-1] == ("WARNING", "No homepage indices data extracted")
    else:
        assert log_lines[-1][0] == "ERROR"
        assert log_lines[-1][1].startswith("Error fetching homepage indices snapshot: ")


@pytest.mark.parametrize("call, message", [
    (lambda: gaugeboard.get_gaugeboard(None), "Argument 'format' has incorrect type (expected str, got NoneType)"),
    (lambda: gaugeboard.get_index_overview(None), "Argument 'index_name' has incorrect type"),
    (lambda: gaugeboard.get_homepage_gaugeboard(format=b"json"), "Argument 'format' has incorrect type"),
])
def test_argument_errors(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []
