"""Historical download benchmark on the replay portal, with the real request
spacing (0.5 s between request starts, plus its jitter).

Every month is one form post, and the posts of all threads share one spacing
clock, so a download of n months cannot take less than n x 0.5 s: the wall
time is reported as a ratio to that limit (target at most 1.1), and to the
limit plus the spacing's mean jitter.

1. get_historical_data over 24 months, with max_workers 1 and the default.
2. get_multiple_symbols over 5 symbols x 12 months (60 posts).

    PYTHONPATH=build/<dir>/pkg python benchmarks/history.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import fetchers  # noqa: E402
from tarnwick.endpoints.historical import get_historical_data, get_multiple_symbols  # noqa: E402

START, END = "2023-01-01", "2024-12-31"  # 24 months
SYMBOLS = ["OGDC", "PPL", "HUBC", "ENGRO", "LUCK"]


def timed(call, posts: int, portal: ReplayPortal) -> tuple:
    fetchers._LAST_REQUEST_TIME = None  # a fresh clock: the first post goes at once
    portal.clear_log()
    t0 = time.monotonic()
    table = call()
    wall = time.monotonic() - t0
    sent = len(portal.requests_to("/historical"))
    assert sent == posts, (sent, posts)
    return wall, table


def report(title: str, wall: float, posts: int, rows: int) -> float:
    limit = posts * fetchers._MIN_REQUEST_INTERVAL
    # each of the posts - 1 waits adds 0..0.1 s of jitter (0.05 s on average)
    with_jitter = (posts - 1) * (fetchers._MIN_REQUEST_INTERVAL + 0.05)
    ratio = wall / limit
    print(f"{title:<52} {posts:3d} posts {rows:5d} rows {wall:6.2f} s")
    print(f"  ratio to the spacing limit ({limit:4.1f} s), target <= 1.1    : {ratio:.3f}")
    print(f"  ratio to the limit plus mean jitter ({with_jitter:5.2f} s)   : {wall / with_jitter:.3f}")
    return ratio


def main() -> None:
    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = portal.start()
    fetchers._MIN_REQUEST_INTERVAL = 0.5
    try:
        for workers in (1, 5):
            wall, df = timed(lambda: get_historical_data("OGDC", START, END, workers, False), 24, portal)
            report(f"get_historical_data, 24 months, max_workers={workers}", wall, 24, len(df))
        for workers in (1, 5):
            wall, df = timed(lambda: get_multiple_symbols(SYMBOLS, "2024-01-01", "2024-12-31", workers, False),
                             60, portal)
            report(f"get_multiple_symbols, 5 x 12 months, max_workers={workers}", wall, 60, len(df))
    finally:
        portal.stop()


if __name__ == "__main__":
    main()
