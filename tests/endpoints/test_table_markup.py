"""Portal tables as every reader sees them, end to end over the replay portal.

HTML lets a page leave out the end tags of its cells and rows (and of its
table sections), of its list items, paragraphs and options, and of its
caption, head and body: every getter that reads a portal page answers the
same for the page as served and for the same page without those end tags,
and the same for a long block of such items left open as for the block with
its end tags. And one row far wider than the rest may not widen every row of
its table: the getters that lay such a table out take their failure road
instead."""

from __future__ import annotations

import re

import pandas as pd
import pytest

import tarnwick
from tarnwick.core import cache, utils
from tarnwick.core.errors import DOVNotFoundError
from tarnwick.endpoints import bidladder, greenroll, quotewall, redroll
from tarnwick.ticker import DOVTicker
from tests.replay.data import SECTORS

# The sector-name reader itself, kept before the fixture below replaces it.
read_sector_names = utils.get_sector_code_to_name_map

CELL_AND_ROW_ENDS = re.compile(r"</t[dhr]>", re.IGNORECASE)
WITH_SECTION_ENDS = re.compile(r"</t(?:[dhr]|head|body|foot)>", re.IGNORECASE)
ITEM_AND_PAGE_ENDS = re.compile(r"</(?:li|p|option|caption|head|body|html)>", re.IGNORECASE)

DROPS = [
    pytest.param(lambda page: CELL_AND_ROW_ENDS.sub("", page), id="without:td,th,tr"),
    pytest.param(lambda page: WITH_SECTION_ENDS.sub("", page), id="without:td,th,tr,thead,tbody,tfoot"),
    pytest.param(lambda page: ITEM_AND_PAGE_ENDS.sub("", page), id="without:li,p,option,caption,head,body,html"),
]

CASES = [
    pytest.param(lambda: tarnwick.get_quotewall(), id="get_quotewall"),
    pytest.param(lambda: tarnwick.get_symbol_quote("OGDC"), id="get_symbol_quote(OGDC)"),
    pytest.param(lambda: tarnwick.get_orderbook(), id="get_orderbook"),
    pytest.param(lambda: tarnwick.get_symbols(), id="get_symbols"),
    *[pytest.param(lambda c=c: tarnwick.get_performers(c), id=f"get_performers({c})")
      for c in ("active", "advancers", "decliners")],
    pytest.param(lambda: tarnwick.get_sector_summary(), id="get_sector_summary"),
    pytest.param(lambda: tarnwick.get_sector_constituents("0807"), id="get_sector_constituents(0807)"),
    pytest.param(lambda: read_sector_names(), id="get_sector_code_to_name_map"),
    pytest.param(lambda: utils.get_dov_gaugeboard_codes(), id="get_dov_gaugeboard_codes"),
    pytest.param(lambda: tarnwick.get_index("KSE30"), id="get_index(KSE30)"),
    pytest.param(lambda: tarnwick.get_gaugeboard(), id="get_gaugeboard"),
    pytest.param(lambda: tarnwick.get_homepage_gaugeboard(), id="get_homepage_gaugeboard"),
    pytest.param(lambda: tarnwick.get_gaugeprobe("KSE100"), id="get_gaugeprobe(KSE100)"),
    pytest.param(lambda: tarnwick.get_all_gaugeboard_detailed(), id="get_all_gaugeboard_detailed"),
    pytest.param(lambda: tarnwick.get_quote("OGDC"), id="get_quote(OGDC)"),
    pytest.param(lambda: tarnwick.get_snapshot("OGDC"), id="get_snapshot(OGDC)"),
    pytest.param(lambda: tarnwick.get_firmledger("OGDC"), id="get_firmledger(OGDC)"),
    pytest.param(lambda: tarnwick.get_announcements("OGDC"), id="get_announcements(OGDC)"),
    pytest.param(lambda: tarnwick.get_dividend_info("OGDC"), id="get_dividend_info(OGDC)"),
    pytest.param(lambda: tarnwick.get_dividend_history("OGDC"), id="get_dividend_history(OGDC)"),
    pytest.param(lambda: tarnwick.get_greenroll(), id="get_greenroll"),
    pytest.param(lambda: tarnwick.get_redroll(), id="get_redroll"),
    pytest.param(lambda: tarnwick.get_historical_data("OGDC", "2024-03-01", "2024-03-31", show_progress=False),
                 id="get_historical_data(OGDC, 2024-03)"),
    pytest.param(lambda: DOVTicker("OGDC").quotewall(), id="DOVTicker.quotewall"),
    pytest.param(lambda: DOVTicker("OGDC").fast_info, id="DOVTicker.fast_info"),
    pytest.param(lambda: DOVTicker("OGDC").orderbook(), id="DOVTicker.orderbook"),
    pytest.param(lambda: DOVTicker("KSE30").constituents(), id="DOVTicker(KSE30).constituents"),
]


@pytest.fixture
def sector_names(monkeypatch):
    """The quote table's sector names from a fixed map, so that both reads of
    the quote page name the sectors alike (the map's own reader is a case of
    its own)."""
    monkeypatch.setattr(utils, "get_sector_code_to_name_map", lambda: dict(SECTORS))


def is_real(answer) -> bool:
    """Not None, not an empty table, and a dict or list that holds something
    (none of a dict's tables missing or empty)."""
    if answer is None:
        return False
    if isinstance(answer, (pd.DataFrame, pd.Series)):
        return not answer.empty
    if isinstance(answer, dict):
        return len(answer) > 0 and all(
            is_real(v) for v in answer.values() if v is None or isinstance(v, (pd.DataFrame, pd.Series)))
    if isinstance(answer, (list, tuple)):
        return len(answer) > 0
    return True


def assert_same(got, expected, where="answer"):
    if isinstance(expected, pd.DataFrame):
        assert isinstance(got, pd.DataFrame), f"{where}: {got!r}"
        pd.testing.assert_frame_equal(got, expected, obj=where)
    elif isinstance(expected, pd.Series):
        assert isinstance(got, pd.Series), f"{where}: {got!r}"
        pd.testing.assert_series_equal(got, expected, obj=where)
    elif isinstance(expected, dict):
        assert isinstance(got, dict) and list(got) == list(expected), f"{where}: {got!r}"
        for key, value in expected.items():
            assert_same(got[key], value, f"{where}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert type(got) is type(expected) and len(got) == len(expected), f"{where}: {got!r}"
        for i, (g, e) in enumerate(zip(got, expected)):
            assert_same(g, e, f"{where}[{i}]")
    else:
        both_missing = pd.api.types.is_scalar(got) and pd.api.types.is_scalar(expected) and pd.isna(got) \
            and pd.isna(expected)
        assert both_missing or got == expected, f"{where}: {got!r} != {expected!r}"


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("call", CASES)
def test_leaving_out_optional_end_tags_changes_no_answer(portal, sector_names, call, drop):
    plain = call()
    assert is_real(plain), plain
    cache.cache_clear()
    portal.clear_log()
    portal.rewrite(drop)
    stripped = call()
    assert portal.log, "the second answer read no page"
    assert_same(stripped, plain)


# Blocks of 300 items whose end tags may be left out, at the start of the body
# of every page served: left open, each closes at the next, as a browser reads
# them, so they nest no deeper than with their end tags and are not refused.
# `ends(name)` writes an item's end tag, or nothing.
ITEMS = 300
BLOCKS = {
    "menu": lambda ends: '<ul class="menu">' + "".join(
        f'<li><a href="/menu/{i}">Item {i}</a>{ends("li")}' for i in range(ITEMS)) + "</ul>",
    "select": lambda ends: '<select name="symbol">' + "".join(
        f'<option value="S{i:03d}">S{i:03d}{ends("option")}' for i in range(ITEMS)) + "</select>",
    "paragraphs": lambda ends: "".join(f"<p>Paragraph {i}{ends('p')}" for i in range(ITEMS)),
    "definitions": lambda ends: "<dl>" + "".join(
        f"<dt>Term {i}{ends('dt')}<dd>Definition {i}{ends('dd')}" for i in range(ITEMS)) + "</dl>",
    "items with paragraphs": lambda ends: "<ul>" + "".join(
        f"<li><p>Item {i}{ends('p')}{ends('li')}" for i in range(ITEMS)) + "</ul>",
}


def at_body_start(block: str):
    return lambda page: re.sub(r"<body[^>]*>", lambda m: m.group(0) + block, page, count=1)


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("call", [
    pytest.param(lambda: tarnwick.get_quotewall(), id="get_quotewall"),
    pytest.param(lambda: tarnwick.get_quote("OGDC"), id="get_quote(OGDC)"),
])
def test_items_left_open_answer_as_with_their_end_tags(portal, sector_names, call, block):
    portal.rewrite(at_body_start(BLOCKS[block](lambda name: f"</{name}>")))
    ended = call()
    assert is_real(ended), ended
    cache.cache_clear()
    portal.rewrite(at_body_start(BLOCKS[block](lambda name: "")))
    assert_same(call(), ended)


# One row of 20,000 cells at the top of the page's first table body.
WIDE_ROW = "<tr>" + "<td>1</td>" * 20000 + "</tr>"


def with_wide_row(page: str) -> str:
    at = re.search(r"<tbody[^>]*>", page).end()
    return page[:at] + WIDE_ROW + page[at:]


@pytest.mark.parametrize("path, call, logged", [
    # the quote-table and listing getters answer None without a word
    ("/market-watch", quotewall.get_quotewall, []),
    ("/listings-table/main/nc", greenroll.get_greenroll, []),
    ("/listings-table/main/dc", redroll.get_redroll, []),
    ("/trading-board/REG/main", bidladder.get_orderbook,
     [("ERROR", "Error fetching trading board data: Table of 532 rows and 20000 columns refused: "
                "its cells fill 24779 of its 10640000 places")]),
], ids=["get_quotewall", "get_greenroll", "get_redroll", "get_orderbook"])
def test_one_wide_row_takes_the_failure_road(portal, sector_names, log_lines, path, call, logged):
    portal.rewrite(with_wide_row)
    assert call() is None
    assert [line for line in log_lines if line[0] != "INFO"] == logged


def test_one_wide_row_in_the_tickers_quote_table(portal, sector_names):
    portal.rewrite(with_wide_row)
    with pytest.raises(ValueError, match="^Table of 532 rows and 20000 columns refused: its cells fill "):
        DOVTicker("OGDC").quotewall()


# Tables nested nine deep at the start of the first table body of every page
# served: a page may nest its tables eight deep at most, so each getter takes
# its failure road, naming the depth where it logs, and DOVTicker raises.
REFUSED = "Tables nested 9 deep refused: at most 8 may nest in one another"


def with_nested_tables(page: str) -> str:
    at = (re.search(r"<tbody[^>]*>", page) or re.search(r"<table[^>]*>", page)).end()
    return page[:at] + "<table><tr><td>" * 8 + page[at:]


def error(text: str) -> list:
    return [("ERROR", f"{text}: {REFUSED}")]


def no_symbols(answer) -> bool:
    return isinstance(answer, pd.DataFrame) and answer.empty and list(answer.columns) == ["Symbol", "Name", "Tag"]


INDICES = ["KSE100", "KMI30", "KSE30", "KSEALLSHR", "KMIALLSHR"]

REFUSALS = [
    # the quote-table, listing and sector-name readers answer their failure value without a word
    pytest.param(lambda: tarnwick.get_quotewall(), None, [], id="get_quotewall"),
    pytest.param(lambda: tarnwick.get_symbol_quote("OGDC"), None, [], id="get_symbol_quote(OGDC)"),
    pytest.param(lambda: tarnwick.get_greenroll(), None, [], id="get_greenroll"),
    pytest.param(lambda: tarnwick.get_redroll(), None, [], id="get_redroll"),
    pytest.param(lambda: read_sector_names(), {}, [], id="get_sector_code_to_name_map"),
    pytest.param(lambda: tarnwick.get_orderbook(), None, error("Error fetching trading board data"),
                 id="get_orderbook"),
    pytest.param(lambda: tarnwick.get_symbols(), no_symbols, error("Error fetching symbols from trading board"),
                 id="get_symbols"),
    # a value error is logged under the getter's own heading for one
    pytest.param(lambda: tarnwick.get_performers("active"), None, error("Invalid category active"),
                 id="get_performers(active)"),
    pytest.param(lambda: tarnwick.get_sector_summary(), None, error("Error fetching sector summary data"),
                 id="get_sector_summary"),
    pytest.param(lambda: tarnwick.get_sector_constituents("0807"), None,
                 error("Error fetching constituents for sector 0807"), id="get_sector_constituents(0807)"),
    pytest.param(lambda: tarnwick.get_index("KSE30"), None,
                 error("Error fetching index constituents data for KSE30"), id="get_index(KSE30)"),
    pytest.param(lambda: tarnwick.get_gaugeboard(), None, error("Error fetching indices snapshot data"),
                 id="get_gaugeboard"),
    pytest.param(lambda: tarnwick.get_homepage_gaugeboard(), None, error("Error fetching homepage indices snapshot"),
                 id="get_homepage_gaugeboard"),
    pytest.param(lambda: tarnwick.get_gaugeprobe("KSE100"), None,
                 error("Error fetching detailed index snapshot for KSE100"), id="get_gaugeprobe(KSE100)"),
    pytest.param(lambda: tarnwick.get_all_gaugeboard_detailed(), None,
                 [line for i in INDICES for line in error(f"Error fetching detailed index snapshot for {i}")]
                 + [("WARNING", "No detailed index data retrieved")], id="get_all_gaugeboard_detailed"),
    pytest.param(lambda: tarnwick.get_quote("OGDC"), None, error("Invalid symbol OGDC"), id="get_quote(OGDC)"),
    pytest.param(lambda: tarnwick.get_snapshot("OGDC"), None, error("Error fetching snapshot data for OGDC"),
                 id="get_snapshot(OGDC)"),
    pytest.param(lambda: tarnwick.get_firmledger("OGDC"), None,
                 error("Error fetching company fundamentals data for OGDC"), id="get_firmledger(OGDC)"),
    pytest.param(lambda: tarnwick.get_announcements("OGDC"), None,
                 error("Error fetching announcements data for OGDC"), id="get_announcements(OGDC)"),
    pytest.param(lambda: tarnwick.get_dividend_info("OGDC"), None, error("Error fetching dividend summary for OGDC"),
                 id="get_dividend_info(OGDC)"),
    pytest.param(lambda: tarnwick.get_dividend_history("OGDC"), None,
                 error("Error fetching dividend history for OGDC"), id="get_dividend_history(OGDC)"),
    # the index list and the historical download raise, as for any page they cannot read
    pytest.param(lambda: utils.get_dov_gaugeboard_codes(), ValueError(REFUSED), [], id="get_dov_gaugeboard_codes"),
    pytest.param(lambda: tarnwick.get_historical_data("OGDC", "2024-03-01", "2024-03-31", show_progress=False),
                 DOVNotFoundError("No historical data found for OGDC"),
                 [("WARNING", f"Error fetching OGDC for 3/2024: {REFUSED}")], id="get_historical_data(OGDC, 2024-03)"),
    *[pytest.param(call, ValueError(REFUSED), [], id=name) for name, call in [
        ("DOVTicker.quotewall", lambda: DOVTicker("OGDC").quotewall()),
        ("DOVTicker.fast_info", lambda: DOVTicker("OGDC").fast_info),
        ("DOVTicker.orderbook", lambda: DOVTicker("OGDC").orderbook()),
        ("DOVTicker(KSE30).constituents", lambda: DOVTicker("KSE30").constituents()),
    ]],
]


@pytest.mark.parametrize("call, answer, logged", REFUSALS)
def test_tables_nested_past_the_limit_take_the_failure_road(portal, sector_names, log_lines, call, answer, logged):
    portal.rewrite(with_nested_tables)
    if isinstance(answer, Exception):
        with pytest.raises(type(answer)) as err:
            call()
        assert str(err.value) == str(answer)
    else:
        got = call()
        assert answer(got) if callable(answer) else got == answer, got
    assert [line for line in log_lines if line[0] != "INFO"] == logged


# Elements nested 300 deep at the start of the first table body (the page's
# own elements around them and inside them add to the depth): refused like
# tables nested too deep.
DEEP = r"Elements nested 3\d\d deep refused: at most 250 may nest in one another"


def with_deep_elements(page: str) -> str:
    at = re.search(r"<tbody[^>]*>", page).end()
    return page[:at] + "<div>" * 300 + page[at:]


@pytest.mark.parametrize("call, logged", [
    (lambda: tarnwick.get_quotewall(), []),
    (lambda: tarnwick.get_orderbook(), [("ERROR", "Error fetching trading board data: " + DEEP)]),
    (lambda: tarnwick.get_quote("OGDC"), [("ERROR", "Invalid symbol OGDC: " + DEEP)]),
], ids=["get_quotewall", "get_orderbook", "get_quote(OGDC)"])
def test_elements_nested_past_the_limit_take_the_failure_road(portal, sector_names, log_lines, call, logged):
    portal.rewrite(with_deep_elements)
    assert call() is None
    lines = [line for line in log_lines if line[0] != "INFO"]
    assert len(lines) == len(logged)
    assert all(got[0] == level and re.fullmatch(text, got[1]) for got, (level, text) in zip(lines, logged)), lines


def test_elements_nested_past_the_limit_in_the_tickers_quote_table(portal, sector_names):
    portal.rewrite(with_deep_elements)
    with pytest.raises(ValueError, match="^" + DEEP + "$"):
        DOVTicker("OGDC").quotewall()
