"""Fetching benchmarks, as ratios against references measured in the same run.

1. 20 sequential fetches of a replay page against the spacing limit (20 x 0.5 s).
2. A cache hit of fetch_html, in microseconds, against a plain dict lookup.
3. Importing the package's fetching stack against importing its dependencies alone.
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import fetchers  # noqa: E402


def spacing(url: str, n: int = 20) -> None:
    fetchers._LAST_REQUEST_TIME = None  # a fresh clock: the first request goes at once
    t0 = time.monotonic()
    for _ in range(n):
        fetchers.fetch_html(url)
    measured = time.monotonic() - t0
    limit = n * fetchers._MIN_REQUEST_INTERVAL
    # each of the n - 1 waits adds 0..0.1 s of jitter (0.05 s on average)
    with_jitter = (n - 1) * (fetchers._MIN_REQUEST_INTERVAL + 0.05)
    print(f"spacing: {n} sequential fetches took {measured:.3f} s")
    print(f"  ratio to the spacing limit ({limit:.1f} s)                 : {measured / limit:.3f}")
    print(f"  ratio to the limit plus mean jitter ({with_jitter:.2f} s)      : {measured / with_jitter:.3f}")


def cache_hit(url: str, n: int = 200_000) -> None:
    fetchers.fetch_html(url, ttl=3600)
    t0 = time.perf_counter()
    for _ in range(n):
        fetchers.fetch_html(url, ttl=3600)
    hit = (time.perf_counter() - t0) / n
    store = {"GET::text::" + url: "x"}
    t0 = time.perf_counter()
    for _ in range(n):
        store.get("GET::text::" + url)
    ref = (time.perf_counter() - t0) / n
    print(f"cache hit: {hit * 1e6:.2f} us per fetch_html call (target < 20 us); "
          f"ratio to a dict lookup in Python: {hit / ref:.1f}")


def import_time(code: str, repeat: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best = min(best, time.perf_counter() - t0)
    return best


def imports() -> None:
    deps = "import requests, urllib3, bs4, pandas, numpy"
    ours = "import tarnwick, tarnwick.core.fetchers, tarnwick.core.utils, tarnwick.core.parsers"
    bare = import_time("pass")
    t_deps = import_time(deps) - bare
    t_ours = import_time(deps + "; " + ours) - bare
    print(f"import: dependencies alone {t_deps * 1e3:.0f} ms, with the package {t_ours * 1e3:.0f} ms; "
          f"ratio {t_ours / t_deps:.3f}")


def main() -> None:
    portal = ReplayPortal()
    base = portal.start()
    constants.PORTAL_BASE_URL = base
    try:
        url = base + "/feeds/page.html"
        spacing(url)
        cache_hit(url)
        imports()
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
