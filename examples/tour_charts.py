"""Tour section: charts.

Draws four figures from the portal at ``base_url`` and saves them as PNG
files under ``build/tour-charts/``: a candlestick price chart of OGDC with its
volume panel (saved by the chart itself, at 300 dpi), a technical-analysis
chart of PPL, the correlation heatmap of five symbols' daily returns and the
sector performance chart of the market watch table. Prints each file's path.
"""

from __future__ import annotations

import os
from pathlib import Path

os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib.pyplot as plt  # noqa: E402

import tarnwick  # noqa: E402
import tarnwick.endpoints.constants as constants  # noqa: E402

OUT = Path(__file__).resolve().parent.parent / "build" / "tour-charts"
SYMBOLS = ["OGDC", "PPL", "HUBC", "ENGRO", "LUCK"]


def _save(fig, name: str) -> None:
    if fig is None:
        print(f"  {name}: the chart could not be drawn")
        return
    path = OUT / name
    fig.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(fig)
    print(f"  {path}")


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + "\nCharts: price, technical analysis, correlation and sectors (PNG files)\n" + "=" * 78)
    constants.PORTAL_BASE_URL = base_url
    OUT.mkdir(parents=True, exist_ok=True)

    price = OUT / "ogdc-candlestick.png"
    fig = tarnwick.create_price_chart("OGDC", "6mo", save_path=str(price))
    if fig is None:
        print("  ogdc-candlestick.png: the chart could not be drawn")
    else:
        plt.close(fig)
        print(f"  {price}   (300 dpi)")
    _save(tarnwick.create_technical_analysis_chart("PPL", "1y"), "ppl-technical.png")
    _save(tarnwick.create_correlation_heatmap(SYMBOLS, "1y"), "correlation-heatmap.png")
    _save(tarnwick.create_sector_performance_chart("1d"), "sector-performance.png")
