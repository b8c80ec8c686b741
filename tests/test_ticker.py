"""DOVTicker end to end over the replay portal, and its matching and folding
rules on small tables."""

from __future__ import annotations

import math
import sys

import numpy as np
import pandas as pd
import pytest

from tarnwick import ticker
from tarnwick.core.errors import DOVNotFoundError, DOVScopeError, DOVTimeoutError, PSXHTTPError
from tarnwick.ticker import DOVTicker, Ticker
from tests.endpoints.conftest import DELAY, NO_TABLE, SHORT
from tests.replay.data import BY_SYMBOL, COMPANIES, INDICES, SECTORS

QUICK = ["Current", "Change", "Change %", "Volume", "LDCP", "Open", "High", "Low"]


def quote_figures(symbol: str) -> dict:
    s = BY_SYMBOL[symbol]
    return {"Current": s["current"], "Change": s["change"], "Change %": s["change_pct"], "Volume": s["volume"],
            "LDCP": s["ldcp"], "Open": s["open"], "High": s["high"], "Low": s["low"]}


def table(labels, **columns) -> pd.DataFrame:
    df = pd.DataFrame(columns or {"Current": [1.0] * len(labels)}, index=pd.Index(labels, name="Symbol"))
    return df


@pytest.fixture
def fetches(monkeypatch):
    """Every fetch_html call of the ticker module, as (address, timeout, ttl)."""
    calls = []
    real = ticker.fetch_html

    def recording(url, timeout=None, ttl=None):
        calls.append((url, timeout, ttl))
        return real(url, timeout=timeout, ttl=ttl)

    monkeypatch.setattr(ticker, "fetch_html", recording)
    return calls


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("given, stored", [(" hbl\t", "HBL"), ("ogdc", "OGDC"), ("", ""), ("   ", "")])
def test_symbol_is_upper_cased_and_stripped(portal, given, stored):
    t = DOVTicker(given)
    assert t.symbol == stored and t.__dict__ == {"symbol": stored}
    assert portal.log == []  # nothing is fetched when an object is made


class Text(str):
    pass


@pytest.mark.parametrize("symbol", [None, 5, Text("HBL")])
def test_symbol_must_be_exactly_text(portal, symbol):
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        DOVTicker(symbol)
    assert portal.log == []


def test_alias_is_the_same_class():
    assert Ticker is DOVTicker and isinstance(Ticker(symbol="kel"), DOVTicker)
    assert DOVTicker.__bases__ == (object,) and DOVTicker.__module__ == "tarnwick.ticker"


def test_reassigned_symbol_is_used_as_assigned(portal):
    t = DOVTicker("OGDC")
    t.symbol = " zz"
    with pytest.raises(DOVNotFoundError, match="^Symbol ' zz' not found in Market Watch"):
        t.quotewall()


# ---------------------------------------------------------------------------
# Quote table


def test_quote_lookups(portal, fetches):
    from tarnwick.endpoints import constants

    t = DOVTicker("ogdc")
    rows = t.quotewall()
    assert list(rows.index) == ["OGDC"] and rows.loc["OGDC", "Sector"] == SECTORS[BY_SYMBOL["OGDC"]["sector"]]
    info = t.fast_info
    assert list(info) == QUICK + ["symbol"] and info["symbol"] == "OGDC"
    assert info == pytest.approx({**quote_figures("OGDC"), "symbol": "OGDC"})
    assert t.pricewall().equals(rows)
    # Every read asks for the page with a 30 s time-out and the 30 s lifetime;
    # the later reads come from the response cache.
    assert fetches == [(constants.QUOTEWALL_URL, 30.0, 30)] * 3
    assert len(portal.requests_to("/market-watch")) == 1


def find(labels, symbol="HBL"):
    return list(DOVTicker(symbol)._find_symbol_in_quotewall(table(labels)).index)


@pytest.mark.parametrize("labels, symbol, found", [
    (["HBLXD", "HBL", "KEL"], "HBL", ["HBL"]),            # the exact label wins over tagged variants
    (["HBLXD", "KEL", "HBLNC"], "HBL", ["HBLXD", "HBLNC"]),  # tagged variants, in table order
    (["KEL", "hbl"], "HBL", ["hbl"]),                     # case-folded
    (["hblXD"], "HBL", ["hblXD"]),                        # marker removed, then case-folded
    (["HBLxd"], "HBLXD", ["HBLxd"]),                      # a lower-case marker is never removed...
    (["HBLXDNC"], "HBLXD", None),                         # ...and only the last of two markers is
    (["HBLxd"], "HBL", None),
    (["XDHBL"], "HBL", None),                             # a marker inside a label stays
])
def test_quote_table_matching(labels, symbol, found):
    if found is None:
        with pytest.raises(DOVNotFoundError):
            find(labels, symbol)
    else:
        assert find(labels, symbol) == found


def test_quote_table_misses(monkeypatch):
    with pytest.raises(DOVNotFoundError) as err:
        find(["OGDC", "PPL", "KEL"], "HBL")
    assert str(err.value) == "Symbol 'HBL' not found in Market Watch. Available symbols (sample): OGDC, PPL, KEL"
    with pytest.raises(DOVNotFoundError) as err:
        find([f"S{i}" for i in range(12)], "HBL")
    assert str(err.value).endswith(": " + ", ".join(f"S{i}" for i in range(10)))

    def never(symbol):
        raise AssertionError("normalize_symbol called")

    monkeypatch.setattr(ticker, "normalize_symbol", never)
    for empty in (pd.DataFrame(), pd.DataFrame({"Current": []}), pd.DataFrame(index=["HBL"])):
        with pytest.raises(DOVNotFoundError, match="^Market Watch is empty$"):
            DOVTicker("HBL")._find_symbol_in_quotewall(empty)


def test_quote_read_is_retried_once(portal, fetches):
    from tarnwick.endpoints import constants

    portal.fault("/market-watch", status=500, times=1)
    assert list(DOVTicker("OGDC").quotewall().index) == ["OGDC"]
    assert fetches == [(constants.QUOTEWALL_URL, 30.0, 30), (constants.QUOTEWALL_URL, 45.0, 30)]


def test_both_quote_reads_failing_report_the_first_error(portal, monkeypatch):
    real = ticker.fetch_html
    calls = []

    def first_times_out_then_503(url, timeout=None, ttl=None):
        calls.append(timeout)
        if len(calls) == 1:
            portal.fault("/market-watch", delay=DELAY)
            return real(url, timeout=SHORT, ttl=ttl)
        portal.fault("/market-watch", status=503)
        return real(url, timeout=timeout, ttl=ttl)

    monkeypatch.setattr(ticker, "fetch_html", first_times_out_then_503)
    with pytest.raises(DOVNotFoundError) as err:
        DOVTicker("OGDC").quotewall()
    assert calls == [30.0, 45.0]
    message = str(err.value)
    assert message.startswith("Failed to fetch Market Watch: ") and "503" not in message
    assert isinstance(err.value.__cause__, DOVTimeoutError)
    assert message == "Failed to fetch Market Watch: " + str(err.value.__cause__)
    # The errors of fast_info and pricewall are those of quotewall.
    with pytest.raises(DOVNotFoundError, match="^Failed to fetch Market Watch: "):
        DOVTicker("OGDC").fast_info


def test_page_without_table_is_not_retried(portal, fetches):
    portal.fault("/market-watch", body=NO_TABLE)
    with pytest.raises(ValueError, match="No tables found"):
        DOVTicker("OGDC").quotewall()
    assert len(fetches) == 1


def test_fast_info_takes_the_first_row_as_it_is():
    class Rows(DOVTicker):
        def quotewall(self):
            return pd.DataFrame({"Current": [np.nan, 2.0], "Volume": [5.0, 6.0], "Sector": ["A", "B"]},
                                index=pd.Index(["HBLXD", "HBLNC"], name="Symbol"))

    info = Rows("HBL").fast_info
    assert list(info) == ["Current", "Volume", "symbol"] and math.isnan(info["Current"])
    assert info["Volume"] == 5.0 and info["symbol"] == "HBLXD"


# ---------------------------------------------------------------------------
# Order book and index members


def test_orderbook(portal, fetches):
    from tarnwick.endpoints import constants

    rows = DOVTicker("OGDC").orderbook()
    assert list(rows.index) == ["OGDC"]
    assert list(rows.columns) == ["Name", "Bid Volume", "Bid Price", "Offer Volume", "Offer Price", "LDCP", "Change",
                                  "Volume", "Tag"]
    assert rows.loc["OGDC", "LDCP"] == pytest.approx(BY_SYMBOL["OGDC"]["ldcp"])
    assert DOVTicker("OGDC").order_book().equals(rows)
    assert fetches == [(constants.BIDLADDER_URL, 20.0, 30)] * 2


@pytest.mark.parametrize("labels, found", [
    (["HBLXD", "HBL"], ["HBL"]),
    (["HBLXR", "KEL", "HBLNC"], ["HBLXR", "HBLNC"]),
    (["hbl"], None),  # no case-folded rule on the trading board
])
def test_orderbook_matching(portal, monkeypatch, labels, found):
    monkeypatch.setattr(ticker, "parse_bidladder_html", lambda html: table(labels))
    if found is None:
        with pytest.raises(DOVNotFoundError, match="^Symbol HBL not found on trading board$"):
            DOVTicker("HBL").orderbook()
    else:
        assert list(DOVTicker("HBL").orderbook().index) == found


def test_orderbook_failures(portal, monkeypatch):
    # Fetch errors pass through: no retry, no wrapping.
    portal.fault("/trading-board/REG/main", delay=DELAY, times=1)
    real = ticker.fetch_html
    monkeypatch.setattr(ticker, "fetch_html", lambda url, timeout=None, ttl=None: real(url, timeout=SHORT, ttl=ttl))
    with pytest.raises(DOVTimeoutError):
        DOVTicker("HBL").orderbook()
    assert len(portal.requests_to("/trading-board/REG/main")) == 1
    monkeypatch.setattr(ticker, "parse_bidladder_html", lambda html: pd.DataFrame())
    monkeypatch.setattr(ticker, "normalize_symbol", None)  # never reached
    with pytest.raises(DOVNotFoundError, match="^Trading board is empty$"):
        DOVTicker("HBL").order_book()


def test_constituents(portal, fetches):
    members = DOVTicker("kse30").constituents()
    assert len(members) == 30 and set(members.index) <= set(BY_SYMBOL)
    assert all("KSE30" in BY_SYMBOL[s]["listed_in"] for s in members.index)
    assert list(members.columns) == ["Name", "LDCP", "Current", "Change", "Change %", "IDX WTG %", "IDX Point",
                                     "Volume", "Freefloat (M)", "Market Cap (M)"]
    assert [(timeout, ttl) for _, timeout, ttl in fetches] == [(30.0, 300)]
    assert portal.requests_to("/indices/KSE30")


@pytest.mark.parametrize("symbol", ["", ".", ".."])
def test_constituents_need_an_index_symbol(portal, symbol):
    # These would name the indices overview or the home page as a path.
    with pytest.raises(DOVScopeError, match="^Constituents available only for index symbols$"):
        DOVTicker(symbol).constituents()
    assert portal.log == []


@pytest.mark.parametrize("symbol", ["OG\ud800", "\udcff"])
def test_constituents_of_a_symbol_no_address_can_carry(portal, symbol):
    # A lone surrogate has no UTF-8 form: refused as validate_symbol refuses it.
    from tarnwick.core.utils import validate_symbol

    with pytest.raises(ValueError) as expected:
        validate_symbol(symbol)
    with pytest.raises(ValueError) as err:
        DOVTicker(symbol).constituents()
    assert type(err.value) is ValueError and str(err.value) == str(expected.value)
    assert portal.log == []


def test_constituents_of_what_is_not_an_index(portal):
    with pytest.raises(PSXHTTPError):  # the portal has no such page
        DOVTicker("OGDC").constituents()
    portal.fault("/indices/KSE30", body=b"<table><tr><th>Symbol</th><th>Name</th></tr></table>")
    with pytest.raises(DOVScopeError, match="^Constituents available only for index symbols$"):
        DOVTicker("KSE30").constituents()
    # A symbol with a slash stays one path segment of the index address.
    with pytest.raises(PSXHTTPError):
        DOVTicker("KSE30/../..").constituents()
    assert [r.path for r in portal.log][-1] == "/indices/KSE30%2F..%2F.."


# ---------------------------------------------------------------------------
# Price history


def test_history(portal, tmp_path):
    t = DOVTicker("OGDC")
    daily = t.history()
    assert list(daily.columns) == ["CLOSE", "VOLUME", "OPEN"] and len(daily) > 100
    assert daily.index.max() - daily.index.min() <= pd.Timedelta(days=366)
    ticks = t.intraday()
    assert list(ticks.columns) == ["PRICE", "VOLUME"]
    assert t.history("5y", "1m").equals(ticks)  # the period plays no part in intraday
    path = tmp_path / "ogdc.csv"
    written = t.history(period="1mo", to_csv=str(path))
    back = pd.read_csv(path, index_col=0, parse_dates=True)
    assert list(back.columns) == ["CLOSE", "VOLUME", "OPEN"] and len(back) == len(written)
    assert back["CLOSE"].tolist() == pytest.approx(written["CLOSE"].tolist())


@pytest.mark.parametrize("interval", ["1D", "1M", "5m", ""])
def test_history_intervals(portal, interval):
    with pytest.raises(DOVScopeError, match=r"^interval must be '1d' or '1m'$"):
        DOVTicker("OGDC").history(interval=interval)
    assert portal.log == []


def test_history_without_data(portal, tmp_path, monkeypatch):
    path = tmp_path / "none.csv"
    with pytest.raises(DOVNotFoundError, match="^No data returned for requested timeseries$"):
        DOVTicker("HBL").history(to_csv=str(path))  # the portal has no feed for it
    monkeypatch.setattr(ticker, "get_history", lambda symbol, period, format: pd.DataFrame(columns=["CLOSE"]))
    with pytest.raises(DOVNotFoundError):
        DOVTicker("OGDC").history(to_csv=str(path))
    assert not path.exists()
    received = []
    monkeypatch.setattr(ticker, "get_history",
                        lambda symbol, period, format: received.append((symbol, period, format)) or pd.DataFrame({"A": [1]}))
    out = DOVTicker("OGDC").history("weird", to_csv="")
    assert received == [("OGDC", "weird", "dataframe")] and list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError, match="Argument 'period'"):
        DOVTicker("OGDC").history(None)
    assert out.equals(pd.DataFrame({"A": [1]}))


def test_get_historical(portal, monkeypatch):
    ohlcv = DOVTicker("OGDC").get_historical("2025-01-01", "2025-02-10", show_progress=False)
    assert list(ohlcv.columns) == ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]
    assert ohlcv.index.min() >= pd.Timestamp("2025-01-01") and ohlcv.index.max() <= pd.Timestamp("2025-02-10")
    # A start in a later month than the end: the getter's empty table, no error.
    assert DOVTicker("OGDC").get_historical("2025-03-01", "2025-01-01", show_progress=False).empty

    received = []
    monkeypatch.setattr(ticker, "get_historical_data", lambda *args: received.append(args))
    DOVTicker("OGDC").get_historical(None, "2025-01-31", 2.7, None)
    DOVTicker("OGDC").get_historical(max_workers=True)
    assert received == [("OGDC", None, "2025-01-31", 2, False), ("OGDC", None, None, 1, True)]
    with pytest.raises(TypeError, match="Argument 'max_workers' has incorrect type"):
        DOVTicker("OGDC").get_historical(max_workers="5")
    import datetime as dt
    with pytest.raises(TypeError, match="Argument 'start_date' has incorrect type"):
        DOVTicker("OGDC").get_historical(dt.date(2025, 1, 1))


# ---------------------------------------------------------------------------
# Company information


def test_info(portal):
    info = DOVTicker("OGDC").info
    categories = ["Profile", "Governance", "Equity Profile", "Financials Annual", "Financials Quarterly", "Ratios"]
    assert list(info) == ["symbol", "Market Watch", *categories, "Sector", "Current", "Change", "Change %", "Volume"]
    figures = quote_figures("OGDC")
    assert list(info["Market Watch"]) == ["Sector", *QUICK]
    assert info["Market Watch"] == pytest.approx({"Sector": SECTORS[BY_SYMBOL["OGDC"]["sector"]], **figures})
    assert info["Current"] == figures["Current"] and info["Sector"] == info["Market Watch"]["Sector"]
    company = COMPANIES["OGDC"]
    assert info["Profile"]["Business Description"] == company["description"]
    assert info["Governance"] == dict(company["people"])


class Fixed(DOVTicker):
    """A ticker whose quote rows are given (or whose quote read fails)."""

    rows = None

    def quotewall(self):
        if self.rows is None:
            raise DOVNotFoundError("no quote")
        return self.rows


def facts(rows) -> pd.DataFrame:
    df = pd.DataFrame(rows, columns=["SYMBOL", "CATEGORY", "METRIC", "VALUE"])
    return df.set_index(["SYMBOL", "CATEGORY", "METRIC"])


FACTS = facts([("HBL", "Profile", "Address", "Karachi"), ("HBL", "Ratios", "PEG", "1.5")])
QUOTE = pd.DataFrame({"Sector": ["BANKS"], "Current": [np.nan], "LDCP": [5.0], "Listed In": [["KSE100"]]},
                     index=pd.Index(["HBL"], name="Symbol"))


def same(a, b) -> bool:
    """Equal values and key orders, NaN equal to NaN."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def raise_error(*args, **kwargs):
    raise RuntimeError("down")


@pytest.mark.parametrize("rows, firmledger, expected", [
    # The quote read fails: its note, the categories, no copies.
    (None, FACTS, {"symbol": "HBL", "Market Watch": {"Note": "Market watch data unavailable for HBL"},
                   "Profile": {"Address": "Karachi"}, "Ratios": {"PEG": "1.5"}}),
    # Only some quote columns; a missing number stays (and is copied); no fundamentals, no note.
    (QUOTE, None, {"symbol": "HBL", "Market Watch": {"Sector": "BANKS", "Current": np.nan, "LDCP": 5.0},
                   "Sector": "BANKS", "Current": np.nan}),
    # Neither source gives anything.
    (QUOTE[["Listed In"]], pd.DataFrame(),
     {"symbol": "HBL", "Profile": {"Note": "Limited data available for HBL on DOV website."}}),
    (pd.DataFrame(), None, {"symbol": "HBL", "Profile": {"Note": "Limited data available for HBL on DOV website."}}),
    # The fundamentals getter raises before anything is stored.
    (QUOTE[["LDCP"]], raise_error,
     {"symbol": "HBL", "Market Watch": {"LDCP": 5.0},
      "Profile": {"Business Description": "No business description available for HBL on DOV website.",
                  "Website": "No website available for HBL on DOV website."}}),
])
def test_info_sources(monkeypatch, rows, firmledger, expected):
    calls = []

    def getter(symbol, format):
        calls.append((symbol, format))
        return firmledger(symbol) if callable(firmledger) else firmledger

    monkeypatch.setattr(ticker, "get_firmledger", getter)
    t = Fixed("hbl")
    t.rows = rows
    info = t.info
    assert list(info) == list(expected) and same(info, expected)
    assert calls == [("HBL", "dataframe")]


def test_info_category_fold(monkeypatch):
    rows = facts([
        ("X", "Profile", "Website", "old"),
        ("X", "Ratios", "EPS", ""),             # blank values and ...
        ("X", "Ratios", "PE", "   "),
        ("X", "Ratios", "ROE", None),
        ("X", "Ratios", "ROA", 0),
        ("X", "Ratios", "ROCE", np.nan),        # ... NaN and ...
        ("X", "Ratios", "PB", pd.NA),           # ... pd.NA (no truth) are dropped: no Ratios section
        (None, "Profile", None, " spaced "),    # kept with its spaces, under ""
        ("X", np.nan, "Lost", "x"),             # a missing category is skipped
        ("X", "Equity", "Free Float", "NaN"),   # other texts count, whatever they read
        ("X", "Equity", "Shares", "N/A"),
        ("X", "Equity", "Par", "-"),
        ("X", "Profile", "Website", "new"),     # a later value replaces, at the first place
    ])
    monkeypatch.setattr(ticker, "get_firmledger", lambda symbol, format: rows)
    info = Fixed("X").info
    assert list(info)[1:] == ["Market Watch", "Profile", "Equity"]
    assert info["Profile"] == {"Website": "new", "": " spaced "} and list(info["Profile"]) == ["Website", ""]
    assert info["Equity"] == {"Free Float": "NaN", "Shares": "N/A", "Par": "-"}


def test_info_fold_failing_midway_keeps_what_was_stored(monkeypatch):
    class Untrue:
        def __bool__(self):
            raise ValueError("no truth")

    rows = facts([("X", "Profile", "Address", "Lahore"), ("X", "Governance", "CEO", "A"),
                  ("X", "Ratios", "PEG", Untrue())])
    monkeypatch.setattr(ticker, "get_firmledger", lambda symbol, format: rows)
    info = Fixed("X").info
    assert info["Profile"] == {"Address": "Lahore"} and info["Governance"] == {"CEO": "A"}
    assert "Ratios" not in info


def test_info_column_fold(monkeypatch):
    # Without a VALUE column: one section per column other than SYMBOL, keyed by the row labels.
    wide = pd.DataFrame({"SYMBOL": ["X", "X"], "FIGURE": ["1", "2"], "NOTE": ["a", "b"]},
                        index=pd.MultiIndex.from_tuples([("P", "A"), ("P", "B")], names=["CATEGORY", "METRIC"]))
    monkeypatch.setattr(ticker, "get_firmledger", lambda symbol, format: wide)
    info = Fixed("X").info
    assert info == {"symbol": "X", "Market Watch": {"Note": "Market watch data unavailable for X"},
                    "FIGURE": {("P", "A"): "1", ("P", "B"): "2"}, "NOTE": {("P", "A"): "a", ("P", "B"): "b"}}


# ---------------------------------------------------------------------------
# Sector peers and dividends


def test_sector(portal):
    peers = DOVTicker("OGDC").sector()
    assert list(peers.index) == [BY_SYMBOL["OGDC"]["sector"]]
    assert peers["SECTOR NAME"].tolist() == [SECTORS[BY_SYMBOL["OGDC"]["sector"]]]


SUMMARY = pd.DataFrame({"SECTOR NAME": ["BANKS", "CEMENT"], "ADVANCE": [1, 2]},
                       index=pd.Index(["0807", "0804"], name="Sector Code"))


@pytest.mark.parametrize("rows, summary, expected", [
    (None, SUMMARY, None),                      # no sector known: the summary is not asked for
    (QUOTE, None, None),
    (QUOTE.assign(Sector="banks"), SUMMARY, []),  # compared exactly: the columns, no rows
    (QUOTE, SUMMARY[["ADVANCE"]], None),
    (QUOTE, SUMMARY, ["0807"]),
])
def test_sector_cases(monkeypatch, rows, summary, expected):
    monkeypatch.setattr(ticker, "get_firmledger", lambda symbol, format: None)
    calls = []
    monkeypatch.setattr(ticker, "get_sector_summary", lambda format: calls.append(format) or summary)
    t = Fixed("HBL")
    t.rows = rows
    peers = t.sector()
    if expected is None:
        assert peers.shape == (0, 0)
    else:
        assert list(peers.index) == expected and list(peers.columns) == list(SUMMARY.columns)
    assert calls == ([] if rows is None else ["dataframe"])


def test_dividends(portal):
    summary = DOVTicker("ogdc").dividends()
    assert len(summary) == 1 and "SYMBOL" not in summary.columns
    assert "DIVIDEND YIELD" in summary.columns
    assert portal.log[-1].path.startswith("/quote/dov/OGDC/dividend")


def one_row(index_name, **columns):
    return pd.DataFrame({k: [v] for k, v in columns.items()}, index=pd.Index(["X"], name=index_name))


@pytest.mark.parametrize("answer, columns", [
    (one_row("SYMBOL", SYMBOL="X", YIELD="5%"), ["YIELD"]),
    (one_row("Symbol", Symbol="X", YIELD="5%"), ["YIELD"]),
    (one_row("SYMBOL", YIELD="5%"), ["YIELD"]),
    (one_row("SYMBOL", Symbol="X", YIELD="5%"), ["Symbol", "YIELD"]),
    (one_row("OTHER", SYMBOL="X", YIELD="5%"), ["SYMBOL", "YIELD"]),
    (pd.DataFrame(columns=["SYMBOL"]).rename_axis("SYMBOL"), ["SYMBOL"]),
])
def test_dividend_symbol_column(monkeypatch, answer, columns):
    from tarnwick.endpoints import dividends

    given = list(answer.columns)
    monkeypatch.setattr(dividends, "get_dividend_info", lambda *args, **kwargs: answer)
    out = DOVTicker("X").dividends()
    assert list(out.columns) == columns and out.index.name == answer.index.name
    assert list(answer.columns) == given  # the getter's table is left as it was


def test_dividend_failures(monkeypatch):
    from tarnwick.endpoints import dividends

    received = []
    monkeypatch.setattr(dividends, "get_dividend_info", lambda *args, **kwargs: received.append((args, kwargs)))
    assert DOVTicker("x").dividends() is None
    assert received == [(("X",), {})]
    monkeypatch.setattr(dividends, "get_dividend_info", raise_error)
    with pytest.raises(DOVNotFoundError, match="^Dividends not available: down$"):
        DOVTicker("X").dividends()
    monkeypatch.setitem(sys.modules, "tarnwick.endpoints.dividends", None)
    with pytest.raises(DOVNotFoundError, match="^Dividends not available: .*tarnwick.endpoints.dividends"):
        DOVTicker("X").dividends()


# ---------------------------------------------------------------------------
# Announcements and snapshot


def test_announcements_and_snapshot(portal):
    from tarnwick.endpoints.snapshot import get_snapshot

    t = DOVTicker("OGDC")
    notices = t.announcements()
    assert list(notices.columns) == ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"]
    assert len(notices) == sum(len(rows) for rows in COMPANIES["OGDC"]["announcements"].values())
    snap = t.snapshot
    assert list(snap) == ["REG", "FUT"] and snap == get_snapshot("OGDC")


def test_announcement_substitutes(monkeypatch):
    answers = iter([None, ["not", "a", "table"], pd.DataFrame(columns=["TITLE"]).rename_axis("SYMBOL")])
    monkeypatch.setattr(ticker, "get_announcements", lambda symbol, format: next(answers))
    for _ in range(2):
        empty = DOVTicker("X").announcements()
        assert list(empty.columns) == ["TITLE", "SECTION", "IMAGE_LINK", "PDF_LINK"] and empty.empty
    placeholder = DOVTicker("X").announcements()
    assert placeholder.index.tolist() == [0] and placeholder.index.name is None
    assert placeholder.iloc[0].tolist() == ["No announcements available for X on DOV website.", "N/A", None, None]
    found = pd.DataFrame({"TITLE": ["t"]})
    monkeypatch.setattr(ticker, "get_announcements", lambda symbol, format: found)
    assert DOVTicker("X").announcements() is found


class Mapping(dict):
    pass


@pytest.mark.parametrize("answer, same", [
    ({"REG": {"Open": 1.0}}, True),
    (None, False), ([1], False), (pd.DataFrame({"a": [1]}), False), (Mapping(REG={}), False), (raise_error, False),
])
def test_snapshot_substitutes(monkeypatch, answer, same):
    calls = []

    def getter(symbol, format):
        calls.append((symbol, format))
        return answer(symbol) if callable(answer) else answer

    monkeypatch.setattr(ticker, "get_snapshot", getter)
    snap = DOVTicker("x").snapshot
    assert calls == [("X", "dict")]
    if same:
        assert snap is answer
    else:
        assert snap == {} and type(snap) is dict


# ---------------------------------------------------------------------------
# Members reach each other through the object


def test_subclass_overrides_are_honoured(portal):
    calls = []

    class Mine(DOVTicker):
        def quotewall(self):
            calls.append("quotewall")
            return QUOTE

        def orderbook(self):
            calls.append("orderbook")
            return "book"

        def history(self, period="1y", interval="1d", to_csv=None):
            calls.append(("history", period, interval))
            return "series"

        @property
        def info(self):
            calls.append("info")
            return {"Sector": ""}

    t = Mine("HBL")
    assert t.pricewall() is QUOTE and t.fast_info["LDCP"] == 5.0
    assert t.order_book() == "book" and t.intraday() == "series"
    assert t.sector().empty
    assert calls == ["quotewall", "quotewall", "orderbook", ("history", "1d", "1m"), "info"]
    assert portal.log == []


def test_info_reads_quotes_through_the_object(monkeypatch):
    monkeypatch.setattr(ticker, "get_firmledger", lambda symbol, format: None)
    t = Fixed("HBL")
    t.rows = QUOTE[["Sector"]]
    assert t.info == {"symbol": "HBL", "Market Watch": {"Sector": "BANKS"}, "Sector": "BANKS"}

