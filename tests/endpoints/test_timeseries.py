"""Time-series getters over the replay portal (intraday ticks, the end-of-day
series cut to a period, their silent failure roads) and the module's own
feed readers (Karachi trading hours; epochs in seconds or milliseconds)."""

from __future__ import annotations

import copy
import json
import math

import pandas as pd
import pytest

from tarnwick.core import cache
from tarnwick.core.fetchers import fetch_json
from tarnwick.endpoints import constants, timeseries
from tests.endpoints.conftest import DELAY, NO_TABLE, SHORT
from tests.replay import make_pages
from tests.replay.data import BY_SYMBOL


def eod_frame(symbol):
    """The end-of-day rows as the feed holds them: (time, close, volume, open)."""
    rows = make_pages.eod_rows(symbol)
    three_fields = make_pages.FEEDS[symbol][1] in ("arrays3", "records-no-open")
    return [(pd.Timestamp(t, unit="s"), c, v, c if three_fields else o) for t, c, v, o in rows]


def times(df):
    return list(df.index)


# ---------------------------------------------------------------------------
# Getters end to end


@pytest.mark.parametrize("symbol", ["OGDC", "PPL"])  # rows as arrays, rows as records
def test_intraday(portal, log_lines, symbol):
    df = timeseries.get_intraday(symbol.lower())
    rows = make_pages.intraday_rows(symbol)
    assert df.index.name == "Timestamp" and list(df.columns) == ["PRICE", "VOLUME"]
    assert times(df) == [pd.Timestamp(t, unit="s") for t, _, _ in rows]  # UTC wall-clock, feed order
    assert df["PRICE"].tolist() == [p for _, p, _ in rows]
    assert df["PRICE"].iloc[-1] == BY_SYMBOL[symbol]["current"]
    assert str(df["VOLUME"].dtype) == "Int64" and df["VOLUME"].tolist() == [v for _, _, v in rows]
    assert portal.requests_to(f"/timeseries/int/{symbol}")  # the validated (upper-case) symbol
    records = timeseries.get_intraday(symbol, "json", True)
    assert len(records) == len(rows)
    assert records[0] == {"Timestamp": str(df.index[0]), "PRICE": rows[0][1], "VOLUME": rows[0][2]}
    for other in ("JSON", "csv", "dataframe"):
        assert timeseries.get_intraday(symbol, format=other).equals(df)
    assert log_lines == []


@pytest.mark.parametrize("symbol", ["OGDC", "HUBC", "PPL", "ENGRO"])
def test_history_whole_period_and_row_forms(portal, monkeypatch, symbol):
    # HUBC's rows carry three fields and ENGRO's records no open: OPEN repeats CLOSE.
    expected = eod_frame(symbol)
    monkeypatch.setattr(timeseries, "format_period", lambda p: (expected[0][0], expected[-1][0]))
    df = timeseries.get_history(symbol)
    assert df.index.name == "Timestamp" and list(df.columns) == ["CLOSE", "VOLUME", "OPEN"]
    assert [(t, *row) for t, row in zip(df.index, df.itertuples(index=False))] == expected
    assert str(df["VOLUME"].dtype) == "Int64"
    records = timeseries.get_history(symbol, format="json")
    assert [r["CLOSE"] for r in records] == df["CLOSE"].tolist()  # the same rows, in the same order
    assert records[-1]["Timestamp"] == str(df.index[-1])


DAY = pd.Timedelta(days=1)

# (bounds from the feed's first and last time, the rows kept)
CUTS = {
    # both bounds inclusive: rows exactly at either bound are kept
    "inside": (lambda first, last: (first + 10 * DAY, first + 40 * DAY),
               lambda rows: [r for r in rows if rows[0][0] + 10 * DAY <= r[0] <= rows[0][0] + 40 * DAY]),
    # a feed that stopped updating: the window of the same length ending at its last row
    "after the data": (lambda first, last: (last + 400 * DAY, last + 430 * DAY),
                       lambda rows: [r for r in rows if rows[-1][0] - 30 * DAY <= r[0]]),
    # end before start: the last row
    "end before start": (lambda first, last: (last, last - 5 * DAY), lambda rows: rows[-1:]),
}


@pytest.mark.parametrize("case", CUTS)
def test_history_period_cut(portal, monkeypatch, case):
    rows = eod_frame("OGDC")
    bounds, kept = CUTS[case]
    monkeypatch.setattr(timeseries, "format_period", lambda p: bounds(rows[0][0], rows[-1][0]))
    df = timeseries.get_history("OGDC", "3mo")
    assert times(df) == [r[0] for r in kept(rows)]
    assert df["CLOSE"].tolist() == [r[1] for r in kept(rows)]


START = pd.Timestamp("2030-01-01")
UNORDERED = [[1704067200 + d * 86400, 100 + d, 1000, 100] for d in (5, 1, 9, 3, 7)]
UNREADABLE = [["soon", 100 + d, 1000, 100] for d in (5, 1, 9, 3, 7)]


@pytest.mark.parametrize("rows, end, closes", [
    # the window of the same length (3.5 days) ending at the latest row, in feed order
    (UNORDERED, START + 3.5 * DAY, [109, 107]),
    # end before start: the last row as the feed gives it
    (UNORDERED, START - 2 * DAY, [107]),
    # no readable time: the last rows as the feed gives them, one per whole day of the span
    (UNREADABLE, START + 3.5 * DAY, [109, 103, 107]),
])
def test_history_fallbacks_keep_feed_order(portal, monkeypatch, rows, end, closes):
    portal.fault("/timeseries/eod/OGDC", body=json.dumps({"data": rows}).encode())
    monkeypatch.setattr(timeseries, "format_period", lambda p: (START, end))
    assert timeseries.get_history("OGDC")["CLOSE"].tolist() == closes


@pytest.mark.parametrize("period", [
    lambda p: (_ for _ in ()).throw(ValueError("Invalid period")),  # format_period refuses the text
    lambda p: (pd.Timestamp("2026-01-01"), pd.Timestamp("2026-02-01"), pd.Timestamp("2026-03-01")),
    lambda p: (pd.Timestamp("2026-01-01", tz="UTC"), pd.Timestamp("2026-02-01", tz="UTC")),
    lambda p: None,
])
def test_history_keeps_the_whole_series_when_the_cut_fails(portal, monkeypatch, log_lines, period):
    monkeypatch.setattr(timeseries, "format_period", period)
    df = timeseries.get_history("OGDC", "10y")
    assert len(df) == make_pages.EOD_DAYS["OGDC"] and list(df.columns) == ["CLOSE", "VOLUME", "OPEN"]
    assert log_lines == []


@pytest.mark.parametrize("period", ["5d", "1mo", "1y"])
def test_history_with_the_real_periods(portal, period):
    from tarnwick.core.utils import format_period

    start, end = format_period(period)
    rows = eod_frame("LUCK")
    inside = [r[0] for r in rows if start <= r[0] <= end]
    if not inside:  # the session lies behind the clock: the window ending at the last row
        inside = [r[0] for r in rows if rows[-1][0] - (end - start) <= r[0]]
    assert times(timeseries.get_history("LUCK", period)) == inside


@pytest.mark.parametrize("getter, path, ttl", [
    (timeseries.get_intraday, "/timeseries/int/OGDC", 60),
    (timeseries.get_history, "/timeseries/eod/OGDC", 3600),
])
def test_feed_time_out_and_lifetime(portal, monkeypatch, getter, path, ttl):
    calls = []

    def recording(url, **kw):
        calls.append((url, kw))
        return fetch_json(url, **kw)

    monkeypatch.setattr(timeseries, "fetch_json", recording)
    first = getter("OGDC")
    assert calls == [(portal.url + path, {"timeout": 10.0, "ttl": ttl})]
    assert cache.cache_get("GET::json::" + portal.url + path) is not None
    assert getter("OGDC").equals(first)
    assert len(portal.requests_to(path)) == 1  # the second call is answered from the cache
    cache.cache_clear()  # the lifetime over: the feed is read again
    getter("OGDC")
    assert len(portal.requests_to(path)) == 2


def test_base_address_is_read_at_call_time(portal):
    constants.PORTAL_BASE_URL = "http://127.0.0.1:9"  # nothing listens there
    assert timeseries.get_intraday("OGDC") is None
    constants.PORTAL_BASE_URL = portal.url
    assert timeseries.get_intraday("OGDC") is not None


FEED_FAILURES = {
    "404": dict(status=404),
    "500": dict(status=500),
    "time-out": dict(delay=DELAY),
    "not JSON": dict(body=NO_TABLE),
    "a JSON array": dict(body=b"[[1704067200, 1, 2]]"),
    "no data member": dict(body=b'{"status": 1}'),
    "null data": dict(body=b'{"data": null}'),
    "no rows": dict(body=b'{"data": []}'),
    "rows of two fields": dict(body=b'{"data": [[1704067200, 5.5], [1704153600, 6.5]]}'),
    "rows too long": dict(body=b'{"data": [[1704067200, 5.5, 1, 5.0, 6.0]]}'),
}


@pytest.mark.parametrize("kind", FEED_FAILURES)
@pytest.mark.parametrize("getter, path", [
    (timeseries.get_intraday, "/timeseries/int/OGDC"),
    (timeseries.get_history, "/timeseries/eod/OGDC"),
])
def test_failure_roads_answer_none_silently(portal, monkeypatch, log_lines, getter, path, kind):
    portal.fault(path, **FEED_FAILURES[kind])
    if kind == "time-out":
        monkeypatch.setattr(timeseries, "fetch_json", lambda url, timeout, ttl: fetch_json(url, timeout=SHORT, ttl=ttl))
    assert getter("OGDC") is None
    assert getter("OGDC", format="json") is None
    assert log_lines == []


@pytest.mark.parametrize("symbol", ["", "OG DC", "../OGDC", "OGDC;1"])
def test_rejected_symbol_sends_no_request(portal, log_lines, symbol):
    assert timeseries.get_intraday(symbol) is None
    assert timeseries.get_history(symbol, "1mo", "json") is None
    assert portal.log == [] and log_lines == []


class Untestable:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize("call, error, message", [
    (lambda: timeseries.get_intraday(None), TypeError,
     "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: timeseries.get_intraday("OGDC", format=None), TypeError, "Argument 'format' has incorrect type"),
    (lambda: timeseries.get_history("OGDC", 1), TypeError,
     "Argument 'period' has incorrect type (expected str, got int)"),
    (lambda: timeseries.get_history("OGDC", show_progress=Untestable()), RuntimeError, "no truth value"),
    (lambda: timeseries.get_history("OGDC", "1y", "json", False, 1), TypeError,
     "get_history() takes at most 4 positional arguments (5 given)"),
    (lambda: timeseries._parse_intraday_data([], "OGDC"), TypeError, "Argument 'data' has incorrect type"),
    (lambda: timeseries._parse_historical_data({}, "OGDC", None), TypeError, "Argument 'period' has incorrect type"),
])
def test_argument_errors_come_first(portal, call, error, message):
    with pytest.raises(error) as err:
        call()
    assert str(err.value).startswith(message)
    assert portal.log == []


# ---------------------------------------------------------------------------
# The module's intraday reader


def karachi(text):
    """Epoch seconds of a Karachi wall-clock time (UTC+5)."""
    return int((pd.Timestamp(text) - pd.Timedelta(hours=5)).timestamp())


def test_intraday_reader_keeps_trading_hours_in_karachi_time():
    ticks = ["2026-12-16 09:14:59", "2026-12-16 09:15:00", "2026-12-16 12:00:00", "2026-12-16 16:00:00",
             "2026-12-16 16:00:01", "2026-12-17 08:00:00"]
    data = {"data": [[karachi(t), i + 0.5, i * 100] for i, t in enumerate(ticks)][::-1]}  # newest first
    df = timeseries._parse_intraday_data(data, "ogdc")
    assert df.index.name == "DATETIME" and list(df.columns) == ["PRICE", "VOLUME", "SYMBOL"]
    assert [str(t) for t in df.index] == ticks[1:4]  # ascending; both ends of 09:15-16:00 included
    assert df["PRICE"].tolist() == [1.5, 2.5, 3.5] and df["VOLUME"].tolist() == [100, 200, 300]
    assert set(df["SYMBOL"]) == {"ogdc"}
    assert data["data"][0][0] == karachi(ticks[-1])  # the input is left as it was


def test_intraday_reader_on_a_replay_feed(portal):
    df = timeseries._parse_intraday_data(fetch_json(constants.get_timeseries_intraday_url("OGDC")), "OGDC")
    rows = make_pages.intraday_rows("OGDC")
    assert str(df.index[0]) == "2026-12-16 09:32:00" and len(df) == len(rows)  # the whole session
    assert df["PRICE"].tolist() == [p for _, p, _ in rows]


@pytest.mark.parametrize("data, logged", [
    ({}, False),
    ({"rows": [[1, 2, 3]]}, False),
    ({"data": [{"timestamp": 1704067200, "price": 1, "volume": 2}]}, False),  # records
    ({"data": [[1704067200, 1]]}, False),  # first row of two fields
    ({"data": [[1704067200, 1, 2, 3]]}, True),  # rows of four fields
    ({"data": "ticks"}, True),
])
def test_intraday_reader_answers_none(log_lines, data, logged):
    assert timeseries._parse_intraday_data(data, "OGDC") is None
    errors = [m for level, m in log_lines if level == "ERROR"]
    assert len(errors) == logged and all(m.startswith("Error parsing intraday data: ") for m in errors)


@pytest.mark.parametrize("data, columns, rows", [
    ({"data": []}, ["TIMESTAMP", "PRICE", "VOLUME", "SYMBOL"], 0),
    ({"data": None}, ["TIMESTAMP", "PRICE", "VOLUME", "SYMBOL"], 0),
    # columns by name: the data's own, then the missing ones, then SYMBOL
    ({"data": {"PRICE": [2.0, 1.0], "TIMESTAMP": [karachi("2026-12-16 11:00"), karachi("2026-12-16 10:00")],
               "EXTRA": ["b", "a"]}}, ["PRICE", "TIMESTAMP", "EXTRA", "VOLUME", "SYMBOL"], 2),
])
def test_intraday_reader_other_shapes(data, columns, rows):
    df = timeseries._parse_intraday_data(data, "OGDC")
    assert df.index.name == "DATETIME" and list(df.columns) == columns and len(df) == rows
    if rows:
        assert df["EXTRA"].tolist() == ["a", "b"] and str(df.index[0]) == "2026-12-16 10:00:00"


# ---------------------------------------------------------------------------
# The module's end-of-day reader

T = 1704067200  # 2024-01-01 00:00:00 UTC
NAN = float("nan")


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("rows, expected", [
    # four fields: time, close, volume, open; the feed has no high and no low
    ([[T + 86400, 11.0, 200, 10.5], [T, 10.0, 100, 9.5]],
     [(T, 9.5, NAN, NAN, 10.0, 100), (T + 86400, 10.5, NAN, NAN, 11.0, 200)]),
    # three fields: the close stands in for the open
    ([[T, 10.0, 100], [T + 86400, 11.0, 200]],
     [(T, 10.0, NAN, NAN, 10.0, 100), (T + 86400, 11.0, NAN, NAN, 11.0, 200)]),
    # a row of three fields among rows of four takes its own close as the open
    ([[T, 10.0, 100, 9.5], [T + 86400, 11.0, 200]],
     [(T, 9.5, NAN, NAN, 10.0, 100), (T + 86400, 11.0, NAN, NAN, 11.0, 200)]),
    # a shorter row is padded with missing values
    ([[T, 10.0, 100, 9.5], [T + 86400, 11.0]],
     [(T, 9.5, NAN, NAN, 10.0, 100.0), (T + 86400, 11.0, NAN, NAN, 11.0, NAN)]),
])
def test_daily_reader_columns(rows, expected):
    given = copy.deepcopy(rows)
    df = timeseries._parse_historical_data({"data": rows}, "ogdc", "1y")
    assert rows == given  # the feed is left as it was
    assert df.index.name == "DATE" and list(df.columns) == ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "SYMBOL"]
    assert [str(t) for t in df.index] == [str(pd.Timestamp(r[0], unit="s")) for r in expected]
    got = [tuple(r) for r in df[["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]].itertuples(index=False)]
    assert all(same(g, e) for gr, er in zip(got, expected) for g, e in zip(gr, er[1:])), got
    assert set(df["SYMBOL"]) == {"ogdc"}


@pytest.mark.parametrize("first, date", [
    (1_700_000_000_123, "2023-11-14 22:13:20.123000"),  # thirteen digits: milliseconds
    (1_700_000_000, "2023-11-14 22:13:20"),  # ten digits: seconds
    ("1700000000123", "2023-11-14 22:13:20.123000"),  # a number as text
    (1_000_000_000_001, "2001-09-09 01:46:40.001000"),
    (1_000_000_000_000, "33658-09-27 01:46:40"),  # exactly the threshold counts as seconds
])
def test_daily_reader_epoch_unit(first, date):
    df = timeseries._parse_historical_data({"data": [[first, 1.0, 2, 3.0]]}, "OGDC", "1y")
    if df is None:  # a date past the nanosecond range, which pandas 2 cannot hold
        assert date.startswith("33658")
    else:
        assert str(df.index[0]) == date


def test_daily_reader_on_a_millisecond_feed(portal):
    data = fetch_json(constants.get_timeseries_eod_url("MARI"))
    df = timeseries._parse_historical_data(data, "MARI", "1y")
    rows = make_pages.eod_rows("MARI", make_pages.MILLISECOND_FEEDS["MARI"])
    assert times(df) == [pd.Timestamp(t, unit="s") for t, *_ in rows]
    assert df["OPEN"].tolist() == [o for *_, o in rows] and df["CLOSE"].iloc[-1] == BY_SYMBOL["MARI"]["ldcp"]


@pytest.mark.parametrize("data", [
    {},
    {"data": [{"time": T, "close": 1.0, "volume": 2}]},  # records
    {"data": [[T, 1.0]]},
    {"data": [[T, 1.0, 2, 3.0, 4.0]]},  # five fields
    {"data": "rows"},
])
def test_daily_reader_answers_none_silently(log_lines, data):
    assert timeseries._parse_historical_data(data, "OGDC", "1y") is None
    assert log_lines == []


@pytest.mark.parametrize("data, columns, dates", [
    ({"data": []}, ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME", "SYMBOL"], []),
    ({"data": {"CLOSE": [2.0, 1.0], "DATE": ["2024-01-03", "2024-01-02"]}},
     ["CLOSE", "OPEN", "HIGH", "LOW", "VOLUME", "SYMBOL"], ["2024-01-02", "2024-01-03"]),
])
def test_daily_reader_other_shapes(data, columns, dates):
    df = timeseries._parse_historical_data(data, "OGDC", "5y")
    assert df.index.name == "DATE" and list(df.columns) == columns
    assert [t.strftime("%Y-%m-%d") for t in df.index] == dates
