import datetime as dt
import math

import pytest

from tarnwick.core import cache, utils
from tarnwick.core.parsers import parse_quotewall_html
from tests.replay.data import INDICES, SECTORS


@pytest.mark.parametrize(
    "given,expected",
    [(" ogdc ", "OGDC"), ("786", "786"), ("kel-jan", "KEL-JAN"), ("HUBC", "HUBC")],
)
def test_validate_symbol_accepts_tickers(given, expected):
    assert utils.validate_symbol(given) == expected


@pytest.mark.parametrize(
    "bad", ["", "   ", "../etc", "OGDC/..", "A B", "OG?DC", "-X", "X-", "A--B", "Ä", "X" * 21, "OG\ud800"]
)
def test_validate_symbol_refuses_what_could_change_an_address(bad):
    with pytest.raises(ValueError, match="Invalid symbol"):
        utils.validate_symbol(bad)


@pytest.mark.parametrize(
    "given,expected",
    [("hubcxd", "HUBC"), (" PSO NC ", "PSO"), ("KELXR", "KEL"), ("OGDC", "OGDC"), ("XD", "XD"), ("MARIXDXD", "MARIXD"),
     ("og\ud800xd", "OG\ud800"), ("\udcff", "\udcff")],
)
def test_normalize_symbol(given, expected):
    assert utils.normalize_symbol(given) == expected


@pytest.mark.parametrize(
    "period,days", [("1d", 1), ("5d", 5), ("1mo", 30), ("3mo", 90), ("6mo", 180), ("1y", 365), ("2y", 730), ("5y", 1825)]
)
def test_format_period(period, days):
    start, end = utils.format_period(period)
    assert (end - start).days == days
    assert end.tzinfo is None and abs(end - dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)).total_seconds() < 5


@pytest.mark.parametrize("bad", ["1w", "", "1Y", "max"])
def test_format_period_refuses_other_texts(bad):
    with pytest.raises(ValueError, match="Invalid period"):
        utils.format_period(bad)


@pytest.mark.parametrize(
    "value,kwargs,expected",
    [(1.23456, {}, 1.23), (2.675, {"decimals": 1}, 2.7), (-0.005, {}, -0.01), (7, {}, 7), (1.5, {"decimals": 0}, 2.0),
     ("n/a", {}, "n/a")],
)
def test_round_numeric_values(value, kwargs, expected):
    assert utils.round_numeric_values(value, **kwargs) == expected
    assert math.isnan(utils.round_numeric_values(float("nan")))


def test_live_index_codes_and_sector_names(portal):
    codes = utils.get_dov_gaugeboard_codes()
    assert list(codes) == INDICES
    sectors = utils.get_sector_code_to_name_map()
    assert sectors["0801"] == SECTORS["0801"]  # codes are page text: the leading zero stays
    assert set(SECTORS) <= set(sectors)
    # both are kept: a second call sends no request
    n = len(portal.log)
    utils.get_dov_gaugeboard_codes()
    utils.get_sector_code_to_name_map()["0801"] = "changed by a caller"
    assert utils.get_sector_code_to_name_map()["0801"] == SECTORS["0801"]
    assert len(portal.log) == n


def test_live_index_codes_found_without_a_search_per_row(portal, monkeypatch):
    from bs4.element import Tag

    from tests.endpoints.test_gaugeboard import OVERVIEW_ROWS, SELECTED_ROWS

    portal.fault("/indices", body=("<html><body>" + OVERVIEW_ROWS + "</body></html>").encode())
    searches = []
    for method in ("select", "select_one"):
        real = getattr(Tag, method)
        monkeypatch.setattr(Tag, method, lambda self, *a, _real=real, **kw: searches.append(self.name) or _real(
            self, *a, **kw))
    assert list(utils.get_dov_gaugeboard_codes()) == SELECTED_ROWS
    assert searches == []


def test_unavailable_pages(portal):
    portal.fault("/sector-summary/sectorwise", status=500)
    portal.fault("/indices", status=503)
    assert utils.get_sector_code_to_name_map() == {}
    from tarnwick.core.errors import PSXHTTPError

    with pytest.raises(PSXHTTPError):
        utils.get_dov_gaugeboard_codes()


def test_a_failed_sector_lookup_is_kept_for_a_minute(portal, monkeypatch):
    portal.fault("/sector-summary/sectorwise", status=500)
    kept = []
    store = utils.cache_set
    monkeypatch.setattr(utils, "cache_set", lambda key, value, ttl: (kept.append(ttl), store(key, value, ttl)))
    html = "<table><tr><th>Symbol</th><th>Sector</th></tr><tr><td>ABC</td><td>0801</td></tr></table>"
    for _ in range(3):
        assert parse_quotewall_html(html)["Sector"].tolist() == ["0801"]
    assert len(portal.requests_to("/sector-summary/sectorwise")) == 1
    assert kept == [60.0]
    # once the failure is forgotten the page is asked for again
    portal.clear_faults()
    cache.cache_clear()
    assert parse_quotewall_html(html)["Sector"].tolist() == [SECTORS["0801"]]
