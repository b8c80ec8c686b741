"""Facade benchmarks on the replay portal.

1. DOVTicker.info and market.get_sector_breakdown from a cold cache, with the
   real request spacing (0.5 s between request starts, plus its jitter): a
   call that sends n requests cannot take much less than n x 0.5 s, so the
   wall time is reported as a ratio to that figure (the first request goes at
   once, so a call that adds nothing of its own stays just under 1).
   Most of what stands above 1 is the parsing of the pages the getters read;
   the sector breakdown's own share is shown with a warm cache, against the
   two getters it calls.
2. One stream poll (DOVStream._fetch_data) against the quote-table getter
   alone (get_quotewall), both answered from a warm response cache: the ratio
   is 1 plus what cutting the table to the stream's symbols costs.

    PYTHONPATH=build/<dir>/pkg python benchmarks/facades.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick import market  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.stream import DOVStream  # noqa: E402
from tarnwick.endpoints.quotewall import get_quotewall  # noqa: E402
from tarnwick.endpoints.sectors import get_sector_summary  # noqa: E402
from tarnwick.ticker import DOVTicker  # noqa: E402

ROUNDS = 3


def cold(call, portal: ReplayPortal) -> tuple:
    """Wall time of one call from a cold cache and a fresh spacing clock, and
    the number of requests it sent."""
    cache.cache_clear()
    fetchers._LAST_REQUEST_TIME = None
    portal.clear_log()
    t0 = time.monotonic()
    call()
    return time.monotonic() - t0, len(portal.log)


def spaced(title: str, call, portal: ReplayPortal) -> float:
    walls, sent = [], 0
    for _ in range(ROUNDS):
        wall, sent = cold(call, portal)
        walls.append(wall)
    wall = min(walls)
    limit = sent * fetchers._MIN_REQUEST_INTERVAL
    ratio = wall / limit
    print(f"{title:<40} {sent:2d} requests {wall:6.2f} s   ratio to requests x 0.5 s ({limit:4.1f} s): {ratio:.3f}")
    return ratio


def best(fn, inner: int) -> float:
    out = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        out = min(out, (time.perf_counter() - t0) / inner)
    return out


def compare(title: str, ours_name: str, ours, ref_name: str, ref) -> float:
    ours_t, ref_t = float("inf"), float("inf")
    for _ in range(3):  # interleaved rounds
        ours_t = min(ours_t, best(ours, 5))
        ref_t = min(ref_t, best(ref, 5))
    ratio = ours_t / ref_t
    print(title)
    print(f"  {ours_name:<34} {ours_t * 1e3:8.2f} ms")
    print(f"  {ref_name:<34} {ref_t * 1e3:8.2f} ms")
    print(f"  ratio {ratio:.3f}")
    return ratio


def sector_breakdown_warm() -> float:
    market.get_sector_breakdown()  # warm cache
    return compare("the sector breakdown against the two getters it calls (warm cache)",
                   "market.get_sector_breakdown", market.get_sector_breakdown,
                   "get_sector_summary + get_quotewall", lambda: (get_sector_summary(), get_quotewall()))


def stream_poll() -> float:
    stream = DOVStream(["OGDC", "HBL", "PSO", "ZZZZ"])
    get_quotewall()  # warm cache: both read the page from it
    return compare("one stream poll against the quote-table getter alone (warm cache)",
                   "DOVStream._fetch_data", stream._fetch_data, "get_quotewall", get_quotewall)


def main() -> None:
    portal = ReplayPortal()
    base = portal.start()
    constants.PORTAL_BASE_URL = base
    constants.QUOTE_SITE_BASE_URL = base
    fetchers._MIN_REQUEST_INTERVAL = 0.5
    try:
        spaced("DOVTicker('OGDC').info", lambda: DOVTicker("OGDC").info, portal)
        spaced("market.get_sector_breakdown()", market.get_sector_breakdown, portal)
        sector_breakdown_warm()
        stream_poll()
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
