import re

import pytest

from tarnwick.endpoints import constants


@pytest.fixture
def base():
    saved = constants.PORTAL_BASE_URL, constants.QUOTE_SITE_BASE_URL
    constants.PORTAL_BASE_URL = "http://127.0.0.1:9/"
    constants.QUOTE_SITE_BASE_URL = "http://127.0.0.2:9"
    yield
    constants.PORTAL_BASE_URL, constants.QUOTE_SITE_BASE_URL = saved


@pytest.mark.parametrize(
    "get,url",
    [
        (lambda: constants.QUOTEWALL_URL, "http://127.0.0.1:9/market-watch"),
        (lambda: constants.BIDLADDER_URL, "http://127.0.0.1:9/trading-board/REG/main"),
        (lambda: constants.SECTOR_SUMMARY_URL, "http://127.0.0.1:9/sector-summary/sectorwise"),
        (lambda: constants.PERFORMERS_URL, "http://127.0.0.1:9/performers"),
        (lambda: constants.INDICES_OVERVIEW_URL, "http://127.0.0.1:9/indices"),
        (lambda: constants.get_index_url("KSE100"), "http://127.0.0.1:9/indices/KSE100"),
        (lambda: constants.get_timeseries_intraday_url("OGDC"), "http://127.0.0.1:9/timeseries/int/OGDC"),
        (lambda: constants.get_timeseries_eod_url("OGDC"), "http://127.0.0.1:9/timeseries/eod/OGDC"),
        (lambda: constants.get_company_url("OGDC"), "http://127.0.0.1:9/company/OGDC"),
        (lambda: constants.get_dividend_url("OGDC"), "http://127.0.0.2:9/quote/dov/OGDC/dividend/"),
        # outside text stays one path segment
        (lambda: constants.get_index_url("../admin?x=1"), "http://127.0.0.1:9/indices/..%2Fadmin%3Fx%3D1"),
        (lambda: constants.get_timeseries_eod_url("A/B#c"), "http://127.0.0.1:9/timeseries/eod/A%2FB%23c"),
    ],
)
def test_addresses_follow_the_base_setting(base, get, url):
    assert get() == url


def test_defaults_contact_nobody_and_unknown_names_fail():
    assert constants.QUOTEWALL_URL.endswith(".invalid/market-watch")
    from tarnwick.endpoints.constants import QUOTEWALL_URL  # noqa: F401  (importable by name)
    with pytest.raises(AttributeError):
        constants.NO_SUCH_URL
    assert "QUOTEWALL_URL" in dir(constants)


@pytest.mark.parametrize("build", [
    constants.get_index_url, constants.get_timeseries_intraday_url, constants.get_timeseries_eod_url,
    constants.get_company_url, constants.get_dividend_url,
])
@pytest.mark.parametrize("segment", ["", ".", ".."])
def test_segments_the_client_would_resolve_are_refused(base, build, segment):
    with pytest.raises(ValueError, match=f"^Invalid path segment: '{re.escape(segment)}'$"):
        build(segment)


@pytest.mark.parametrize("build", [
    constants.get_index_url, constants.get_timeseries_intraday_url, constants.get_timeseries_eod_url,
    constants.get_company_url, constants.get_dividend_url,
])
def test_a_symbol_without_a_utf8_form_is_refused(base, build):
    with pytest.raises(ValueError) as err:
        build("OG\ud800")
    assert type(err.value) is ValueError and str(err.value) == "Invalid symbol: 'OG\\ud800'"
