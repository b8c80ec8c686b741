"""Company snapshot getter over the replay portal, and the tab reader on small
pages."""

from __future__ import annotations

import pytest
from bs4 import BeautifulSoup

from tarnwick.endpoints import snapshot
from tests.endpoints.conftest import FAILURES
from tests.replay.data import BY_SYMBOL
from tests.replay.make_pages import company_stats


def test_snapshot(portal, log_lines):
    tabs = snapshot.get_snapshot(" hbl")
    assert type(tabs) is dict and list(tabs) == ["REG", "FUT"]
    reg = company_stats("HBL")
    assert list(tabs["REG"]) == [label for label, _ in reg]
    assert tabs["REG"]["Volume"] == BY_SYMBOL["HBL"]["volume"]
    low, high = tabs["REG"]["Day Range"]
    assert (low, high) == (tabs["REG"]["Low"], tabs["REG"]["High"])
    assert tabs["REG"]["Free Float"] == "N/A"
    assert list(tabs["FUT"]) == ["Open", "High", "Low", "Volume", "LDCP"]
    assert [r.path for r in portal.log] == ["/company/HBL"]
    assert log_lines == [("INFO", "Fetching snapshot data for  hbl"),
                         ("INFO", "Successfully fetched snapshot data for  hbl: 2 tabs")]
    # Every format answers the dict.
    assert snapshot.get_snapshot("HBL", format="json") == tabs


@pytest.mark.parametrize("kind", FAILURES)
def test_failure_roads(portal, break_page, log_lines, kind):
    break_page("/company/HBL", kind, snapshot, fetch_name="get_html")
    assert snapshot.get_snapshot("HBL") is None
    if kind == "no table":
        assert log_lines[-1] == ("WARNING", "No snapshot data parsed for HBL")
    else:
        assert log_lines[-1] == ("ERROR", "Failed to fetch snapshot data for HBL")


@pytest.mark.parametrize("symbol", ["", ".", "..", "HBL/../x", "H BL", "HBL?x=1", "HBL\ud800"])
def test_symbol_stays_in_one_path_segment(portal, log_lines, symbol):
    assert snapshot.get_snapshot(symbol) is None
    assert portal.log == []
    assert log_lines == [("ERROR", f"Invalid symbol: {symbol}")]


def test_argument_types(portal):
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        snapshot.get_snapshot(None)
    with pytest.raises(TypeError, match="Argument 'format' has incorrect type"):
        snapshot.get_snapshot("HBL", None)
    assert portal.log == []


def panel(name: str, items: dict, extra: str = "") -> str:
    stats = "".join(f'<div class="stats_item"><div class="stats_label">{k}</div><div class="stats_value">{v}</div>'
                    "</div>" for k, v in items.items())
    return f'<div class="tabs__panel" data-name=\'{name}\'><div class="stats">{stats}</div>{extra}</div>'


def parse(html: str):
    return snapshot._parse_snapshot_html(BeautifulSoup(f"<html><body>{html}</body></html>", "html.parser"))


def test_reader_on_small_pages():
    # Tabs in page order; a tab without stats is left out; a repeated name keeps its first panel.
    html = (panel("FUT", {"Open": "1.50"}) + '<div class="tabs__panel" data-name="Annual"><table></table></div>'
            + panel("REG", {"LDCP": "2.00", "Change": "-0.5%"}) + panel("FUT", {"Open": "9.99"}))
    assert parse(html) == {"FUT": {"Open": 1.5}, "REG": {"LDCP": 2.0, "Change": -0.5}}
    assert parse("<p>nothing</p>") is None


def test_tab_names_cannot_steer_the_selector():
    # A name written to break out of the attribute test would otherwise pick
    # the other panel (or every panel) for its stats.
    hostile = 'x"],.tabs__panel[data-name="REG'
    html = panel("REG", {"Open": "1.00"}) + panel(hostile.replace('"', "&quot;"), {"Open": "2.00"})
    assert parse(html) == {"REG": {"Open": 1.0}, hostile: {"Open": 2.0}}


@pytest.mark.parametrize("replaced", [False, True])
def test_tabs_are_found_in_one_pass(monkeypatch, replaced):
    # Many tabs: each panel is picked from one pass over the panels, not one
    # search of the page per tab. A replaced extractor is still called with
    # each tab's selector.
    from bs4.element import Tag

    searches = []
    real_select_one = Tag.select_one
    monkeypatch.setattr(Tag, "select_one", lambda self, selector, *a, **kw: searches.append(selector) or
                        real_select_one(self, selector, *a, **kw))
    calls = []
    if replaced:
        real = snapshot.extract_stats_items
        monkeypatch.setattr(snapshot, "extract_stats_items", lambda soup, selector: calls.append(selector) or real(
            soup, selector))
    names = [f"T{i}" for i in range(60)]
    html = "".join(panel(name, {"Open": str(i)} if i % 2 else {}) for i, name in enumerate(names))
    assert parse(html) == {name: {"Open": float(i)} for i, name in enumerate(names) if i % 2}
    tab_searches = [selector for selector in searches if selector.startswith(".tabs__panel")]
    assert tab_searches == calls == ([f".tabs__panel[data-name=T{i}]" for i in range(60)] if replaced else [])


def test_a_name_picks_the_panel_its_selector_picks():
    # Escaping writes U+0000 as U+FFFD: the tab named with U+0000 reads the
    # panel named with U+FFFD, as its selector does; each tab has a dict of
    # its own. A repeated name whose first panel has no stats stays out.
    html = (panel("a\x00", {"Open": "1"}) + panel("a\ufffd", {"Open": "2"}) + panel("E", {})
            + panel("E", {"Open": "3"}) + panel("b\x00", {"Open": "4"}))
    tabs = parse(html)
    assert tabs == {"a\x00": {"Open": 2.0}, "a\ufffd": {"Open": 2.0}}
    assert tabs["a\x00"] is not tabs["a\ufffd"]


def nested_panels(depth):
    return "".join(f'<div class="tabs__panel" data-name="P{k}"><div class="stats_item"><div class="stats_label">'
                   f'A</div><div class="stats_value">{k}</div></div>' for k in range(depth)) + "</div>" * depth


def test_panels_nest_at_most_eight_deep(portal, log_lines):
    # A panel's stats hold those of every panel inside it.
    assert list(parse(nested_panels(8))) == [f"P{k}" for k in range(8)]
    assert log_lines == []
    assert parse(nested_panels(9)) is None
    refusal = "Elements of class 'tabs__panel' nested 9 deep refused: at most 8 may nest in one another"
    assert log_lines == [("ERROR", "Error parsing company snapshot: " + refusal)]
    log_lines.clear()
    portal.rewrite(lambda page: page.replace("<main>", "<main>" + nested_panels(9)))
    assert snapshot.get_snapshot("HBL") is None
    assert log_lines == [("INFO", "Fetching snapshot data for HBL"),
                         ("ERROR", "Error parsing company snapshot: " + refusal),
                         ("WARNING", "No snapshot data parsed for HBL")]
