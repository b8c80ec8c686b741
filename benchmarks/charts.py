"""Chart benchmarks, each against a plain matplotlib/seaborn drawing of the same
figure from the same data, measured in the same run (target <= 1.2):

1. the candlestick price chart with its volume panel (one year of OGDC);
2. the technical-analysis chart (one year of PPL, indicators included);
3. the correlation heatmap of 30 symbols (one year each).

The histories come from the replay market (the end-of-day feeds the replay
portal serves, read once through the real getter; the 30 heatmap symbols from
the same made-up market). During the timing the module's history getter is
replaced by a lookup that hands out a fresh copy per call, as the real getter
does, and the references get their data the same way. Each figure is made
and closed; the time is the making (no rendering, which is the same library
work on both sides). Best of several interleaved rounds.

    PYTHONPATH=build/<dir>/pkg python benchmarks/charts.py
"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")
ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import seaborn as sns  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

from tests.replay import make_pages  # noqa: E402
from tests.replay.data import STOCKS  # noqa: E402
from tests.replay.server import ReplayPortal  # noqa: E402

import tarnwick.endpoints.constants as constants  # noqa: E402
from tarnwick.core import fetchers  # noqa: E402
from tarnwick.endpoints import charts  # noqa: E402

TARGET = 1.2
ROUNDS = 7
HEATMAP_SYMBOLS = 30


# ---------------------------------------------------------------------------
# Data


def replay_histories() -> dict:
    """OGDC and PPL through the real getter over the replay portal; 30 more
    symbols of the made-up market as the getter would shape them."""
    portal = ReplayPortal()
    constants.PORTAL_BASE_URL = portal.start()
    fetchers._MIN_REQUEST_INTERVAL = 0.0
    try:
        tables = {s: charts.get_history(s, "1y") for s in ("OGDC", "PPL")}
    finally:
        portal.stop()
    for stock in STOCKS[:HEATMAP_SYMBOLS]:
        if stock["symbol"] in tables:
            continue
        rows = make_pages.eod_rows(stock["symbol"], 250)
        tables[stock["symbol"]] = pd.DataFrame(
            {
                "CLOSE": [c for _, c, _, _ in rows],
                "VOLUME": pd.array([v for _, _, v, _ in rows], dtype="Int64"),
                "OPEN": [o for _, _, _, o in rows],
            },
            index=pd.DatetimeIndex([pd.Timestamp(t, unit="s") for t, _, _, _ in rows], name="Timestamp"),
        )
    return tables


# ---------------------------------------------------------------------------
# Plain drawings of the same figures


def ref_row_ticks(ax, index, fmt, locator):
    dates = mdates.date2num(index)
    ticks = locator.tick_values(mdates.num2date(dates.min()), mdates.num2date(dates.max()))
    ticks = [t for t in ticks if dates.min() <= t <= dates.max()]
    positions = sorted({int(np.searchsorted(dates, t)) for t in ticks}) or [0]
    ax.set_xticks(positions, labels=[index[p].strftime(fmt) for p in positions])


def ref_price_chart(get, symbol):
    df = get(symbol)
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(12, 8), gridspec_kw={"height_ratios": [3, 1]})
    fig.suptitle(f"{symbol} Price Chart (1y)", fontsize=16, fontweight="bold")
    data = df.copy()
    data["HIGH"] = data[["OPEN", "CLOSE"]].max(axis=1)
    data["LOW"] = data[["OPEN", "CLOSE"]].min(axis=1)
    for i, (_, row) in enumerate(data.iterrows()):
        o, h, lo, c = float(row["OPEN"]), float(row["HIGH"]), float(row["LOW"]), float(row["CLOSE"])
        ax1.plot([i, i], [lo, h], color="black", linewidth=0.8, zorder=1)
        if abs(c - o) > 0:
            ax1.add_patch(Rectangle((i - 0.35, min(o, c)), 0.7, abs(c - o), facecolor="green" if c >= o else "red",
                                    edgecolor="black", linewidth=0.5, alpha=0.8))
        else:
            ax1.plot([i - 0.35, i + 0.35], [c, c], color="black", linewidth=1)
    colors = ["green" if c >= o else "red" for c, o in zip(df["CLOSE"], df["OPEN"])]
    ax2.bar(range(len(df)), df["VOLUME"].to_numpy(dtype=float, na_value=np.nan), color=colors, alpha=0.7)
    for ax, label in ((ax1, "Price"), (ax2, "Volume")):
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)
        ax.tick_params(axis="x", rotation=45)
        ref_row_ticks(ax, df.index, "%b %Y", mdates.MonthLocator(interval=2))
        plt.setp(ax.xaxis.get_majorticklabels(), rotation=45, ha="right")
    fig.tight_layout()
    return fig


def ref_technical_chart(get, symbol):
    df = get(symbol)
    close = df["CLOSE"]
    df["SMA_20"] = close.rolling(20).mean()
    df["SMA_50"] = close.rolling(50).mean()
    df["EMA_12"] = close.ewm(span=12).mean()
    df["EMA_26"] = close.ewm(span=26).mean()
    change = close.diff()
    gain = change.where(change > 0, 0).rolling(14).mean()
    loss = (-change.where(change < 0, 0)).rolling(14).mean()
    df["RSI"] = 100 - 100 / (1 + gain / loss)
    fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(14, 10), gridspec_kw={"height_ratios": [3, 1, 1]})
    ax1.plot(df.index, df["CLOSE"], label="Close Price", color="black", linewidth=1)
    ax1.plot(df.index, df["SMA_20"], label="SMA 20", color="blue", alpha=0.7)
    ax1.plot(df.index, df["SMA_50"], label="SMA 50", color="red", alpha=0.7)
    ax1.set_title(f"{symbol} Technical Analysis (1y)", fontweight="bold")
    ax1.set_ylabel("Price")
    ax1.legend()
    ax1.grid(True, alpha=0.3)
    colors = ["green" if c >= o else "red" for c, o in zip(df["CLOSE"], df["OPEN"])]
    ax2.bar(df.index, df["VOLUME"].to_numpy(dtype=float, na_value=np.nan), color=colors, alpha=0.7)
    ax2.set_ylabel("Volume")
    ax2.grid(True, alpha=0.3)
    ax3.plot(df.index, df["RSI"], color="purple", linewidth=1)
    ax3.axhline(y=70, color="red", linestyle="--", alpha=0.7, label="Overbought")
    ax3.axhline(y=30, color="green", linestyle="--", alpha=0.7, label="Oversold")
    ax3.set_ylabel("RSI")
    ax3.set_ylim(0, 100)
    ax3.legend()
    ax3.grid(True, alpha=0.3)
    ax2.set_xlim(ax1.get_xlim())
    ax3.set_xlim(ax1.get_xlim())
    for ax in (ax1, ax2, ax3):
        ax.tick_params(axis="x", rotation=45)
        ax.xaxis.set_major_formatter(mdates.DateFormatter("%b %Y"))
        ax.xaxis.set_major_locator(mdates.MonthLocator(interval=2))
        plt.setp(ax.xaxis.get_majorticklabels(), rotation=45, ha="right")
    fig.tight_layout()
    return fig


def ref_heatmap(get, symbols):
    prices = pd.DataFrame({s: get(s)["CLOSE"] for s in symbols})
    matrix = prices.pct_change(fill_method=None).dropna().corr()
    n = len(matrix)  # 21 to 30: at least 18 x 16 inches, texts from |r| >= 0.6, size 8
    fig, ax = plt.subplots(1, 1, figsize=(18, 16))
    annot = matrix.copy()
    weak = matrix.abs() < 0.6
    annot = annot.map(lambda x: f"{x:.2f}")
    annot[weak] = ""
    sns.heatmap(matrix, annot=annot, cmap="RdYlBu_r", center=0, square=True, linewidths=0.3,
                cbar_kws={"shrink": 0.8}, fmt="", ax=ax, annot_kws={"size": 8}, xticklabels=True, yticklabels=True)
    ax.set_title(f"Stock Correlation Matrix - {n} Symbols (1y)", fontweight="bold", fontsize=16, pad=20)
    ax.set_xlabel("Stocks", fontsize=12)
    ax.set_ylabel("Stocks", fontsize=12)
    plt.setp(ax.get_xticklabels(), rotation=90, ha="center", va="top", fontsize=9)
    plt.setp(ax.get_yticklabels(), rotation=0, ha="right", va="center", fontsize=9)
    fig.tight_layout(rect=[0.05, 0.05, 0.95, 0.95])
    return fig


# ---------------------------------------------------------------------------
# Timing


def timed(make) -> float:
    t0 = time.perf_counter()
    fig = make()
    elapsed = time.perf_counter() - t0
    assert fig is not None
    plt.close(fig)
    return elapsed


def main() -> None:
    tables = replay_histories()

    def get(symbol, period="1y"):
        table = tables.get(symbol)
        return None if table is None else table.copy()

    charts.get_history = get
    symbols = [s["symbol"] for s in STOCKS[:HEATMAP_SYMBOLS]]
    cases = [
        ("price chart (candlestick + volume, OGDC 1y)", len(tables["OGDC"]),
         lambda: charts.create_price_chart("OGDC"), lambda: ref_price_chart(get, "OGDC")),
        ("technical-analysis chart (PPL 1y)", len(tables["PPL"]),
         lambda: charts.create_technical_analysis_chart("PPL"), lambda: ref_technical_chart(get, "PPL")),
        (f"correlation heatmap ({len(symbols)} symbols, 1y)", len(symbols),
         lambda: charts.create_correlation_heatmap(symbols), lambda: ref_heatmap(get, symbols)),
    ]
    print(f"{'figure':<46} {'rows':>5} {'library':>9} {'plain':>9} {'ratio':>6}  (target <= {TARGET})")
    worst = 0.0
    for title, rows, ours, plain in cases:
        ours(), plain()  # warm both roads
        best_ours = best_plain = float("inf")
        for _ in range(ROUNDS):
            best_ours = min(best_ours, timed(ours))
            best_plain = min(best_plain, timed(plain))
        ratio = best_ours / best_plain
        worst = max(worst, ratio)
        print(f"{title:<46} {rows:5d} {best_ours * 1e3:7.1f}ms {best_plain * 1e3:7.1f}ms {ratio:6.3f}")
    print(f"worst ratio: {worst:.3f} ({'within' if worst <= TARGET else 'ABOVE'} the target)")


if __name__ == "__main__":
    main()
