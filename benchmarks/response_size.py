"""Response size benchmark: what an oversized body costs, as ratios against the
same getter reading its normal page, measured in the same run against the same
replay server.

For get_quotewall (the market page, the largest page of the portal) and
get_quote (a company page, through the parsed-page fetcher), three bodies:

- the normal page of about the market page's size (the company page is
  followed by blanks up to that size), the reference of the ratios;
- a gzip bomb: a body of about 0.4 MB that inflates to 400 MB;
- a long plain body: 400 MB of blanks after the page.

Each is timed (median of a few calls), and its peak memory is taken twice:
the Python allocations seen by tracemalloc (in a separate call, since tracing
slows the code down) and the growth of the process's peak resident size
(Linux: the peak is reset before each call through /proc/self/clear_refs).
The body limit (_MAX_RESPONSE_BYTES) stops both oversized bodies once 8 MiB
have been read, so their cost stays within a small multiple of a normal page.

    python benchmarks/response_size.py              the table above
    python benchmarks/response_size.py --unbounded  also the gzip bomb with the
                                                    limit lifted (the cost the limit
                                                    prevents: minutes, and more than
                                                    1 GB of memory)
"""

from __future__ import annotations

import statistics
import sys
import time
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.replay.server import PAGES, ReplayPortal, gzip_bomb  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.endpoints import company, quotewall  # noqa: E402

HUGE = 400 * 1000 * 1000
ROUNDS = 3

MARKET_PAGE = (PAGES / "market-watch.html").stat().st_size
COMPANY_PAGE = (PAGES / "company" / "OGDC.html").stat().st_size

# getter, page path, call, the blanks that bring its normal page to about the market page's size
GETTERS = [
    ("get_quotewall", "/market-watch", lambda: quotewall.get_quotewall(), 0),
    ("get_quote", "/company/OGDC", lambda: company.get_quote("OGDC"), MARKET_PAGE - COMPANY_PAGE),
]
BODIES = [
    (f"normal page ({MARKET_PAGE / 1e3:.0f} KB)", {}),
    (f"gzip bomb ({len(gzip_bomb(HUGE)) / 1e6:.2f} MB sent, {HUGE / 1e6:.0f} MB inflated)", {"bomb": HUGE}),
    (f"long body ({HUGE / 1e6:.0f} MB of blanks)", {"padding": HUGE}),
]


def _status(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def rss_peak_growth(call) -> float | None:
    """Growth of the peak resident size during call(), in bytes; None where the
    peak cannot be reset (not Linux)."""
    try:
        Path("/proc/self/clear_refs").write_text("5")
        before = _status("VmRSS")
    except OSError:
        return None
    call()
    return _status("VmHWM") - before


def traced_peak(call) -> int:
    tracemalloc.start()
    tracemalloc.reset_peak()
    start, _ = tracemalloc.get_traced_memory()
    call()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak - start


def measure(call, rounds: int = ROUNDS):
    """(answer, median time, tracemalloc peak, RSS peak growth) of call(), the
    response cache emptied before each call."""

    def fresh():
        cache.cache_clear()
        return call()

    rss = rss_peak_growth(fresh)
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        answer = fresh()
        times.append(time.perf_counter() - t0)
    return answer, statistics.median(times), traced_peak(fresh), rss


def mb(n: float | None) -> str:
    return "n/a" if n is None else f"{n / 1e6:7.1f} MB"


def ratio(a: float | None, b: float | None) -> str:
    return "n/a" if a is None or not b else f"{a / b:5.2f}"


def run(portal: ReplayPortal, unbounded: bool) -> None:
    limit = fetchers._MAX_RESPONSE_BYTES
    print(f"body limit _MAX_RESPONSE_BYTES = {limit} bytes ({limit / 2**20:.0f} MiB)")
    bodies = list(BODIES)
    if unbounded:
        bodies.append(("gzip bomb, limit lifted", {"bomb": HUGE, "unbounded": True}))
    for name, path, call, padding in GETTERS:
        print(f"\n{name}")
        portal.fault(path, padding=padding)
        cache.cache_clear()
        call()  # warm-up: imports, the session, first-use caches
        print(f"  {'body':<44} {'time':>9} {'ratio':>6}   {'tracemalloc':>10} {'ratio':>6}   "
              f"{'RSS growth':>10} {'ratio':>6}   answer")
        reference = None
        for label, fault in bodies:
            fault = dict(fault)
            lifted = fault.pop("unbounded", False)
            portal.clear_faults()
            portal.fault(path, **(fault or {"padding": padding}))
            if lifted:
                fetchers._MAX_RESPONSE_BYTES = 1 << 62
            try:
                answer, t, traced, rss = measure(call, 1 if lifted else ROUNDS)
            finally:
                fetchers._MAX_RESPONSE_BYTES = limit
            if reference is None:
                reference = (t, traced, rss)
            shown = "None" if answer is None else f"{type(answer).__name__} of {len(answer)} rows"
            print(f"  {label:<44} {t * 1e3:6.1f} ms {ratio(t, reference[0])}   {mb(traced)} "
                  f"{ratio(traced, reference[1])}   {mb(rss)} {ratio(rss, reference[2])}   {shown}")
    portal.clear_faults()


def main() -> None:
    portal = ReplayPortal()
    base = portal.start()
    constants.PORTAL_BASE_URL = base
    constants.QUOTE_SITE_BASE_URL = base
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    try:
        run(portal, "--unbounded" in sys.argv[1:])
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
