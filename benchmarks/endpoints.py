"""Endpoint benchmarks, as ratios against references measured in the same run.

1. get_all_indices() over the replay portal with the real request spacing:
   wall time against the spacing limit (its number of requests x 0.5 s),
   with the share of the time spent parsing and normalising the pages.
   Target: within 1.15 x the limit.
2. Warm reads of the quote table: get_quotewall() and DOVTicker.fast_info
   with the page in the response cache (the table parsed from that page is
   kept, and each caller gets a copy), against a bare parse of the same page
   text. Target: each at most 0.02 of the parse.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import cache, fetchers  # noqa: E402
from tarnwick.core.parsers import parse_quotewall_html  # noqa: E402
from tarnwick.endpoints import indices, quotewall  # noqa: E402
from tarnwick.ticker import DOVTicker  # noqa: E402


def timed(module, name: str, spent: list):
    """Replace module.<name> with a wrapper that adds its run time to spent."""
    real = getattr(module, name)

    def wrapper(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return real(*args, **kwargs)
        finally:
            spent.append(time.perf_counter() - t0)

    setattr(module, name, wrapper)
    return real


def all_indices(portal: ReplayPortal) -> None:
    cache.cache_clear()
    fetchers._LAST_REQUEST_TIME = None  # a fresh clock: the first request goes at once
    portal.clear_log()
    spent: list = []
    saved = {name: timed(indices, name, spent) for name in ("parse_index_constituents_html", "beautify_dataframe")}
    try:
        t0 = time.monotonic()
        result = indices.get_all_indices()
        wall = time.monotonic() - t0
    finally:
        for name, real in saved.items():
            setattr(indices, name, real)
    requests = len(portal.log)
    limit = requests * fetchers._MIN_REQUEST_INTERVAL
    tables = sum(v is not None for v in result.values())
    print(f"get_all_indices: {tables} tables, {requests} requests, {wall:.3f} s")
    print(f"  ratio to the spacing limit ({requests} x {fetchers._MIN_REQUEST_INTERVAL} s = {limit:.1f} s)"
          f"      : {wall / limit:.3f}   (target <= 1.15)")
    print(f"  parsing and normalising: {sum(spent):.3f} s, {sum(spent) / wall:.1%} of the wall time")


def warm_reads(n: int = 20) -> None:
    cache.cache_clear()
    quotewall.get_quotewall()  # stores the page (30 s), its table and the sector map
    html = fetchers.fetch_html(constants.QUOTEWALL_URL, timeout=30.0, ttl=30)
    ticker = DOVTicker("OGDC")
    ticker.fast_info  # noqa: B018

    def best(fn, fresh=lambda: None) -> float:
        times = []
        for _ in range(n):
            arg = fresh()
            t0 = time.perf_counter()
            fn(arg)
            times.append(time.perf_counter() - t0)
        return min(times)

    # a new text object each round, so that the parse is a real one
    bare = best(parse_quotewall_html, fresh=lambda: html.encode().decode())
    print(f"bare parse of the market watch page ({len(html) / 1e3:.0f} kB): {bare * 1e3:.1f} ms")
    for name, fn in (("get_quotewall()", lambda _: quotewall.get_quotewall()),
                     ("DOVTicker('OGDC').fast_info", lambda _: ticker.fast_info)):
        warm = best(fn)
        print(f"  warm {name:<28}: {warm * 1e3:7.3f} ms   ratio to the parse {warm / bare:.4f}   (target <= 0.02)")


def main() -> None:
    portal = ReplayPortal()
    base = portal.start()
    constants.PORTAL_BASE_URL = base
    fetchers._MIN_REQUEST_INTERVAL = 0.5
    try:
        all_indices(portal)
        warm_reads()
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
