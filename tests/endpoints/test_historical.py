"""The historical download over the replay portal's form: the month list, one
month's post and page, the download driver on its thread pool (dates, the
cut to the requested days, failing months, progress bars) and the download
of several symbols."""

from __future__ import annotations

import datetime as dt
import subprocess
import sys
import threading
import time
from pathlib import Path

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.core.errors import DOVNotFoundError
from tarnwick.core.fetchers import fetch_post
from tarnwick.endpoints import historical
from tests.endpoints.conftest import DELAY, NO_TABLE, SHORT
from tests.replay.data import HISTORICAL_FAILING_MONTH, HISTORICAL_NO_TABLE_MONTH, historical_days

PATH = "/historical"
COLUMNS = ["OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"]
D = dt.date


def expected(symbol, first, last):
    """The rows the made-up market holds for a symbol from `first` through
    `last`, as (date, open, high, low, close, volume)."""
    rows, y, m = [], first.year, first.month
    while (y, m) <= (last.year, last.month):
        if (y, m) not in (HISTORICAL_FAILING_MONTH, HISTORICAL_NO_TABLE_MONTH):
            rows += [r for r in historical_days(symbol.strip().upper(), y, m) if first <= r[0] <= last]
        y, m = (y + 1, 1) if m == 12 else (y, m + 1)
    return rows


def rows_of(df):
    return [(t.date(), *row) for t, row in zip(df.index, df.itertuples(index=False))]


def posted_months(portal):
    return [(int(r.form["year"]), int(r.form["month"])) for r in portal.requests_to(PATH)]


# ---------------------------------------------------------------------------
# Month list


@pytest.mark.parametrize("start, end, months", [
    (D(2025, 1, 15), D(2025, 3, 20), [D(2025, 1, 1), D(2025, 2, 1), D(2025, 3, 1)]),
    (D(2025, 1, 20), D(2025, 1, 10), [D(2025, 1, 1)]),
    (D(2025, 2, 1), D(2025, 1, 31), []),
    (D(2024, 11, 15), D(2025, 2, 3), [D(2024, 11, 1), D(2024, 12, 1), D(2025, 1, 1), D(2025, 2, 1)]),
    (dt.datetime(2024, 12, 31, 23, 59), pd.Timestamp("2025-01-01 00:01"), [D(2024, 12, 1), D(2025, 1, 1)]),
])
def test_month_list(start, end, months):
    got = historical._generate_date_range(start, end)
    assert got == months and all(type(m) is dt.date for m in got)


# ---------------------------------------------------------------------------
# One month's page


def page(*rows):
    body = "".join("<tr>" + "".join(f"<td>{c}</td>" for c in r) + "</tr>" for r in rows)
    return BeautifulSoup(f"<html><body><table><tr><th>TIME</th></tr>{body}</table></body></html>", "html.parser")


def values(df):
    return [[None if pd.isna(v) else v for v in r] for r in df.itertuples(index=False)]


def test_page_rows_to_table():
    soup = page(
        ("Mar 05, 2024", "1,234.50", "1,240.00", "1,200.25", "1,230.00", "1,234,567"),
        ("Mar 04, 2024", "10", "11", "9", "10", "-", "extra", "cells"),  # newest first; cells past six ignored
        ("Mar 01, 2024", "10", "11", "9", "10"),  # five cells: not a data row
        ("no date", "1", "2", "", "x", "5"),
        ("Mar 01, 2024", "<span> 7</span>.5", "8", "6", "7", "100"),  # stripped text pieces, joined
    )
    df = historical._parse_html_table(soup)
    assert df.index.name == "TIME" and list(df.columns) == COLUMNS
    assert [None if pd.isna(t) else str(t.date()) for t in df.index] == [
        "2024-03-01", "2024-03-04", "2024-03-05", None]  # ascending, the unreadable date last
    assert values(df) == [[7.5, 8, 6, 7, 100], [10, 11, 9, 10, None], [1234.5, 1240.0, 1200.25, 1230.0, 1234567],
                          [1, 2, None, None, 5]]


def test_rows_are_searched_below_themselves_only(monkeypatch):
    # A CSS search from an element climbs to the root first: many rows deep in
    # a page would each cost the page's depth.
    from bs4.element import Tag

    rows = [(f"Mar {d:02d}, 2024", "1", "2", "0.5", "1.5", "10") for d in range(1, 6)]
    soup = BeautifulSoup("<div>" * 200 + str(page(*rows)), "html.parser")
    searched_from = []
    real = Tag.select
    monkeypatch.setattr(Tag, "select", lambda self, *a, **kw: searched_from.append(self.name) or real(self, *a, **kw))
    df = historical._parse_html_table(soup)
    assert values(df) == [[1, 2, 0.5, 1.5, 10]] * 5
    assert searched_from == ["[document]"]


@pytest.mark.parametrize("markup", [
    "<p>No data</p>",
    "<table><tr><th>TIME</th><th>OPEN</th></tr><tr><td>Mar 01, 2024</td><td>1</td></tr></table>",
    "<table></table>",
])
def test_page_without_data_rows_is_the_empty_table(markup):
    df = historical._parse_html_table(BeautifulSoup(markup, "html.parser"))
    assert df.shape == (0, 0) and df.index.name is None


def test_one_month_over_the_form(portal):
    df = historical._download_data(" ogdc", D(2024, 3, 15))
    (req,) = portal.requests_to(PATH)
    assert req.method == "POST" and list(req.form.items()) == [("month", "3"), ("year", "2024"), ("symbol", " ogdc")]
    assert rows_of(df) == expected("OGDC", D(2024, 3, 1), D(2024, 3, 31))
    assert df["VOLUME"].dtype == "int64" and df["OPEN"].dtype == "float64"


@pytest.mark.parametrize("kind, warning", [
    ("500", "HTTP error fetching OGDC for 3/2024: HTTP 500 for {url}"),
    ("404", "HTTP error fetching OGDC for 3/2024: HTTP 404 for {url}"),
    ("time-out", f"Error fetching OGDC for 3/2024: DOV API request timed out after {SHORT} seconds: {{url}}"),
    ("no table", None),
])
def test_one_month_failures_give_the_empty_table(portal, monkeypatch, log_lines, kind, warning):
    shorten_or_break(portal, monkeypatch, kind)
    df = historical._download_data("OGDC", D(2024, 3, 1))
    assert df.shape == (0, 0)
    assert log_lines == ([("WARNING", warning.format(url=portal.url + PATH))] if warning else [])


def shorten_or_break(portal, monkeypatch, kind):
    """Every post of the historical form fails in one way."""
    if kind in ("404", "500"):
        portal.fault(PATH, status=int(kind))
    elif kind == "time-out":
        portal.fault(PATH, delay=DELAY)
        monkeypatch.setattr(historical, "fetch_post",
                            lambda url, data, kind, timeout, ttl: fetch_post(url, data, SHORT, ttl, kind))
    elif kind == "no table":
        portal.fault(PATH, body=NO_TABLE)


# ---------------------------------------------------------------------------
# The download of one symbol


@pytest.mark.parametrize("start, end", [
    ("2024-01-15", "2024-03-10"),
    (D(2024, 1, 15), D(2024, 3, 10)),
    (dt.datetime(2024, 1, 15, 16, 30), dt.datetime(2024, 3, 10, 9, 0)),
    (pd.Timestamp("2024-01-15 23:59"), pd.Timestamp("2024-03-10")),
])
def test_history_of_the_requested_days(portal, log_lines, start, end):
    df = historical.get_historical_data("OGDC", start, end, show_progress=False)
    assert df.index.name == "TIME" and list(df.columns) == COLUMNS
    assert rows_of(df) == expected("OGDC", D(2024, 1, 15), D(2024, 3, 10))  # whole days, both ends included
    assert sorted(posted_months(portal)) == [(2024, 1), (2024, 2), (2024, 3)]
    assert log_lines == [("INFO", "Fetching historical data for OGDC (3 months)"),
                         ("INFO", f"Successfully fetched {len(df)} rows for OGDC")]


def test_default_range_is_the_last_30_days(portal):
    df = historical.get_historical_data("HUBC", show_progress=False)
    today = D.today()
    assert rows_of(df) == expected("HUBC", today - dt.timedelta(days=30), today)
    months = {(today.year, today.month), ((today - dt.timedelta(days=30)).year, (today - dt.timedelta(days=30)).month)}
    assert sorted(posted_months(portal)) == sorted(months)


@pytest.mark.parametrize("start, end", [
    ("2024-03-20", "2024-03-05"),  # a start after the end within one month
    ("2024-04-01", "2024-03-31"),
    (D(2025, 2, 1), D(2025, 1, 31)),
])
def test_start_after_end_is_an_empty_range(portal, log_lines, start, end):
    df = historical.get_historical_data("OGDC", start, end)
    assert df.shape == (0, 0) and df.index.name is None
    assert log_lines == [("WARNING", "No date range generated for OGDC")]
    assert portal.log == []


@pytest.mark.parametrize("start, end, message", [
    ("2024-03-01", "2024/03/05", "2024/03/05"),
    ("01-03-2024", "2024-03-05", "01-03-2024"),
    ("2024/03/01", "2024/03/05 ", "2024/03/05 "),  # both bad: the end date is read first
    ("2024-02-30", "2024-03-05", "day is out of range"),
])
def test_bad_date_text(portal, log_lines, start, end, message):
    with pytest.raises(ValueError, match=message.replace("/", ".")):
        historical.get_historical_data("OGDC", start, end)
    assert log_lines == [] and portal.log == []


@pytest.mark.parametrize("start, end, message", [
    (1, "2024-03-31", "Argument 'start_date' must be a date or a 'YYYY-MM-DD' text, not int"),
    (True, None, "Argument 'start_date' must be a date or a 'YYYY-MM-DD' text, not bool"),
    (1.5, D(2024, 3, 31), "Argument 'start_date' must be a date or a 'YYYY-MM-DD' text, not float"),
    (b"2024-03-01", "2024-03-31", "Argument 'start_date' must be a date or a 'YYYY-MM-DD' text, not bytes"),
    (["2024-03-01"], "2024-03-31", "Argument 'start_date' must be a date or a 'YYYY-MM-DD' text, not list"),
    ("2024-03-01", 20240331, "Argument 'end_date' must be a date or a 'YYYY-MM-DD' text, not int"),
    (5, b"x", "Argument 'end_date' must be a date or a 'YYYY-MM-DD' text, not bytes"),  # the end date is read first
])
def test_date_of_another_kind(portal, log_lines, start, end, message):
    with pytest.raises(TypeError) as err:
        historical.get_historical_data("OGDC", start, end)
    assert str(err.value) == message
    assert log_lines == [] and portal.log == []


def test_no_workers_is_refused_by_the_pool(portal, log_lines):
    with pytest.raises(ValueError):
        historical.get_historical_data("OGDC", "2024-01-01", "2024-02-01", 0)
    assert log_lines == [("INFO", "Fetching historical data for OGDC (2 months)")]
    assert portal.log == []


@pytest.mark.parametrize("workers, waves", [(1, [1, 1, 1, 1]), (2.7, [2, 2]), (5, [4])])
def test_months_run_on_the_pool(portal, workers, waves):
    # Each answer takes 0.4 s: posts sent together arrive together.
    portal.fault(PATH, delay=0.4)
    df = historical.get_historical_data("OGDC", "2024-01-01", "2024-04-30", workers, False)
    arrivals = sorted(r.time for r in portal.requests_to(PATH))
    groups = [[arrivals[0]]]
    for t in arrivals[1:]:
        if t - groups[-1][0] < 0.2:
            groups[-1].append(t)
        else:
            groups.append([t])
    assert [len(g) for g in groups] == waves
    assert rows_of(df) == expected("OGDC", D(2024, 1, 1), D(2024, 4, 30))


@pytest.mark.parametrize("kind", ["404", "500", "time-out", "no table"])
def test_every_month_failing_raises_not_found(portal, monkeypatch, log_lines, kind):
    shorten_or_break(portal, monkeypatch, kind)
    with pytest.raises(DOVNotFoundError, match="^No historical data found for OGDC$"):
        historical.get_historical_data("OGDC", "2024-01-10", "2024-03-10", show_progress=False)
    assert sorted(posted_months(portal)) == [(2024, 1), (2024, 2), (2024, 3)]  # every month was tried
    warnings = sorted(m for level, m in log_lines if level == "WARNING")
    if kind == "no table":
        assert warnings == []
    else:
        assert [w.split(":")[0] for w in warnings] == [
            f"{'Error' if kind == 'time-out' else 'HTTP error'} fetching OGDC for {m}/2024" for m in (1, 2, 3)]
    assert not any(level == "ERROR" for level, _ in log_lines)


def test_failing_and_empty_months_among_others(portal, log_lines):
    year, failing = HISTORICAL_FAILING_MONTH
    _, empty = HISTORICAL_NO_TABLE_MONTH
    start, end = D(year, failing - 1, 10), D(year, empty + 1, 20)
    df = historical.get_historical_data("PPL", str(start), str(end), show_progress=False)
    assert rows_of(df) == expected("PPL", start, end)
    assert {r[0].month for r in rows_of(df)} == {failing - 1, empty + 1}
    assert [m for level, m in log_lines if level == "WARNING"] == [
        f"HTTP error fetching PPL for {failing}/{year}: HTTP 500 for {portal.url}{PATH}"]
    assert log_lines[-1] == ("INFO", f"Successfully fetched {len(df)} rows for PPL")


@pytest.mark.parametrize("symbol, warned", [
    ("NOSUCH", False),  # not listed: the month's table has no rows
    ("OG\udcff", True),  # a text the form cannot encode: the month fails
])
def test_symbol_without_rows_is_not_found(portal, log_lines, symbol, warned):
    with pytest.raises(DOVNotFoundError) as err:
        historical.get_historical_data(symbol, "2024-01-01", "2024-01-31", show_progress=False)
    assert str(err.value) == "No historical data found for " + symbol
    assert log_lines[0] == ("INFO", f"Fetching historical data for {symbol} (1 months)")
    warnings = [m for level, m in log_lines if level == "WARNING"]
    assert [m.startswith(f"Error fetching {symbol} for 1/2024: ") for m in warnings] == ([True] if warned else [])


@pytest.mark.parametrize("start, end, months", [
    (D(2024, 3, 9), D(2024, 3, 10), [(2024, 3)]),  # a weekend inside a month
    (D(2024, 8, 31), D(2024, 9, 1), [(2024, 8), (2024, 9)]),  # a weekend across two months
])
def test_months_with_rows_but_none_on_the_requested_days_is_not_found(portal, log_lines, start, end, months):
    # The months hold trading days; only the cut to the requested days leaves nothing.
    assert expected("OGDC", D(*months[0], 1), D(*months[-1], 28)) and expected("OGDC", start, end) == []
    with pytest.raises(DOVNotFoundError, match="^No historical data found for OGDC$"):
        historical.get_historical_data("OGDC", str(start), str(end), show_progress=False)
    assert sorted(posted_months(portal)) == months
    assert log_lines == [("INFO", f"Fetching historical data for OGDC ({len(months)} months)")]


def month_table(*rows):
    """A one-month table: (date text, close) rows."""
    return pd.DataFrame({"TIME": pd.to_datetime([r[0] for r in rows], errors="coerce"),
                         "OPEN": 1.0, "HIGH": 1.0, "LOW": 1.0, "CLOSE": [r[1] for r in rows],
                         "VOLUME": 1}).set_index("TIME")


def test_a_date_delivered_twice_keeps_the_later_finished_month(portal, monkeypatch):
    # January's task finishes last: its copy of 31 January survives.
    def download(symbol, month):
        if month.month == 1:
            time.sleep(0.2)
            return month_table(("2024-01-30", 1.0), ("2024-01-31", 1.0), ("junk", 9.0))
        return month_table(("2024-01-31", 2.0), ("2024-02-01", 2.0))

    monkeypatch.setattr(historical, "_download_data", download)
    df = historical.get_historical_data("OGDC", "2024-01-31", "2024-02-29", show_progress=False)
    assert [(str(t.date()), c) for t, c in df["CLOSE"].items()] == [("2024-01-31", 1.0), ("2024-02-01", 2.0)]


def test_combining_months():
    a = month_table(("2024-01-02", 1.0), ("junk", 1.0), ("2024-01-01", 1.0))
    b = month_table(("2024-01-02", 2.0), ("also junk", 2.0))
    df = historical._preprocess_data([pd.DataFrame(), a, b])
    assert [(None if pd.isna(t) else str(t.date()), c) for t, c in df["CLOSE"].items()] == [
        ("2024-01-01", 1.0), ("2024-01-02", 2.0), (None, 2.0)]  # the last copy of each date; one missing date
    assert historical._preprocess_data([]).shape == (0, 0)
    assert historical._preprocess_data([pd.DataFrame(), pd.DataFrame()]).shape == (0, 0)


def test_a_task_error_waits_for_every_month(portal, monkeypatch):
    done = []

    def download(symbol, month):
        if month.month == 1:
            raise RuntimeError("broken month")
        time.sleep(0.1)
        done.append(month)
        return pd.DataFrame()

    monkeypatch.setattr(historical, "_download_data", download)
    with pytest.raises(RuntimeError, match="broken month"):
        historical.get_historical_data("OGDC", "2024-01-01", "2024-04-01", 1, False)
    assert len(done) == 3


def test_waiting_on_the_pool_leaves_other_threads_running(portal, monkeypatch):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    monkeypatch.setattr(historical, "_download_data", lambda s, m: (time.sleep(0.3), pd.DataFrame())[1])
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        with pytest.raises(DOVNotFoundError):
            historical.get_historical_data("OGDC", "2024-01-01", "2024-01-31", 1, False)
    finally:
        stop.set()
        thread.join()
    assert len(ticks) > 10


class Bars:
    """Stands in for the progress bar and records how it was asked for."""

    def __init__(self):
        self.calls = []

    def __call__(self, iterable, **kwargs):
        self.calls.append(kwargs)
        return list(iterable)


@pytest.mark.parametrize("show", [True, False])
def test_progress_bar_per_month(portal, monkeypatch, show):
    bars = Bars()
    monkeypatch.setattr(historical, "tqdm", bars)
    df = historical.get_historical_data("OGDC", "2024-01-01", "2024-02-29", 5, show)
    assert bars.calls == ([{"total": 2, "desc": "OGDC months"}] if show else [])
    assert len(df) == len(expected("OGDC", D(2024, 1, 1), D(2024, 2, 29)))


def test_progress_bar_fallback_when_the_library_fails_to_import():
    code = (
        "import sys\n"
        "class Refuse:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'tqdm':\n"
        "            raise RuntimeError('broken install')\n"
        "sys.meta_path.insert(0, Refuse())\n"
        "from tarnwick.endpoints import historical\n"
        "xs = [3, 1, 2]\n"
        "assert historical.tqdm(xs, total=3, desc='x') is xs\n"
        "print('fallback')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=Path(__file__).resolve().parents[2])
    assert out.stdout.strip() == "fallback"


# ---------------------------------------------------------------------------
# Several symbols


def test_several_symbols(portal, capsys, log_lines):
    df = historical.get_multiple_symbols(["hubc", "NOSUCH", "OGDC"], "2024-02-10", "2024-03-05")
    assert df.index.names == ["Symbol", "TIME"] and list(df.columns) == COLUMNS
    assert list(dict.fromkeys(df.index.get_level_values("Symbol"))) == ["OGDC", "hubc"]  # sorted, as passed
    for symbol in ("OGDC", "hubc"):
        assert rows_of(df.xs(symbol, level="Symbol")) == expected(symbol, D(2024, 2, 10), D(2024, 3, 5))
    assert ("WARNING", "Error fetching data for NOSUCH: No historical data found for NOSUCH") in log_lines
    assert [p for p in portal.requests_to(PATH) if p.form["symbol"] == "hubc"]  # posted unchanged
    assert capsys.readouterr().out == "\n\u26a0\ufe0f  1 symbol(s) failed: ['NOSUCH']\n"


@pytest.mark.parametrize("symbols, start, printed, failed", [
    (["OGDC", "NOSUCH"], "2024-03-01", "", ["NOSUCH"]),  # no progress: nothing printed
    ([], "2024-03-01", "", []),
    (["OGDC", "PPL"], "2024-04-01", "", []),  # every range empty: no failure
])
def test_several_symbols_quietly(portal, capsys, log_lines, symbols, start, printed, failed):
    df = historical.get_multiple_symbols(symbols, start, "2024-03-31", show_progress=False)
    assert capsys.readouterr().out == printed
    assert [m.split(":")[0] for level, m in log_lines if m.startswith("Error fetching data for ")] == [
        "Error fetching data for " + s for s in failed]
    if symbols == ["OGDC", "NOSUCH"]:
        assert set(df.index.get_level_values("Symbol")) == {"OGDC"}
    else:
        assert df.shape == (0, 0)


def test_several_symbols_all_failing(portal, capsys, log_lines):
    df = historical.get_multiple_symbols(["OGDC", 5, "PPL"], "2024/01/01", None)
    assert df.shape == (0, 0)
    assert capsys.readouterr().out == "\n\u26a0\ufe0f  3 symbol(s) failed: ['OGDC', 5, 'PPL']\n"
    warnings = [m for level, m in log_lines if level == "WARNING"]
    assert warnings[1] == "Error fetching data for 5: Argument 'symbol' has incorrect type (expected str, got int)"
    assert warnings[0].startswith("Error fetching data for OGDC: time data '2024/01/01' does not match")
    assert portal.log == []


def test_several_symbols_call_the_download_for_each(portal, monkeypatch):
    calls = []

    def download(*args, **kwargs):
        calls.append((args, kwargs))
        return month_table(("2024-01-02", 1.0))

    monkeypatch.setattr(historical, "get_historical_data", download)
    df = historical.get_multiple_symbols(["B", "A", "B"], "2024-01-01", D(2024, 1, 5), 3.9, False)
    assert calls == [((s, "2024-01-01", D(2024, 1, 5), 3), {"show_progress": False}) for s in ("B", "A", "B")]
    assert list(df.index) == [("A", pd.Timestamp("2024-01-02"))] + [("B", pd.Timestamp("2024-01-02"))] * 2


def test_progress_bar_over_symbols(portal, monkeypatch):
    bars = Bars()
    monkeypatch.setattr(historical, "tqdm", bars)
    historical.get_multiple_symbols(["OGDC"], "2024-01-01", "2024-01-31")
    assert bars.calls == [{"desc": "Fetching symbols"}]  # the months of each symbol draw no bar


@pytest.mark.parametrize("call, message", [
    (lambda: historical.get_historical_data(None), "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda: historical.get_historical_data("OGDC", max_workers="5"),
     "Argument 'max_workers' has incorrect type (expected int, got str)"),
    (lambda: historical.get_multiple_symbols(("OGDC",)),
     "Argument 'symbols' has incorrect type (expected list, got tuple)"),
    (lambda: historical._download_data(5, D(2024, 1, 1)), "Argument 'symbol' has incorrect type"),
])
def test_argument_types_come_first(portal, log_lines, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value).startswith(message)
    assert log_lines == [] and portal.log == []

