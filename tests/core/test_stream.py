"""DOVStream: its updates over the replay portal, and its worker's lifecycle
with short intervals (the quote table answered by a stand-in where a test
needs to hold a poll)."""

from __future__ import annotations

import datetime as dt
import io
import math
import random
import re
import socket
import threading
import time
import types
from pathlib import Path

import pandas as pd
import pytest

from tarnwick.core import stream
from tarnwick.core.stream import DOVStream
from tarnwick.endpoints import constants, quotewall
from tests.replay.data import BY_SYMBOL

WAIT = 5.0  # seconds a test waits for a worker at most


class Updates:
    """A callback that keeps every update and lets a test wait for them."""

    def __init__(self, action=None):
        self.items = []
        self.threads = set()
        self.action = action
        self._cond = threading.Condition()

    def __call__(self, update):
        with self._cond:
            self.items.append(update)
            self.threads.add(threading.get_ident())
            self._cond.notify_all()
        if self.action:
            self.action(update)

    def wait(self, n):
        with self._cond:
            assert self._cond.wait_for(lambda: len(self.items) >= n, WAIT), f"{len(self.items)} of {n} updates"
        return self.items[:n]


@pytest.fixture
def market(monkeypatch):
    """The quote table as a small stand-in; each poll is counted, with its
    thread, and takes a few milliseconds, as a read of the page would (so a
    worker polling back to back leaves the test's thread its turns)."""

    class Market:
        table = pd.DataFrame({"Current": [1.0, 2.0, 3.0], "Sector": ["A", "B", "A"]},
                             index=pd.Index(["HBL", "OGDC", "HBL"], name="Symbol"))
        polls = []

        def __call__(self, format="dataframe"):
            self.polls.append(threading.get_ident())
            time.sleep(0.005)
            return self.table

    m = Market()
    m.polls = []
    monkeypatch.setattr(quotewall, "get_quotewall", m)
    return m


@pytest.fixture
def streams():
    """Streams a test makes; any still running at the end are stopped."""
    made = []
    yield made
    for s in made:
        s.stop()


def make(streams, *args, **kwargs):
    s = DOVStream(*args, **kwargs)
    streams.append(s)
    return s


def wait_until(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("symbols, held", [
    ("hbl", ["HBL"]),
    (["hbl", " kel"], ["HBL", " KEL"]),   # nothing is stripped
    ("HBL, KEL", ["HBL, KEL"]),           # one text is one symbol
    ((101, "pso"), ["101", "PSO"]),
    ([], []),
    (["HBL", "hbl"], ["HBL", "HBL"]),     # duplicates kept
])
def test_symbols(symbols, held):
    s = DOVStream(symbols)
    assert s.symbols == held and s.interval == 15 and s.running is False and s._thread is None
    assert not s.is_running()


@pytest.mark.parametrize("interval, error", [(2.9, None), (True, None), ("30", TypeError), (None, TypeError),
                                             (float("nan"), ValueError)])
def test_interval(interval, error):
    if error is None:
        assert DOVStream("HBL", interval).interval == int(interval)
    else:
        with pytest.raises(error):
            DOVStream("HBL", interval=interval)
    with pytest.raises(TypeError):
        DOVStream(None)


def test_stop_of_a_stream_that_never_ran(capsys):
    s = DOVStream("HBL")
    assert s.stop() is None and s.stop() is None
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# One poll


def test_update_over_the_replay_portal(portal):
    s = DOVStream(["hbl", "zzz", "ogdc", "ZZZ"])
    u = s._fetch_data()
    assert list(u) == ["timestamp", "delayed", "delay_minutes", "data", "symbols", "available_symbols",
                       "missing_symbols"]
    assert u["delayed"] is True and u["delay_minutes"] == 15 and u["symbols"] is s.symbols
    stamp = dt.datetime.fromisoformat(u["timestamp"])
    assert stamp.tzinfo is None and abs(stamp - dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)).seconds < 60
    data = u["data"]
    # Found rows in the quote table's order (OGDC is listed before HBL), then one empty row per missing symbol.
    assert list(data.index) == ["OGDC", "HBL", "ZZZ"]
    assert data.loc["OGDC", "Current"] == pytest.approx(BY_SYMBOL["OGDC"]["current"])
    assert data.loc["ZZZ"].isna().all() and data["Current"].dtype == float
    assert sorted(u["available_symbols"]) == ["HBL", "OGDC"] and u["missing_symbols"] == ["ZZZ"]
    assert len(portal.requests_to("/market-watch")) == 1


def test_update_rows(market):
    s = DOVStream(["ogdc", "KEL", "HBL", "NBP"])
    u = s._fetch_data()
    assert list(u["data"].index[:3]) == ["HBL", "OGDC", "HBL"]  # the table's order, repeated rows kept
    assert list(u["data"].index[3:]) == u["missing_symbols"] and sorted(u["missing_symbols"]) == ["KEL", "NBP"]
    assert u["data"].loc["HBL", "Current"].tolist() == [1.0, 3.0]
    s.symbols = ["ZZZ"]
    u = s._fetch_data()
    assert list(u["data"].index) == ["ZZZ"] and list(u["data"].columns) == ["Current", "Sector"]
    assert u["available_symbols"] == [] and u["symbols"] == ["ZZZ"]
    s.symbols = []
    u = s._fetch_data()
    assert u["data"].empty and list(u["data"].columns) == ["Current", "Sector"]
    assert u["available_symbols"] == [] and u["missing_symbols"] == [] and "error" not in u


def fails(format="dataframe"):
    raise RuntimeError("feed down")


@pytest.mark.parametrize("answer, error", [
    (None, "Market watch data unavailable"),
    (pd.DataFrame(columns=["Current"]), "Market watch data unavailable"),
    (fails, "feed down"),
])
def test_error_updates(monkeypatch, answer, error):
    monkeypatch.setattr(quotewall, "get_quotewall", answer if callable(answer) else lambda format: answer)
    s = DOVStream("HBL")
    u = s._fetch_data()
    assert list(u) == ["timestamp", "delayed", "delay_minutes", "data", "symbols", "error"]
    assert u["error"] == error and u["data"].shape == (0, 0) and u["symbols"] is s.symbols


# ---------------------------------------------------------------------------
# Lifecycle


def test_subscribe_and_stop(market, streams, capsys):
    s = make(streams, ["hbl", "ogdc"], interval=0)
    got = Updates()
    assert s.subscribe(got) is None
    assert s.is_running()
    got.wait(3)  # back to back with no interval
    with pytest.raises(RuntimeError, match=r"^Stream is already running\. Call stop\(\) before subscribing again\.$"):
        s.subscribe(got)
    assert s.stop() is None and not s.is_running()
    assert not s._thread.is_alive() and got.threads == {s._thread.ident}
    assert capsys.readouterr().out == ("Subscribed to HBL, OGDC (15-min delayed feed, polling every 0s)...\n"
                                       "Stream stopped for HBL, OGDC\n")
    # Subscribed again: a new worker polls at once; a second stop prints again.
    first = s._thread
    again = Updates()
    s.subscribe(again)
    again.wait(1)
    s.stop()
    s.stop()  # no longer running: nothing printed
    assert s._thread is not first
    assert capsys.readouterr().out.count("Stream stopped for HBL, OGDC\n") == 1


def test_stop_wakes_a_sleeping_worker(market, streams):
    s = make(streams, "HBL", interval=30)
    got = Updates()
    s.subscribe(got)
    got.wait(1)
    started = time.monotonic()
    s.stop()
    assert time.monotonic() - started < WAIT and not s._thread.is_alive()
    assert len(market.polls) == 1


def test_callback_errors(market, streams):
    def raise_on_data(update):
        if "error" not in update:
            raise KeyError("bad row")

    s = make(streams, "HBL", interval=0)
    got = Updates(raise_on_data)
    s.subscribe(got)
    first, failure, second, _ = got.wait(4)
    assert "error" not in first and "error" not in second  # the stream keeps polling
    assert failure["error"] == "Callback error: 'bad row'"
    assert list(failure) == ["timestamp", "delayed", "delay_minutes", "data", "symbols", "error"]
    assert failure["data"].shape == (0, 0) and failure["symbols"] is s.symbols


def test_stop_from_inside_the_callback(market, streams, capsys):
    s = make(streams, "HBL", interval=0)
    got = Updates(lambda update: s.stop())
    s.subscribe(got)
    got.wait(1)
    s._thread.join(WAIT)
    assert not s._thread.is_alive() and not s.is_running()
    assert len(got.items) == 1 and "error" not in got.items[0]  # no "Callback error" update follows
    assert capsys.readouterr().out.endswith("Stream stopped for HBL\n")


def test_a_worker_that_ends_clears_the_flag(market, streams, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_value))

    def always(update):
        raise ValueError("broken")

    s = make(streams, "HBL", interval=0)
    s.subscribe(always)
    s._thread.join(WAIT)
    assert not s._thread.is_alive() and not s.is_running()
    assert [str(e) for e in hooked] == ["broken"]  # the second failure ends the worker, reported
    assert len(market.polls) == 1
    s.subscribe(Updates())  # the stream can be subscribed again at once


def test_subscribe_refuses_what_it_cannot_start(market, streams, capsys, monkeypatch):
    s = make(streams, "HBL")
    with pytest.raises(TypeError, match="Argument 'callback' has incorrect type"):
        s.subscribe(42)
    assert not s.is_running() and capsys.readouterr().out == "" and s._thread is None

    class Closed(io.StringIO):
        def write(self, text):
            raise OSError("stdout closed")

    monkeypatch.setattr("sys.stdout", Closed())
    with pytest.raises(OSError, match="stdout closed"):
        s.subscribe(Updates())
    assert not s.is_running() and s._thread is None


class Unstartable(threading.Thread):
    def start(self):
        raise RuntimeError("can't start new thread")


def uncreatable(*args, **kwargs):
    raise RuntimeError("no threads here")


@pytest.mark.parametrize("thread, message", [
    (uncreatable, "no threads here"),
    (Unstartable, "can't start new thread"),
])
def test_subscribe_clears_the_flag_when_no_worker_starts(market, streams, capsys, monkeypatch, thread, message):
    # The stream module finds the thread class through its own `threading` name at each call.
    monkeypatch.setattr(stream, "threading", types.SimpleNamespace(**{**vars(threading), "Thread": thread}))
    s = make(streams, "HBL", interval=0)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        s.subscribe(Updates())
    assert not s.is_running() and market.polls == []
    assert capsys.readouterr().out == "Subscribed to HBL (15-min delayed feed, polling every 0s)...\n"
    s.stop()  # not running: nothing to stop, nothing printed
    assert capsys.readouterr().out == ""
    monkeypatch.setattr(stream, "threading", threading)
    got = Updates()
    s.subscribe(got)  # the stream can be subscribed again
    got.wait(1)
    assert s.is_running() and s._thread.is_alive()


def test_one_worker_after_a_stop_that_timed_out(market, streams, monkeypatch):
    # The first worker is stuck in a slow poll when stop() gives up on it (an
    # interval of -4 gives a wait of 1 s) and the stream is subscribed again.
    release = threading.Event()
    stuck = threading.Event()
    table = market.table

    def slow(format="dataframe"):
        market.polls.append(threading.get_ident())
        if len(market.polls) == 1:
            stuck.set()
            release.wait(WAIT)
        return table

    monkeypatch.setattr(quotewall, "get_quotewall", slow)
    s = make(streams, "HBL", interval=-4)
    old = Updates()
    s.subscribe(old)
    assert stuck.wait(WAIT)
    first = s._thread
    s.stop()
    assert first.is_alive()
    s.interval = 0.05
    new = Updates()
    s.subscribe(new)
    new.wait(2)
    release.set()
    first.join(WAIT)
    assert not first.is_alive()
    # The old worker delivered the update it held and never polled again; the
    # new subscription still runs.
    assert len(old.items) <= 1 and market.polls.count(first.ident) == 1
    assert s.is_running() and s._thread.is_alive()
    polls = len(market.polls)
    new.wait(polls + 2)
    assert set(market.polls[polls:]) == {s._thread.ident}


def test_reassigned_symbols_reach_the_next_poll(market, streams):
    s = make(streams, "HBL", interval=0)
    got = Updates()
    s.subscribe(got)
    got.wait(1)
    s.symbols = ["OGDC"]
    wait_until(lambda: any(u["symbols"] == ["OGDC"] for u in got.items))
    s.stop()
    last = got.items[-1]
    assert list(last["data"].index) == ["OGDC"] and math.isclose(last["data"]["Current"].iloc[0], 2.0)


def test_stop_racing_subscribe(market, streams, capsys, monkeypatch):
    # Another thread calls stop() just as subscribe() is about to start its worker.
    s = make(streams, "HBL", interval=30)
    errors, stoppers = [], []

    def stop():
        try:
            s.stop()
        except Exception as e:  # noqa: BLE001 - what the racing caller would see
            errors.append(e)

    class StoppedBeforeStart(threading.Thread):
        def start(self):
            stoppers.append(threading.Thread(target=stop))
            stoppers[0].start()
            stoppers[0].join(0.2)  # a stop() that waits for the subscription to finish waits on
            super().start()

    racing = types.SimpleNamespace(**{**vars(threading), "Thread": StoppedBeforeStart})
    monkeypatch.setattr(stream, "threading", racing)
    s.subscribe(Updates())
    stoppers[0].join(WAIT)
    assert errors == []
    s._thread.join(WAIT)
    assert not s.is_running() and not s._thread.is_alive()
    assert capsys.readouterr().out == ("Subscribed to HBL (15-min delayed feed, polling every 30s)...\n"
                                       "Stream stopped for HBL\n")


def test_a_storm_of_subscribe_and_stop(market, streams, capsys, monkeypatch):
    # Eight callers subscribe and stop at random: only "already running" may
    # be refused, no worker dies, and every subscription is stopped once.
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_value))
    s = make(streams, ["HBL"], interval=0)
    errors = []

    def caller(seed):
        rng = random.Random(seed)
        for _ in range(40):
            try:
                if rng.random() < 0.5:
                    s.subscribe(Updates())
                else:
                    s.stop()
            except RuntimeError as e:
                if not str(e).startswith("Stream is already running."):
                    errors.append(e)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    callers = [threading.Thread(target=caller, args=(seed,)) for seed in range(8)]
    for t in callers:
        t.start()
    for t in callers:
        t.join(30)
    s.stop()
    assert errors == [] and hooked == []
    assert not s._thread.is_alive() and not s.is_running()
    out = capsys.readouterr().out.splitlines()
    subscribed = sum(line.startswith("Subscribed to HBL") for line in out)
    assert subscribed > 0 and out.count("Stream stopped for HBL") == subscribed


@pytest.mark.parametrize("interval, later", [
    (10**24, None),
    (15, float("inf")),
    (15, 10.0**300),
    (15, float("nan")),  # no sleep phase: polls back to back
])
def test_stop_with_an_interval_beyond_any_wait(market, streams, capsys, interval, later):
    s = make(streams, ["OGDC"], interval=interval)
    got = Updates()
    s.subscribe(got)
    got.wait(1)
    if later is not None:
        s.interval = later
    started = time.monotonic()
    assert s.stop() is None
    assert time.monotonic() - started < WAIT and not s._thread.is_alive() and not s.is_running()
    assert capsys.readouterr().out.endswith("Stream stopped for OGDC\n")


# ---------------------------------------------------------------------------
# The README's example


def readme_stream_example():
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    blocks = [b for b in re.findall(r"```python\n(.*?)```", readme, re.S) if "DOVStream" in b]
    assert len(blocks) == 1
    return blocks[0]


@pytest.fixture
def unreachable(portal):
    """The portal's base address pointed at a port of 127.0.0.1 where nothing
    listens (the portal fixture puts the settings back afterwards)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    constants.PORTAL_BASE_URL = f"http://127.0.0.1:{port}"


def test_readme_stream_example_against_an_unreachable_portal(unreachable, capsys, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_value))
    code = readme_stream_example()
    # As written, with a short interval and a pause before the last line, the stop.
    assert "interval=15" in code
    start, stop = code.replace("interval=15", "interval=1").rstrip().rsplit("\n", 1)
    assert stop.startswith("stream.stop()")
    printed = []

    def polled_twice():
        printed.append(capsys.readouterr().out)
        return "".join(printed).count(" error: Market watch data unavailable\n") >= 2

    names = {}
    exec(start, names)
    try:
        wait_until(polled_twice)
        worker = names["stream"]._thread
        assert worker.is_alive() and names["stream"].is_running()
    finally:
        exec(stop, names)
    assert not worker.is_alive() and hooked == []
    out = "".join(printed) + capsys.readouterr().out
    assert "Callback error" not in out and out.endswith("Stream stopped for OGDC, HBL\n")
