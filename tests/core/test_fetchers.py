import math
import os
import signal
import socket
import threading
import time

import pytest
import requests

from tarnwick.core import cache, fetchers
from tarnwick.core.errors import DOVTimeoutError, PSXHTTPError
from tests.replay.server import PAGES

PAGE = "/feeds/page.html"
FEED = "/feeds/sample.json"

EXPECTED_HEADERS = {
    "User-Agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Accept": "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8",
    "Accept-Language": "en-US,en;q=0.9",
    "Accept-Encoding": "gzip, deflate",
    "DNT": "1",
    "Connection": "close",
    "Upgrade-Insecure-Requests": "1",
    "Sec-Fetch-Dest": "document",
    "Sec-Fetch-Mode": "navigate",
    "Sec-Fetch-Site": "same-origin",
}


@pytest.fixture
def spaced(portal):
    """The portal with the default half-second spacing and a fresh request clock."""
    fetchers._MIN_REQUEST_INTERVAL = 0.5
    fetchers._LAST_REQUEST_TIME = None
    return portal


def arrivals(portal, path):
    return [r.time for r in portal.requests_to(path)]


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_every_request_carries_the_browser_headers(portal, method):
    url = portal.url + PAGE
    if method == "GET":
        fetchers.fetch_html(url)
    else:
        fetchers.fetch_post(url, {"a": "1"})
    (req,) = portal.requests_to(PAGE)
    assert req.method == method
    for name, value in {**EXPECTED_HEADERS, "Referer": portal.url + "/"}.items():
        assert req.headers.get(name) == value, name


def test_session_is_shared_until_reset():
    first = fetchers._get_session()
    assert fetchers._get_session() is first
    fetchers._reset_session()
    assert fetchers._SESSION is None
    second = fetchers._get_session()
    assert second is not first
    adapter = second.get_adapter("https://x.invalid/")
    assert adapter is second.get_adapter("http://x.invalid/")
    assert adapter.max_retries.total == 0
    assert adapter._pool_connections == 10 and adapter._pool_maxsize == 10
    fetchers._reset_session()


def test_reset_clears_the_slot_even_when_close_fails():
    class Broken:
        def close(self):
            raise RuntimeError("boom")

    fetchers._SESSION = Broken()
    fetchers._reset_session()
    assert fetchers._SESSION is None
    fetchers._reset_session()  # nothing stored: still fine
    assert fetchers._SESSION is None


def test_spacing_between_sequential_requests(spaced):
    url = spaced.url + PAGE
    t0 = time.monotonic()
    fetchers.fetch_html(url)  # first request of the clock: no wait
    assert time.monotonic() - t0 < 0.2
    time.sleep(0.2)
    t1 = time.monotonic()
    fetchers.fetch_html(url)  # 0.2 s after: waits the remaining 0.3 s plus 0..0.1 s jitter
    waited = time.monotonic() - t1
    assert 0.28 <= waited <= 0.5
    time.sleep(0.7)
    t2 = time.monotonic()
    fetchers.fetch_html(url)  # 0.7 s after: no wait
    assert time.monotonic() - t2 < 0.2
    gaps = [b - a for a, b in zip(arrivals(spaced, PAGE), arrivals(spaced, PAGE)[1:])]
    assert gaps[0] >= 0.49


def test_changed_interval_applies_from_the_next_request(spaced):
    url = spaced.url + PAGE
    fetchers.fetch_html(url)
    fetchers._MIN_REQUEST_INTERVAL = 1.0
    time.sleep(0.5)
    t = time.monotonic()
    fetchers.fetch_html(url)
    assert 0.45 <= time.monotonic() - t <= 0.7


def test_concurrent_callers_are_spaced(portal):
    fetchers._MIN_REQUEST_INTERVAL = 0.1
    fetchers._LAST_REQUEST_TIME = None
    url = portal.url + PAGE
    errors = []

    def worker():
        try:
            fetchers.fetch_html(url)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    times = sorted(arrivals(portal, PAGE))
    assert len(times) == 8
    assert min(b - a for a, b in zip(times, times[1:])) >= 0.09


class Clock:
    """The fetching module's `time` with a sleep that records each wait and
    then runs `on_sleep`."""

    monotonic = staticmethod(time.monotonic)

    def __init__(self, on_sleep=lambda: None):
        self.waits = []
        self.on_sleep = on_sleep

    def sleep(self, seconds):
        self.waits.append(seconds)
        self.on_sleep()


@pytest.mark.parametrize("last", [time.time(), 1e12, -1e12], ids=["wall clock now", "far future", "far past"])
def test_any_reading_of_the_request_clock_bounds_the_wait(portal, monkeypatch, last):
    clock = Clock()
    monkeypatch.setattr(fetchers, "time", clock)
    fetchers._MIN_REQUEST_INTERVAL = 0.5
    fetchers._LAST_REQUEST_TIME = last
    fetchers._throttle_request()
    assert all(0 <= w <= 0.6 for w in clock.waits)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_does_not_inherit_a_held_spacing_lock(portal, monkeypatch):
    waiting, release = threading.Event(), threading.Event()
    monkeypatch.setattr(fetchers, "time", Clock(lambda: (waiting.set(), release.wait(10))))
    fetchers._MIN_REQUEST_INTERVAL = 30.0
    fetchers._LAST_REQUEST_TIME = time.monotonic()
    thread = threading.Thread(target=fetchers._throttle_request)
    thread.start()
    try:
        assert waiting.wait(5)
        pid = os.fork()
        if pid == 0:  # the child: its first spacing step must not block
            code = 1
            try:
                fetchers._LAST_REQUEST_TIME = None
                fetchers._throttle_request()
                code = 0
            finally:
                os._exit(code)
        deadline = time.monotonic() + 5
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child blocked in the spacing step")
        assert os.waitstatus_to_exitcode(done[1]) == 0
    finally:
        release.set()
        thread.join()
    fetchers._LAST_REQUEST_TIME = None


@pytest.mark.parametrize("ttl", [None, 0, -5, math.nan])
def test_caching_off_sends_every_request(portal, ttl, monkeypatch):
    calls = []
    monkeypatch.setattr(fetchers, "cache_get", lambda *a: calls.append(a))
    monkeypatch.setattr(fetchers, "cache_set", lambda *a: calls.append(a))
    url = portal.url + PAGE
    assert fetchers.fetch_html(url, ttl=ttl) == fetchers.fetch_html(url, ttl=ttl)
    assert len(portal.requests_to(PAGE)) == 2
    assert calls == []


def test_cache_hit_skips_request_and_spacing(spaced, monkeypatch):
    stored = []
    real_set = fetchers.cache_set
    monkeypatch.setattr(fetchers, "cache_set", lambda *a: (stored.append(a), real_set(*a)))
    url = spaced.url + PAGE
    text = fetchers.fetch_html(url, ttl=30)
    assert stored == [("GET::text::" + url, text, 30.0)]
    assert type(stored[0][2]) is float
    t = time.monotonic()
    assert fetchers.fetch_html(url, ttl=30) is text  # the very object stored
    assert time.monotonic() - t < 0.05
    assert len(spaced.requests_to(PAGE)) == 1


def test_cache_entries_and_misses(portal):
    base = portal.url
    # empty text is a hit
    assert fetchers.fetch_html(base + "/feeds/empty.html", ttl=30) == ""
    assert fetchers.fetch_html(base + "/feeds/empty.html", ttl=30) == ""
    assert len(portal.requests_to("/feeds/empty.html")) == 1
    # JSON null is stored but counts as a miss
    assert fetchers.fetch_json(base + "/feeds/null.json", ttl=30) is None
    assert fetchers.fetch_json(base + "/feeds/null.json", ttl=30) is None
    assert len(portal.requests_to("/feeds/null.json")) == 2
    # text and JSON of one URL are separate entries
    text = fetchers.fetch_html(base + FEED, ttl=30)
    data = fetchers.fetch_json(base + FEED, ttl=30)
    assert isinstance(text, str) and data["status"] == 1
    assert fetchers.fetch_html(base + FEED, ttl=30) == text
    assert fetchers.fetch_json(base + FEED, ttl=30) == data
    assert len(portal.requests_to(FEED)) == 2
    # a lifetime is not part of the key
    assert fetchers.fetch_html(base + FEED, ttl=1) == text
    assert len(portal.requests_to(FEED)) == 2


def test_post_cache_keys(portal):
    url = portal.url + FEED
    one = fetchers.fetch_post(url, {"month": 1, "year": 2024, "symbol": "OGDC"}, ttl=30)
    two = fetchers.fetch_post(url, {"symbol": "OGDC", "year": 2024, "month": 1}, ttl=30)
    assert one is two and isinstance(one, str)
    assert cache.cache_get("POST::text::" + url + "::[('month', 1), ('symbol', 'OGDC'), ('year', 2024)]") is one
    upper = fetchers.fetch_post(url, {"month": 1, "year": 2024, "symbol": "OGDC"}, ttl=30, kind="JSON")
    assert isinstance(upper, str)  # only "json" decodes
    decoded = fetchers.fetch_post(url, {"month": 1, "year": 2024, "symbol": "OGDC"}, ttl=30, kind="json")
    assert decoded["status"] == 1
    assert len(portal.requests_to(FEED)) == 3
    assert portal.requests_to(FEED)[0].form == {"month": "1", "year": "2024", "symbol": "OGDC"}


CALLS = {
    "fetch_html": lambda url, **kw: fetchers.fetch_html(url, **kw),
    "fetch_json": lambda url, **kw: fetchers.fetch_json(url, **kw),
    "fetch_post": lambda url, **kw: fetchers.fetch_post(url, {"a": 1}, **kw),
}


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("status,ok", [(404, False), (500, False), (400, False), (399, True), (302, True)])
def test_status_boundary(portal, name, status, ok):
    portal.fault(FEED, status=status)
    url = portal.url + FEED
    if ok:  # a success: the body is decoded (the fault body is plain text, so JSON decoding fails)
        if name == "fetch_json":
            with pytest.raises(ValueError, match="^Invalid JSON response"):
                CALLS[name](url)
        else:
            assert CALLS[name](url) == f"status {status}"
        return
    with pytest.raises(PSXHTTPError) as info:
        CALLS[name](url, ttl=30)
    assert str(info.value) == f"HTTP {status} for {url}"
    assert cache.cache_get(("GET::json::" if name == "fetch_json" else "GET::text::") + url) is None


def test_time_out_messages(portal):
    portal.fault(FEED, delay=1.5)
    url = portal.url + FEED
    with pytest.raises(DOVTimeoutError) as info:
        fetchers.fetch_json(url, timeout=1)
    assert str(info.value) == f"DOV API request timed out after 1.0 seconds: {url}"
    with pytest.raises(DOVTimeoutError) as info:
        fetchers.fetch_post(url, {"a": 1}, 0.5)
    assert str(info.value) == f"DOV API request timed out after 0.5 seconds: {url}"
    with pytest.raises(DOVTimeoutError) as info:
        fetchers.fetch_html(url, timeout=0.5)
    assert "timed out" in str(info.value) and not str(info.value).startswith("DOV API")
    assert isinstance(info.value.__cause__, requests.exceptions.Timeout)


def test_connection_failures(portal):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    url = f"http://127.0.0.1:{port}/x"
    with pytest.raises(PSXHTTPError) as html_err:
        fetchers.fetch_html(url)
    assert not str(html_err.value).startswith("DOV API")
    assert "Connection refused" in str(html_err.value) or "Max retries" in str(html_err.value)
    for call in (lambda: fetchers.fetch_json(url), lambda: fetchers.fetch_post(url, {})):
        with pytest.raises(PSXHTTPError) as err:
            call()
        assert str(err.value) == "DOV API connection error: " + str(html_err.value)


def test_broken_transfer_is_one_attempt(portal):
    portal.fault(FEED, truncate=True)
    url = portal.url + FEED
    with pytest.raises(PSXHTTPError) as err:
        fetchers.fetch_json(url)
    assert str(err.value).startswith(("DOV API connection error: ", "DOV API request failed: "))
    assert len(portal.requests_to(FEED)) == 1


# A small body limit keeps the oversized bodies of these tests small.
LIMIT = 64 * 1024
FEED_SIZE = (PAGES / "feeds" / "sample.json").stat().st_size

OVERSIZED = {
    "gzip bomb": {"bomb": 64 * LIMIT},                    # 64 times the limit once inflated
    "long body": {"padding": 4 * LIMIT},                  # plain bytes, past the limit
    "one byte too many": {"padding": LIMIT + 1 - FEED_SIZE},
    "gzip, one byte too many": {"padding": LIMIT + 1 - FEED_SIZE, "gzip": True},
    # the HTTP library reads a redirect's body whole before following it
    "redirect with a gzip bomb": {"status": 302, "location": PAGE, "bomb": 64 * LIMIT},
}


@pytest.fixture
def small_limit(portal, monkeypatch):
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", LIMIT)
    return portal


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("fault", OVERSIZED.values(), ids=OVERSIZED)
def test_a_body_past_the_limit_fails_the_request(small_limit, name, fault):
    portal = small_limit
    portal.fault(FEED, **fault)
    url = portal.url + FEED
    with pytest.raises(PSXHTTPError) as info:
        CALLS[name](url, ttl=30)
    prefix = "" if name == "fetch_html" else "DOV API request failed: "
    assert str(info.value) == f"{prefix}Response from {url} is larger than {LIMIT} bytes"
    assert len(portal.requests_to(FEED)) == 1
    assert cache.cache_get(("GET::json::" if name == "fetch_json" else "GET::text::") + url) is None
    assert cache.cache_get("POST::text::" + url + "::[('a', 1)]") is None


@pytest.mark.parametrize("gzip", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("path,padding", [(FEED, LIMIT - FEED_SIZE), (FEED, 0), ("/feeds/empty.html", 0),
                                          ("/feeds/null.json", 0), (PAGE, 0)],
                         ids=["exactly the limit", "feed", "empty", "null", "page"])
def test_bodies_within_the_limit_read_as_the_http_library_reads_them(small_limit, path, padding, gzip):
    portal = small_limit
    portal.fault(path, padding=padding, gzip=gzip)
    url = portal.url + path
    whole = requests.get(url)  # read without streaming
    assert len(whole.content) == (LIMIT if padding else len(whole.content)) <= LIMIT
    assert fetchers.fetch_html(url) == whole.text
    assert fetchers.fetch_post(url, {"a": 1}) == whole.text
    if path.endswith(".json"):
        assert fetchers.fetch_json(url) == whole.json()
        assert fetchers.fetch_post(url, {"a": 1}, kind="json") == whole.json()


@pytest.mark.parametrize("name", CALLS)
def test_a_redirect_within_the_limit_is_followed(small_limit, name):
    portal = small_limit
    portal.fault("/moved", status=302, location=FEED, padding=LIMIT // 2)
    assert CALLS[name](portal.url + "/moved") == CALLS[name](portal.url + FEED)
    assert [r.path for r in portal.log] == ["/moved", FEED, FEED]


def test_the_limit_is_read_at_every_request(portal, monkeypatch):
    url = portal.url + "/market-watch"
    page = fetchers.fetch_html(url)  # the largest replay page, within the default limit
    assert len(page.encode()) > 300_000
    monkeypatch.setattr(fetchers, "_MAX_RESPONSE_BYTES", 300_000)
    with pytest.raises(PSXHTTPError, match="is larger than 300000 bytes$"):
        fetchers.fetch_html(url)


@pytest.mark.parametrize("body", [b"<html>error page</html>", b""])
def test_invalid_json(portal, body):
    portal.fault(FEED, body=body)
    url = portal.url + FEED
    for call in (lambda: fetchers.fetch_json(url, ttl=30), lambda: fetchers.fetch_post(url, {}, ttl=30, kind="json")):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == f"Invalid JSON response from {url}: Expecting value: line 1 column 1 (char 0)"
    assert cache.cache_get("GET::json::" + url) is None


def test_cached_value_of_wrong_type_in_fetch_html(portal):
    url = portal.url + "/never"
    cache.cache_set("GET::text::" + url, 42, 30)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        fetchers.fetch_html(url, ttl=30)
    assert portal.log == []


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: fetchers.fetch_html(None), "Argument 'url' has incorrect type (expected str, got NoneType)"),
        (lambda: fetchers.fetch_post("u", None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
        (lambda: fetchers.fetch_html("u", ttl="60"), "Argument 'ttl' has incorrect type (expected float, got str)"),
        (lambda: fetchers.fetch_post("u", {}, kind=None), "Argument 'kind' has incorrect type (expected str, got NoneType)"),
        (lambda: fetchers.fetch_html("u", timeout=None), "must be real number, not NoneType"),
        (lambda: fetchers.fetch_json("u", 1, 2, 3), "fetch_json() takes at most 3 positional arguments (4 given)"),
        (lambda: fetchers.fetch_post("u"), "fetch_post() takes at least 2 positional arguments (1 given)"),
        (lambda: fetchers.fetch_html("u", url="v"), "fetch_html() got multiple values for argument 'url'"),
        (lambda: fetchers.fetch_html("u", retries=2), "fetch_html() got an unexpected keyword argument 'retries'"),
    ],
)
def test_argument_errors_come_before_any_request(portal, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert portal.log == []


def test_module_state_and_imports_are_replaceable(portal, monkeypatch):
    seen = []
    monkeypatch.setattr(fetchers, "_throttle_request", lambda: seen.append("spaced"))
    fetchers.fetch_html(portal.url + PAGE)
    assert seen == ["spaced"]
