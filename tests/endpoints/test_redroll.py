"""The non-compliant listing table, the combined view of both listings, the
compliance summary and the filter by reason. (The page road the two listing
getters share is tested in test_greenroll.py for both.)"""

import copy
import logging
import warnings

import pandas as pd
import pytest

from tarnwick.core import cache
from tarnwick.endpoints import greenroll, redroll
from tarnwick.format.serialkit import to_json
from tests.endpoints.test_greenroll import RED, page, read, row
from tests.replay.data import BY_SYMBOL, STOCKS
from tests.replay.make_pages import LISTING_HEAD, NON_COMPLIANT_HEAD

LOGGER = "tarnwick.endpoints.redroll"

COLUMNS = ["NAME", "SECTOR", "NON_COMPLIANCE", "CLEARING_TYPE", "SHARES", "FREE_FLOAT", "LISTED_IN",
           "INDEX_MEMBERSHIPS", "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY", "COMPLIANCE_STATUS"]
COMBINED = ["NAME", "SECTOR", "CLEARING_TYPE", "SHARES", "FREE_FLOAT", "LISTED_IN", "INDEX_MEMBERSHIPS",
            "FREE_FLOAT_PERCENTAGE", "MARKET_CAP_CATEGORY", "COMPLIANCE_STATUS", "NON_COMPLIANCE"]


def red_row(symbol, reason, **kw):
    r = row(symbol, **kw)
    return r[:3] + [reason] + r[3:]


def red_table(rows):
    return redroll._clean_redroll_data(read(rows, NON_COMPLIANT_HEAD)).set_index("SYMBOL")


def green_table(rows):
    return greenroll._clean_greenroll_data(read(rows, LISTING_HEAD)).set_index("SYMBOL")


@pytest.fixture
def messages(caplog):
    """(level, text) of every record the module logs while the test runs."""
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


# ---------------------------------------------------------------------------
# The non-compliant table


def test_reads_the_non_compliant_page(portal, messages):
    table = redroll.get_redroll()
    failing = [s for s in STOCKS if not s["compliant"]]
    assert list(table.columns) == COLUMNS
    assert list(table.index) == sorted(s["symbol"] for s in failing)
    for s in failing:
        assert table.loc[s["symbol"], "NON_COMPLIANCE"] == s["non_compliance"].replace(",", "")
        assert table.loc[s["symbol"], "NAME"] == BY_SYMBOL[s["symbol"]]["name"]
    assert (table["COMPLIANCE_STATUS"] == "Non-Compliant").all()
    assert [r.path for r in portal.log] == [RED]
    assert cache.get_cached_redroll() is table and cache.get_cached_greenroll() is None
    portal.fault(RED, status=500)
    cache.cache_clear()
    assert redroll.get_redroll() is None
    assert messages() == []  # the getter logs nothing, on success or failure


def test_reasons_and_sectors_as_the_page_writes_them(portal):
    rows = [red_row("AAA", "5.11.1.(a,b,c),5.11.2(a)", sector="PAPER, BOARD &amp; PACKAGING"),
            red_row("BBB", "5.11.3", sector="CLOSE - END MUTUAL FUND"),
            red_row("CCC", "", sector="")]
    portal.fault(RED, body=page(NON_COMPLIANT_HEAD, rows))
    table = redroll.get_redroll()
    assert table["NON_COMPLIANCE"].tolist() == ["5.11.1.(abc)5.11.2(a)", "5.11.3", ""]
    assert table["SECTOR"].tolist() == ["Paper Board and Packaging", "Close-End Mutual Fund", "Unknown"]


def test_logger_is_the_standard_one_named_after_the_module():
    assert redroll.logger is logging.getLogger(LOGGER)
    assert not redroll.logger.handlers


# ---------------------------------------------------------------------------
# Combined view


def test_combined_listings_from_the_portal(portal, messages):
    combined = redroll.get_all_listings_combined()
    assert list(combined.columns) == COMBINED
    assert len(combined) == len(STOCKS)
    assert list(combined.index) == sorted(s["symbol"] for s in STOCKS)
    status = combined["COMPLIANCE_STATUS"]
    assert set(status[status == "Non-Compliant"].index) == {s["symbol"] for s in STOCKS if not s["compliant"]}
    assert combined.loc[status == "Compliant", "NON_COMPLIANCE"].isna().all()
    green, red = len(combined) - (status == "Non-Compliant").sum(), (status == "Non-Compliant").sum()
    assert messages() == [
        ("INFO", "Fetching combined listings data (Compliant + Non-Compliant)"),
        ("INFO", f"Successfully created combined listings: {len(STOCKS)} companies"),
        ("INFO", f"  Compliant: {green} companies"),
        ("INFO", f"  Non-Compliant: {red} companies"),
    ]
    assert cache.get_cached_combined_listings() is combined

    requests_before = len(portal.log)
    assert redroll.get_all_listings_combined() is combined
    assert redroll.get_all_listings_combined("json") == to_json(combined)
    assert len(portal.log) == requests_before
    assert messages()[4:6] == [("INFO", "Fetching combined listings data (Compliant + Non-Compliant)"),
                               ("INFO", "Using cached combined listings data")]


def test_combined_view_leaves_the_listing_tables_as_they_were(portal):
    green = green_table([row("BBB"), row("AAA")])
    red = red_table([red_row("AAA", "5.11.2(a)"), red_row("CCC", "5.11.1.(b)")])
    cache.set_cached_greenroll(green)
    cache.set_cached_redroll(red)
    held = copy.deepcopy(green), copy.deepcopy(red)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        first = redroll.get_all_listings_combined()
    # The stored listing tables, which the caller may hold too, are untouched.
    assert cache.get_cached_greenroll() is green and cache.get_cached_redroll() is red
    pd.testing.assert_frame_equal(green, held[0])
    pd.testing.assert_frame_equal(red, held[1])
    # A symbol on both pages occurs twice, once with each status.
    assert list(first.index) == ["AAA", "AAA", "BBB", "CCC"]
    assert sorted(first.loc["AAA", "COMPLIANCE_STATUS"]) == ["Compliant", "Non-Compliant"]
    # A second build from the same tables gives the same table.
    cache.set_cached_combined_listings(None)
    pd.testing.assert_frame_equal(redroll.get_all_listings_combined(), first)


def test_columns_only_one_table_has_are_empty_in_the_other(portal):
    green = green_table([row("AAA")])
    green["SECTOR_CODE"] = "0804"
    red = red_table([red_row("BBB", "5.11.3")])
    red["DEFAULT_DATE"] = "2026-01-05"
    cache.set_cached_greenroll(green)
    cache.set_cached_redroll(red)
    combined = redroll.get_all_listings_combined()
    assert list(combined.columns) == COMBINED[:9] + ["SECTOR_CODE", "COMPLIANCE_STATUS", "NON_COMPLIANCE",
                                                     "DEFAULT_DATE"]
    assert combined.loc["AAA", "DEFAULT_DATE"] is None and combined.loc["BBB", "SECTOR_CODE"] is None


EMPTY = object()


@pytest.mark.parametrize(
    "compliant,non_compliant,error,red_asked",
    [
        (None, "table", "Failed to get compliant listings data", False),
        (EMPTY, "table", "Failed to get compliant listings data", False),
        ("table", None, "Failed to get non-compliant listings data", True),
        ("table", EMPTY, "Failed to get non-compliant listings data", True),
    ],
)
def test_combined_view_without_a_listing_table(portal, monkeypatch, messages, compliant, non_compliant, error,
                                               red_asked):
    tables = {"table": green_table([row("AAA")]), EMPTY: green_table([row("AAA")]).iloc[:0], None: None}
    asked = []
    monkeypatch.setattr(greenroll, "get_greenroll", lambda *a: tables[compliant])
    monkeypatch.setattr(redroll, "get_redroll", lambda *a: asked.append(a) or tables[non_compliant])
    assert redroll.get_all_listings_combined() is None
    assert (asked == [("dataframe",)]) == red_asked
    assert messages()[-1] == ("ERROR", error)
    assert cache.get_cached_combined_listings() is None


def test_a_failing_step_gives_none_silently_and_stores_nothing(portal, monkeypatch, messages):
    def broken(df, symbol=None):
        raise RuntimeError("cannot normalise")

    cache.set_cached_greenroll(green_table([row("AAA")]))
    cache.set_cached_redroll(red_table([red_row("BBB", "5.11.3")]))
    monkeypatch.setattr(redroll, "beautify_dataframe", broken)
    assert redroll.get_all_listings_combined() is None
    assert cache.get_cached_combined_listings() is None
    assert [level for level, _ in messages()] == ["INFO"]


# ---------------------------------------------------------------------------
# Compliance summary


def test_compliance_summary(portal, messages):
    summary = redroll.get_compliance_summary()
    combined = cache.get_cached_combined_listings()
    assert summary.index.name == "COMPLIANCE_STATUS"
    assert list(summary.index) == ["Compliant", "Non-Compliant"]
    assert summary["COMPANIES_COUNT"].sum() == combined["NAME"].notna().sum()
    failing = [s for s in STOCKS if not s["compliant"]]
    assert summary.loc["Non-Compliant", "COMPANIES_COUNT"] == len(failing)
    shown = [s for s in failing if s["listing_shares_shown"]]
    assert summary.loc["Non-Compliant", "TOTAL_SHARES"] == sum(round(s["shares"] * 1e6) for s in shown)
    assert messages()[0] == ("INFO", "Creating compliance summary")
    assert messages()[-1] == ("INFO", "Created compliance summary for 2 compliance statuses")
    assert redroll.get_compliance_summary("json") == to_json(summary)


def test_an_empty_stored_combined_table_is_answered_as_it_is(portal, monkeypatch, messages):
    stored = pd.DataFrame()
    cache.set_cached_combined_listings(stored)
    monkeypatch.setattr(greenroll, "get_greenroll", lambda *a: pytest.fail("listing getter called"))
    assert redroll.get_all_listings_combined() is stored
    assert redroll.get_compliance_summary() is None
    assert messages()[-1] == ("ERROR", "Failed to get combined listings data")
    assert portal.log == []


# ---------------------------------------------------------------------------
# Non-compliant companies by reason

REASON_ROWS = [
    red_row("AAA", "5.11.1.(abc)5.11.2(a)"),
    red_row("BBB", "5.11.2(b)"),
    red_row("CCC", "5x11x1.(d)"),
    red_row("DDD", "Defaulter Segment"),
    red_row("EEE", "5.11.2(a)"),
]


@pytest.mark.parametrize(
    "reason,symbols",
    [
        ("5.11.2", ["AAA", "BBB"]),  # EEE's reason is missing
        ("5.11.1", ["AAA", "CCC"]),  # a dot stands for any character
        (r"5\.11\.1", ["AAA"]),
        ("defaulter", ["DDD"]),
        ("", ["AAA", "BBB", "CCC", "DDD"]),
        ("a,b", None),  # the page's commas are gone
        ("5.11.1.(", None),  # not a pattern
        ("5.12", None),
    ],
)
def test_non_compliant_by_reason(portal, messages, reason, symbols):
    table = red_table(REASON_ROWS)
    table.loc["EEE", "NON_COMPLIANCE"] = None
    cache.set_cached_redroll(table)
    got = redroll.get_non_compliant_by_reason(reason)
    logged = messages()
    assert logged[0] == ("INFO", "Getting non-compliant companies by reason: " + reason)
    if symbols is None:
        assert got is None and len(logged) == 1
    else:
        assert list(got.index) == symbols and list(got.columns) == COLUMNS
        assert logged[1:] == [("INFO", f"Found {len(symbols)} non-compliant companies for reason: {reason}")]


def test_reason_filter_without_the_table(portal, messages):
    portal.fault(RED, status=404)
    assert redroll.get_non_compliant_by_reason("5.11") is None
    assert messages()[-1] == ("ERROR", "Failed to get non-compliant listings data")
    cache.set_cached_redroll(red_table(REASON_ROWS))
    assert redroll.get_non_compliant_by_reason("5.11.2", "json") == to_json(
        redroll.get_non_compliant_by_reason("5.11.2"))
    with pytest.raises(TypeError, match=r"^Argument 'reason' has incorrect type \(expected str, got int\)$"):
        redroll.get_non_compliant_by_reason(5)
