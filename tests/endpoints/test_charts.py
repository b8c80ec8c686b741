"""Chart functions, checked through the figures' own objects (axes, titles,
artists, colours, tick labels, the saved file's dpi), never pixels. Every
test ends with pyplot's figure registry empty: a test closes what it keeps,
and a failure road must leave nothing behind."""

from __future__ import annotations

import datetime as dt
import os
import subprocess
import sys

import matplotlib
import matplotlib.dates as mdates
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from matplotlib.patches import Rectangle

import tarnwick
from tarnwick.endpoints import charts, quotewall

PUBLIC = [
    "create_price_chart",
    "create_multi_symbol_chart",
    "create_sector_performance_chart",
    "create_index_comparison_chart",
    "get_chart_data",
    "create_technical_analysis_chart",
    "create_correlation_heatmap",
    "create_sector_correlation_heatmap",
    "create_index_correlation_heatmap",
    "create_rolling_correlation_chart",
]


class Figures:
    def __init__(self):
        self.kept = []

    def keep(self, fig):
        assert isinstance(fig, matplotlib.figure.Figure)
        self.kept.append(fig)
        return fig


@pytest.fixture(autouse=True)
def figures():
    """keep(fig) for a figure the test received; any other figure left open
    when the test ends fails it."""
    f = Figures()
    yield f
    for fig in f.kept:
        plt.close(fig)
    left = plt.get_fignums()
    plt.close("all")
    assert left == [], "figures left open"


def eod(closes, opens=None, volumes=None, start="2024-01-01"):
    """A history table as the end-of-day getter returns it."""
    n = len(closes)
    index = pd.bdate_range(start, periods=n, name="Timestamp")
    return pd.DataFrame(
        {
            "CLOSE": np.asarray(closes, dtype=float),
            "VOLUME": pd.array(volumes if volumes is not None else [1000 * (i + 1) for i in range(n)], dtype="Int64"),
            "OPEN": np.asarray(opens if opens is not None else closes, dtype=float),
        },
        index=index,
    )


def walk(seed, n=60, start="2024-01-01"):
    rng = np.random.default_rng(seed)
    closes = 100 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    opens = closes * (1 + rng.uniform(-0.01, 0.01, n))
    return eod(closes, opens, start=start)


class History:
    """Stands in for the module's history getter: tables by symbol, calls
    recorded; a symbol without a table has no data."""

    def __init__(self):
        self.tables = {}
        self.calls = []

    def __call__(self, symbol, period="1y"):
        if not isinstance(symbol, str):
            raise TypeError(f"Argument 'symbol' has incorrect type (expected str, got {type(symbol).__name__})")
        self.calls.append((symbol, period))
        table = self.tables.get(symbol)
        return None if table is None else table.copy()


@pytest.fixture
def history(monkeypatch):
    h = History()
    monkeypatch.setattr(charts, "get_history", h)
    return h


def errors(lines):
    return [m for level, m in lines if level == "ERROR"]


def rgba(artist):
    return tuple(np.round(artist.get_facecolor(), 6))


def same_color(a, b):
    return np.allclose(to_rgba(a), to_rgba(b))


def labels(ax):
    return [t.get_text() for t in ax.get_xticklabels()]


def drawn_labels(fig, ax):
    fig.canvas.draw()
    return [t.get_text() for t in ax.get_xticklabels() if t.get_text()]


# ---------------------------------------------------------------------------
# Loading and arguments


def test_loading_ignores_user_warnings_process_wide():
    code = "import warnings, tarnwick.endpoints.charts; warnings.warn('shown?', UserWarning); print('ok')"
    env = {**os.environ, "MPLBACKEND": "Agg"}
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert run.stdout.strip() == "ok" and "shown?" not in run.stderr


def test_package_root_reexports_the_chart_functions():
    for name in PUBLIC:
        assert getattr(tarnwick, name) is getattr(charts, name)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: charts.get_chart_data(123), "Argument 'symbol' has incorrect type (expected str, got int)"),
        (lambda: charts.get_chart_data("OGDC", None), "Argument 'period' has incorrect type (expected str, got NoneType)"),
        (lambda: charts.create_price_chart("OGDC", figsize=[12, 8]),
         "Argument 'figsize' has incorrect type (expected tuple, got list)"),
        (lambda: charts.create_price_chart("OGDC", title=5), "Argument 'title' has incorrect type (expected str, got int)"),
        (lambda: charts.create_multi_symbol_chart(("OGDC", "PPL")),
         "Argument 'symbols' has incorrect type (expected list, got tuple)"),
        (lambda: charts.create_index_comparison_chart("KSE100"),
         "Argument 'indices' has incorrect type (expected list, got str)"),
        (lambda: charts.create_rolling_correlation_chart("OGDC", "PPL", window="20"),
         "Argument 'window' has incorrect type (expected int, got str)"),
        (lambda: charts.create_sector_performance_chart(None),
         "Argument 'period' has incorrect type (expected str, got NoneType)"),
        (lambda: charts.create_technical_analysis_chart("OGDC", "1y", [14, 10], 1),
         "create_technical_analysis_chart() takes at most 3 positional arguments (4 given)"),
    ],
)
def test_refused_arguments_raise_before_any_work(history, log_lines, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(message)
    assert history.calls == [] and log_lines == []


# ---------------------------------------------------------------------------
# Price panel drawers


def segments(ax):
    return [(tuple(line.get_xdata()), tuple(line.get_ydata()), line.get_linewidth()) for line in ax.lines]


@pytest.mark.parametrize(
    "open_,close,body",
    [(10, 12, ("green", 10, 2)), (12, 10, ("red", 10, 2)), (11, 11, None)],
)
def test_candle_geometry(figures, open_, close, body):
    ax = figures.keep(plt.figure()).subplots()
    closes = [5, 5, 5, close]
    df = pd.DataFrame({"OPEN": [5, 5, 5, open_], "HIGH": [6, 6, 6, 13], "LOW": [4, 4, 4, 9], "CLOSE": closes},
                      index=pd.bdate_range("2024-01-01", periods=4))
    charts._create_candlestick_chart(ax, df)
    assert ((3.0, 3.0), (9.0, 13.0), 0.8) in segments(ax)  # the wick
    rects = [p for p in ax.patches if p.get_x() > 2]
    if body is None:
        assert rects == [] and ((2.65, 3.35), (11.0, 11.0), 1.0) in segments(ax)
    else:
        (rect,) = rects
        color, bottom, height = body
        assert (rect.get_x(), rect.get_width(), rect.get_y(), rect.get_height()) == pytest.approx((2.65, 0.7, bottom, height))
        assert same_color(rect.get_facecolor()[:3], color) and rect.get_alpha() == 0.8
        assert same_color(rect.get_edgecolor()[:3], "black") and rect.get_linewidth() == 0.5


def test_candles_of_an_end_of_day_table_derive_only_missing_columns(figures):
    df = eod([10, 12, 11, 11], opens=[11, 10, 12, 11])
    before = df.copy()
    ax = figures.keep(plt.figure()).subplots()
    charts._create_candlestick_chart(ax, df)
    pd.testing.assert_frame_equal(df, before)  # the caller's table is not written
    bodies = sorted(ax.patches, key=lambda p: p.get_x())
    # high/low are the larger/smaller of open and close: the wick spans the body
    assert [(p.get_y(), p.get_height()) for p in bodies] == [(10, 1), (10, 2), (11, 1)]
    assert [same_color(p.get_facecolor()[:3], c) for p, c in zip(bodies, ["red", "green", "red"])] == [True] * 3
    assert ((3.0, 3.0), (11.0, 11.0), 0.8) in segments(ax)  # the flat day: a zero-length wick and a bar
    # without OPEN every candle is flat at its close
    ax2 = figures.keep(plt.figure()).subplots()
    charts._create_candlestick_chart(ax2, df.drop(columns="OPEN"))
    assert len(ax2.patches) == 0


def test_candle_rows_that_cannot_be_drawn_are_skipped(figures):
    df = pd.DataFrame(
        {"OPEN": [10, "abc", "12.5", 10], "HIGH": [13, 13, 14, np.nan], "LOW": [9, 9, 9, 9], "CLOSE": [12, 12, 13, 12]},
        index=pd.bdate_range("2024-01-01", periods=4),
    )
    ax = figures.keep(plt.figure()).subplots()
    charts._create_candlestick_chart(ax, df)
    assert sorted(round(p.get_x(), 2) for p in ax.patches) == [-0.35, 1.65]  # rows 0 and 2 ("12.5" reads as 12.5)
    assert [p.get_y() for p in sorted(ax.patches, key=lambda p: p.get_x())] == [10, 12.5]
    # a table without CLOSE: nothing drawn, no ticks
    ax2 = figures.keep(plt.figure()).subplots()
    charts._create_candlestick_chart(ax2, df.drop(columns="CLOSE"))
    assert len(ax2.patches) == len(ax2.lines) == 0
    assert not isinstance(ax2.xaxis.get_major_locator(), matplotlib.ticker.FixedLocator)


@pytest.mark.parametrize("rows,ticks", [(9, list(range(9))), (25, list(range(0, 25, 2))), (100, list(range(0, 100, 10)))])
def test_candle_ticks_name_every_tenth_row(figures, rows, ticks):
    df = walk(1, rows)
    ax = figures.keep(plt.figure()).subplots()
    charts._create_candlestick_chart(ax, df)
    assert list(ax.get_xticks()) == ticks
    assert labels(ax) == [df.index[t].strftime("%Y-%m-%d") for t in ticks]


def test_ohlc_bars_of_an_end_of_day_table(figures):
    df = eod([12, 10], opens=[10, 11])
    ax = figures.keep(plt.figure()).subplots()
    charts._create_ohlc_chart(ax, df)
    assert segments(ax) == [
        ((0, 0), (10, 12), 1.0), ((-0.2, 0), (10, 10), 2.0), ((0, 0.2), (12, 12), 2.0),
        ((1, 1), (10, 11), 1.0), ((0.8, 1), (11, 11), 2.0), ((1, 1.2), (10, 10), 2.0),
    ]
    assert all(same_color(line.get_color(), "black") for line in ax.lines)


def test_line_and_volume_drawers(figures):
    df = eod([10, 12, 11], opens=[10, 12, 11])
    ax = figures.keep(plt.figure()).subplots()
    charts._create_line_chart(ax, df)
    (line,) = ax.lines
    assert list(line.get_ydata()) == [10, 12, 11] and line.get_linewidth() == 2 and line.get_label() == "Close Price"
    assert same_color(line.get_color(), "blue") and ax.collections[0].get_alpha() == 0.3

    table = pd.DataFrame({"OPEN": [10, 12, 11, np.nan], "CLOSE": [12, 10, 11, 11], "VOLUME": [5000, 3000, 0, 7]})
    ax = figures.keep(plt.figure()).subplots()
    charts._create_volume_chart(ax, table)
    bars = list(ax.containers[0])
    assert [(b.get_x() + b.get_width() / 2, b.get_height()) for b in bars] == [(0, 5000), (1, 3000), (2, 0), (3, 7)]
    assert [b.get_alpha() for b in bars] == [0.7] * 4 and ax.get_ylabel() == "Volume"
    assert [same_color(b.get_facecolor()[:3], c) for b, c in zip(bars, ["green", "red", "green", "red"])] == [True] * 4

    empty = table.iloc[:0]
    ax = figures.keep(plt.figure()).subplots()
    charts._create_volume_chart(ax, empty)
    assert len(ax.patches) == 0 and ax.get_ylabel() == "Volume"


# ---------------------------------------------------------------------------
# Date axis


@pytest.mark.parametrize(
    "period,days,locator,fmt",
    [
        ("1d", 2, mdates.HourLocator, "%H:%M"),
        ("5d", 10, mdates.DayLocator, "%m/%d"),
        ("1mo", 60, mdates.WeekdayLocator, "%m/%d"),
        ("3mo", 120, mdates.WeekdayLocator, "%m/%d"),
        ("6mo", 365, mdates.MonthLocator, "%b %Y"),
        ("1y", 730, mdates.MonthLocator, "%b %Y"),
        ("2y", 1100, mdates.MonthLocator, "%b %Y"),
        ("5y", 1800, mdates.YearLocator, "%Y"),
        ("10y", 1800, mdates.YearLocator, "%Y"),
        ("1Y", 1800, mdates.YearLocator, "%Y"),
        ("", 1800, mdates.YearLocator, "%Y"),
    ],
)
def test_date_axis_by_period(figures, period, days, locator, fmt):
    fig = figures.keep(plt.figure())
    ax = fig.subplots()
    ax.set_xticks([1, 2], labels=["a", "b"])
    times = pd.date_range("2020-01-01", periods=days * 24, freq="h")
    ax.plot(times, np.arange(len(times)))
    charts._format_x_axis(ax, period)
    assert isinstance(ax.xaxis.get_major_locator(), locator)
    assert ax.xaxis.get_major_formatter().fmt == fmt
    text = drawn_labels(fig, ax)[0]
    assert text not in ("a", "b") and dt.datetime.strptime(text, fmt)
    assert {(t.get_rotation(), t.get_ha()) for t in ax.get_xticklabels()} == {(45.0, "right")}


@pytest.mark.parametrize("period,fmt", [("1mo", "%m/%d"), ("3mo", "%m/%d"), ("1y", "%b %Y"), ("5y", "%Y"), ("1d", "%H:%M")])
def test_position_panels_are_labelled_with_their_rows_dates(figures, period, fmt):
    df = walk(2, 300, start="2023-03-01")
    ax = figures.keep(plt.figure()).subplots()
    charts._create_ohlc_chart(ax, df)
    charts._format_x_axis(ax, period)
    ticks = [int(t) for t in ax.get_xticks()]
    assert ticks and ticks == sorted(set(ticks)) and 0 <= ticks[0] and ticks[-1] < len(df)
    assert labels(ax) == [df.index[t].strftime(fmt) for t in ticks]
    assert {(t.get_rotation(), t.get_ha()) for t in ax.get_xticklabels()} == {(45.0, "right")}
    if period == "1y":  # every second month, on its first trading day
        months = [df.index[t].year * 12 + df.index[t].month for t in ticks]
        assert len(ticks) >= 5 and set(np.diff(months)) == {2}
        assert all(df.index[t - 1].month != df.index[t].month for t in ticks if t > 0)


def test_format_chart_labels_both_panels_or_one(figures):
    fig = figures.keep(plt.figure())
    ax1, ax2 = fig.subplots(2, 1)
    charts._format_chart(fig, ax1, ax2, "1y")
    assert (ax1.get_ylabel(), ax2.get_ylabel()) == ("Price", "Volume")
    fig.canvas.draw()
    for ax in (ax1, ax2):
        assert {(g.get_visible(), g.get_alpha()) for g in ax.get_xgridlines() + ax.get_ygridlines()} == {(True, 0.3)}
    fig = figures.keep(plt.figure())
    ax1 = fig.subplots()
    charts._format_chart(fig, ax1, None, "6mo")
    assert ax1.get_ylabel() == "Price" and isinstance(ax1.xaxis.get_major_locator(), mdates.MonthLocator)


# ---------------------------------------------------------------------------
# Price chart


def check_price_panels(fig, df, chart_type, period, fmt):
    ax1, ax2 = fig.axes
    assert ax1.get_subplotspec().get_gridspec().get_height_ratios() == [3, 1]
    if chart_type == "line":
        for text in drawn_labels(fig, ax1):
            assert dt.datetime.strptime(text, fmt)
    else:
        ticks = [int(t) for t in ax1.get_xticks()]
        assert ticks and labels(ax1) == [df.index[t].strftime(fmt) for t in ticks]
    ticks = [int(t) for t in ax2.get_xticks()]
    assert ticks and labels(ax2) == [df.index[t].strftime(fmt) for t in ticks]
    # volume bars by each day's own open and close
    expected = ["green" if c >= o else "red" for c, o in zip(df["CLOSE"], df["OPEN"])]
    assert [same_color(b.get_facecolor()[:3], c) for b, c in zip(ax2.patches, expected)] == [True] * len(df)


@pytest.mark.parametrize(
    "chart_type,period,fmt",
    [("candlestick", "1y", "%b %Y"), ("ohlc", "3mo", "%m/%d"), ("line", "6mo", "%b %Y"), ("candlestick", "5y", "%Y")],
)
def test_price_chart_over_the_replay_portal(portal, figures, log_lines, chart_type, period, fmt):
    df = charts.get_history("OGDC", period)
    fig = figures.keep(charts.create_price_chart("OGDC", period, chart_type))
    assert tuple(fig.get_size_inches()) == (12, 8)
    title = fig.get_suptitle() if hasattr(fig, "get_suptitle") else fig._suptitle.get_text()
    assert title == f"OGDC Price Chart ({period})"
    assert fig._suptitle.get_fontsize() == 16 and fig._suptitle.get_fontweight() == "bold"
    check_price_panels(fig, df, chart_type, period, fmt)
    if chart_type == "candlestick":
        bodies = [p for p in fig.axes[0].patches if isinstance(p, Rectangle)]
        assert len(bodies) == int((df["CLOSE"] != df["OPEN"]).sum()) > 0
        assert {tuple(np.round(b.get_facecolor()[:3], 3)) for b in bodies} == {
            tuple(np.round(to_rgba("green")[:3], 3)), tuple(np.round(to_rgba("red")[:3], 3))}
    assert log_lines == [
        ("INFO", f"Creating {chart_type} chart for OGDC (period: {period})"),
        ("INFO", f"Successfully created {chart_type} chart for OGDC"),
    ]


def test_price_chart_without_volume_and_with_a_given_title(history, figures):
    history.tables["X"] = walk(3, 30)
    for show in (False, 0, None, ""):
        fig = figures.keep(charts.create_price_chart("X", chart_type="line", show_volume=show, title=""))
        (ax,) = fig.axes
        assert fig._suptitle.get_text() == "" and ax.get_ylabel() == "Price"


@pytest.mark.parametrize("path", ["out/charts/ogdc.png", "chart.png"])
def test_price_chart_saved_at_300_dpi(history, figures, log_lines, tmp_path, monkeypatch, path):
    from PIL import Image

    monkeypatch.chdir(tmp_path)
    history.tables["OGDC"] = walk(4, 40)
    figures.keep(charts.create_price_chart("OGDC", save_path=path))
    with Image.open(tmp_path / path) as image:
        assert image.format == "PNG" and image.info["dpi"] == pytest.approx((300, 300), abs=0.01)
    assert ("INFO", f"Chart saved to {path}") in log_lines
    figures.keep(charts.create_price_chart("OGDC", save_path=""))
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == ["chart.png" if "/" not in path else "ogdc.png"]


@pytest.mark.parametrize("path,kept", [("chart.xyz", False), ("chart.png/inner.png", True)])
def test_price_chart_that_cannot_be_saved(history, log_lines, tmp_path, path, kept):
    (tmp_path / "chart.png").write_bytes(b"old")
    history.tables["OGDC"] = walk(5, 40)
    assert charts.create_price_chart("OGDC", save_path=str(tmp_path / path)) is None
    (error,) = errors(log_lines)
    assert error.startswith("Error creating chart for OGDC: ")
    assert not (tmp_path / path).exists() and (tmp_path / "chart.png").read_bytes() == b"old"
    assert not any(level == "INFO" and m.startswith("Successfully") for level, m in log_lines)


@pytest.mark.parametrize(
    "setup,chart_type,message,fetched",
    [
        (lambda h: h.tables.update(OGDC=walk(6)), "Line", "Unsupported chart type: Line", False),
        (lambda h: h.tables.update(OGDC=walk(6)), "bar", "Unsupported chart type: bar", False),
        (lambda h: None, "candlestick", "No historical data available for OGDC", True),
        (lambda h: h.tables.update(OGDC=walk(6).iloc[:0]), "line", "No historical data available for OGDC", True),
        (lambda h: h.tables.update(OGDC=walk(6).drop(columns="VOLUME")), "line", "Error creating chart for OGDC: ", True),
        (lambda h: h.tables.update(OGDC=walk(6).drop(columns="CLOSE")), "ohlc", "Error creating chart for OGDC: ", True),
    ],
)
def test_price_chart_failure_roads(history, log_lines, setup, chart_type, message, fetched):
    setup(history)
    assert charts.create_price_chart("OGDC", chart_type=chart_type, figsize=(6, 4)) is None
    (error,) = errors(log_lines)
    assert error.startswith(message)
    assert bool(history.calls) == fetched


def test_price_chart_of_a_symbol_the_portal_does_not_list(portal, log_lines):
    assert charts.create_price_chart("NOPE") is None
    assert errors(log_lines) == ["No historical data available for NOPE"]


# ---------------------------------------------------------------------------
# Chart data and the technical analysis chart


def test_indicator_columns_against_the_table_library(history):
    df = walk(7, 120)
    df.iloc[[5, 40, 41, 90], 0] = np.nan
    history.tables["X"] = df
    out = charts.get_chart_data("X", "6mo")
    close = df["CLOSE"]
    change = close.diff()
    gain = change.where(change > 0, 0).rolling(14).mean()
    loss = (-change.where(change < 0, 0)).rolling(14).mean()
    expected = {
        "SMA_20": close.rolling(20).mean(),
        "SMA_50": close.rolling(50).mean(),
        "EMA_12": close.ewm(span=12).mean(),
        "EMA_26": close.ewm(span=26).mean(),
        "RSI": 100 - 100 / (1 + gain / loss),
    }
    assert list(out.columns) == ["CLOSE", "VOLUME", "OPEN", *expected]
    for name, series in expected.items():
        pd.testing.assert_series_equal(out[name], series.rename(name), rtol=1e-9, check_names=True)
    assert history.calls == [("X", "6mo")]


@pytest.mark.parametrize(
    "closes,first_rsi",
    [
        (list(range(1, 15)), 13),  # 14 rows: a value on the last row only
        (list(range(1, 31)), 13),  # always rising: 100 from row 14 on
        ([5.0] * 30, None),  # never changing: no value at all
    ],
)
def test_rsi_edges(closes, first_rsi):
    df = eod(closes)
    same = charts._add_technical_indicators(df)
    assert same is df
    rsi = df["RSI"]
    if first_rsi is None:
        assert rsi.isna().all()
    else:
        assert rsi.iloc[:first_rsi].isna().all() and (rsi.iloc[first_rsi:] == 100).all()
    charts._add_technical_indicators(df)  # twice: the same columns, once
    assert list(df.columns) == ["CLOSE", "VOLUME", "OPEN", "SMA_20", "SMA_50", "EMA_12", "EMA_26", "RSI"]


def test_chart_data_failure_roads(history, log_lines):
    assert charts.get_chart_data("NOPE") is None and log_lines == []
    history.tables["X"] = walk(8).drop(columns="CLOSE")
    assert charts.get_chart_data("X") is None
    (error,) = errors(log_lines)
    assert error.startswith("Error getting chart data for X: ")


def test_technical_chart_over_the_replay_portal(portal, figures, log_lines):
    df = charts.get_chart_data("PPL", "1y")
    fig = figures.keep(charts.create_technical_analysis_chart("PPL"))
    ax1, ax2, ax3 = fig.axes
    assert tuple(fig.get_size_inches()) == (14, 10)
    assert ax1.get_subplotspec().get_gridspec().get_height_ratios() == [3, 1, 1]
    assert ax1.get_title() == "PPL Technical Analysis (1y)"
    assert [t.get_text() for t in ax1.get_legend().get_texts()] == ["Close Price", "SMA 20", "SMA 50"]
    assert [t.get_text() for t in ax3.get_legend().get_texts()] == ["Overbought", "Oversold"]
    assert ax3.get_ylim() == (0, 100) and [ax.get_ylabel() for ax in fig.axes] == ["Price", "Volume", "RSI"]
    expected = ["green" if c >= o else "red" for c, o in zip(df["CLOSE"], df["OPEN"])]
    assert [same_color(b.get_facecolor()[:3], c) for b, c in zip(ax2.patches, expected)] == [True] * len(df)
    assert ax1.get_xlim() == ax2.get_xlim() == ax3.get_xlim()
    for ax in fig.axes:
        texts = drawn_labels(fig, ax)
        assert texts and all(dt.datetime.strptime(t, "%b %Y").year in (2025, 2026) for t in texts)
    assert log_lines == [
        ("INFO", "Creating technical analysis chart for PPL (period: 1y)"),
        ("INFO", "Successfully created technical analysis chart for PPL"),
    ]


@pytest.mark.parametrize(
    "table,messages",
    [
        (None, ["No chart data available for X"]),
        (walk(9).drop(columns="OPEN"), ["Error creating technical analysis chart for X: "]),
        (walk(9).drop(columns="CLOSE"), ["Error getting chart data for X: ", "No chart data available for X"]),
    ],
)
def test_technical_chart_failure_roads(history, log_lines, table, messages):
    if table is not None:
        history.tables["X"] = table
    assert charts.create_technical_analysis_chart("X", "5d", (20, 12)) is None
    got = errors(log_lines)
    assert len(got) == len(messages) and all(g.startswith(m) for g, m in zip(got, messages))


# ---------------------------------------------------------------------------
# Multi-symbol and index comparison


def test_multi_symbol_lines_areas_and_colours(history, figures, log_lines):
    history.tables.update(A=eod([50, 55, 45]), C=eod([20, 10, 30]))
    fig = figures.keep(charts.create_multi_symbol_chart(["A", "B", "C"], "6mo"))
    (ax,) = fig.axes
    assert fig._suptitle.get_text() == "Multi-Symbol Comparison (6mo)" and ax.get_ylabel() == "Price"
    a, c = ax.lines
    assert list(a.get_ydata()) == pytest.approx([100, 110, 90]) and list(c.get_ydata()) == [100, 50, 150]
    set3 = matplotlib.colormaps["Set3"]
    assert same_color(a.get_color(), set3(0.0)) and same_color(c.get_color(), set3(1.0))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["A", "C"]
    assert ("WARNING", "No data available for B") in log_lines
    assert log_lines[-1] == ("INFO", "Successfully created multi-symbol chart for 2 symbols")

    fig = figures.keep(charts.create_multi_symbol_chart(["A"], normalize=False, title="Mine"))
    assert list(fig.axes[0].lines[0].get_ydata()) == [50, 55, 45] and fig._suptitle.get_text() == "Mine"
    fig = figures.keep(charts.create_multi_symbol_chart(["A", "A"], chart_type="area"))
    areas = fig.axes[0].collections
    assert len(areas) == 2 and areas[0].get_paths()[0].vertices[:, 1].max() == 55  # raw closes, from zero
    assert history.calls[-2:] == [("A", "1y"), ("A", "1y")]


@pytest.mark.parametrize(
    "symbols,chart_type,message,fetched",
    [
        (["A"], "Line", "Unsupported chart type: Line", False),
        (["A"], "", "Unsupported chart type: ", False),
        (["B", "D"], "line", "No data available for any of ['B', 'D']", True),
        ([], "line", "No data available for any of []", False),
        (["A", 5, "C"], "line", "Error creating multi-symbol chart: ", True),
    ],
)
def test_multi_symbol_failure_roads(history, log_lines, symbols, chart_type, message, fetched):
    history.tables.update(A=eod([1, 2]), C=eod([3, 4]))
    assert charts.create_multi_symbol_chart(symbols, chart_type=chart_type) is None
    (error,) = errors(log_lines)
    assert error.startswith(message) and bool(history.calls) == fetched
    assert ("C", "1y") not in history.calls


def test_index_comparison(history, figures, log_lines):
    history.tables.update(KSE100=eod([10, 11]), KMI30=eod([4, 2]))
    fig = figures.keep(charts.create_index_comparison_chart())
    (ax,) = fig.axes
    assert [s for s, _ in history.calls] == ["KSE100", "KSE30", "KMI30"]
    assert ax.get_title() == "Index Performance Comparison (1y)" and ax.get_ylabel() == "Performance"
    first, third = ax.lines
    assert list(third.get_ydata()) == [100, 50] and same_color(third.get_color(), matplotlib.colormaps["Set1"](1.0))
    assert log_lines[0] == ("INFO", "Creating index comparison chart for ['KSE100', 'KSE30', 'KMI30'] (period: 1y)")
    assert log_lines[-1] == ("INFO", "Successfully created index comparison chart")
    assert charts.create_index_comparison_chart([]) is None
    assert errors(log_lines) == ["No data available for any of []"]


# ---------------------------------------------------------------------------
# Rolling correlation


def test_rolling_correlation(history, figures, log_lines):
    history.tables.update(A=walk(10, 60), B=walk(11, 60).drop(index=walk(11, 60).index[[3, 30]]))
    fig = figures.keep(charts.create_rolling_correlation_chart("A", "B", window=10.9))
    (ax,) = fig.axes
    closes = pd.DataFrame({"A": history.tables["A"]["CLOSE"], "B": history.tables["B"]["CLOSE"]}).dropna()
    returns = closes.pct_change(fill_method=None).dropna()
    expected = returns["A"].rolling(10).corr(returns["B"])
    line = ax.lines[0]
    np.testing.assert_allclose(line.get_ydata(), expected.to_numpy(), rtol=1e-9)
    assert ax.get_title() == "Rolling Correlation: A vs B (10-day window)"
    assert ax.get_ylim() == (-1, 1) and ax.get_ylabel() == "Correlation Coefficient"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Strong Positive", "Strong Negative"]
    assert [round(l.get_ydata()[0], 1) for l in ax.lines[1:]] == [0, 0.5, -0.5]
    assert log_lines[-1] == ("INFO", "Successfully created rolling correlation chart")


@pytest.mark.parametrize(
    "tables,message",
    [
        ({"A": walk(12)}, "No data available for A or B"),
        ({"A": walk(12, 30), "B": walk(13, 30)}, "Not enough common data for a 30-day rolling correlation of A vs B"),
        ({"A": walk(12, 40), "B": walk(13, 40, start="2025-01-01")},
         "Not enough common data for a 30-day rolling correlation of A vs B"),
    ],
)
def test_rolling_correlation_without_values(history, log_lines, tables, message):
    history.tables.update(tables)
    assert charts.create_rolling_correlation_chart("A", "B") is None
    assert errors(log_lines) == [message] and [s for s, _ in history.calls] == ["A", "B"]


# ---------------------------------------------------------------------------
# Correlation heatmaps


def correlated(n_symbols, seed=0, rows=80, strong=()):
    """Histories of n symbols; pairs in `strong` share most of their moves."""
    rng = np.random.default_rng(seed)
    moves = rng.normal(0, 0.02, (rows, n_symbols))
    for i, j in strong:
        moves[:, j] = moves[:, i] * 0.95 + moves[:, j] * 0.05
    prices = 100 * np.exp(np.cumsum(moves, axis=0))
    return {f"S{k:02d}": eod(prices[:, k]) for k in range(n_symbols)}


def cell_texts(ax):
    return {(round(t.get_position()[1] - 0.5), round(t.get_position()[0] - 0.5)): t.get_text() for t in ax.texts}


@pytest.mark.parametrize(
    "count,size,width,font,threshold",
    [(15, (12, 10), 0.5, 9, None), (16, (12, 10), 0.5, 8, 0.6), (21, (18, 16), 0.3, 8, 0.6), (31, (24, 20), 0.3, 7, 0.7)],
)
def test_heatmap_adapts_to_the_number_of_symbols(history, figures, log_lines, count, size, width, font, threshold):
    history.tables.update(correlated(count, strong=[(0, 1), (2, 3)]))
    symbols = sorted(history.tables)
    fig = figures.keep(charts.create_correlation_heatmap(symbols, "3mo"))
    ax = fig.axes[0]
    assert tuple(fig.get_size_inches()) == size
    assert ax.collections[0].get_linewidth()[0] == width
    assert ax.get_title() == f"Stock Correlation Matrix - {count} Symbols (3mo)"
    assert labels(ax) == symbols and [t.get_text() for t in ax.get_yticklabels()] == symbols
    prices = pd.DataFrame({s: history.tables[s]["CLOSE"] for s in symbols})
    matrix = prices.pct_change(fill_method=None).dropna().corr().to_numpy()
    texts = cell_texts(ax)
    for (i, j), r in np.ndenumerate(matrix):
        shown = "" if threshold is not None and abs(r) < threshold else f"{r:.2f}"
        assert texts.get((i, j), "") == shown
    assert {t.get_fontsize() for t in ax.texts} == {font}
    assert log_lines[-1] == ("INFO", f"Successfully created correlation heatmap for {count} symbols")


def test_heatmap_size_grows_only(history, figures):
    history.tables.update(correlated(25))
    fig = figures.keep(charts.create_correlation_heatmap(sorted(history.tables), figsize=(20, 10)))
    assert tuple(fig.get_size_inches()) == (20, 16)


def test_heatmap_counts_the_symbols_it_used(history, figures, log_lines):
    history.tables.update(correlated(3))
    fig = figures.keep(charts.create_correlation_heatmap(["S00", "X", "S01", "S02", "S01"]))
    assert fig.axes[0].get_title() == "Stock Correlation Matrix - 3 Symbols (1y)"
    assert labels(fig.axes[0]) == ["S00", "S01", "S02"]
    assert log_lines[-1] == ("INFO", "Successfully created correlation heatmap for 3 symbols")
    assert ("WARNING", "No data available for X") in log_lines


HEATMAPS = {"stocks": charts.create_correlation_heatmap, "indices": charts.create_index_correlation_heatmap}


@pytest.mark.parametrize(
    "heatmap,symbols,tables,figsize,message",
    [
        ("stocks", ["A", "B"], {"A": walk(1)}, (12, 10), "Need at least 2 symbols with data for correlation analysis"),
        ("stocks", [], {}, (12, 10), "Need at least 2 symbols with data for correlation analysis"),
        ("stocks", ["A", "B"], {"A": walk(1, 20), "B": walk(2, 20, start="2025-01-01")}, (12, 10),
         "No correlation could be computed for ['A', 'B']: too few common dates with returns"),
        ("indices", ["KSE100", "KSE30"], {"KSE100": walk(1, 20), "KSE30": walk(2, 20, start="2025-01-01")}, (10, 8),
         "No correlation could be computed for ['KSE100', 'KSE30']: too few common dates with returns"),
        ("stocks", ["A", 7], {"A": walk(1)}, (12, 10), "Error creating correlation heatmap: "),
        ("stocks", ["A", "B"], {"A": walk(1), "B": walk(2)}, (12,), "Error creating correlation heatmap: "),
        ("stocks", ["A", "B"], {"A": walk(1), "B": walk(2)}, ("wide", "tall"), "Error creating correlation heatmap: "),
    ],
)
def test_heatmap_failure_roads(history, log_lines, heatmap, symbols, tables, figsize, message):
    history.tables.update(tables)
    assert HEATMAPS[heatmap](symbols, figsize=figsize) is None
    (error,) = errors(log_lines)
    assert error.startswith(message)


def test_index_heatmap(history, figures, log_lines):
    tables = correlated(4)
    history.tables.update(zip(["KSE100", "KSE30", "KMI30", "ALLSHR"], tables.values()))
    fig = figures.keep(charts.create_index_correlation_heatmap(figsize=(9, 7)))
    ax = fig.axes[0]
    assert [s for s, _ in history.calls] == ["KSE100", "KSE30", "KMI30", "ALLSHR"]
    assert tuple(fig.get_size_inches()) == (9, 7) and ax.get_title() == "Index Correlation Matrix (1y)"
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("Indices", "Indices") and len(ax.texts) == 16
    assert log_lines[-1] == ("INFO", "Successfully created index correlation heatmap for 4 indices")

    assert charts.create_index_correlation_heatmap(["KSE100", "NONE", "KSE100"]) is None
    assert errors(log_lines) == ["Need at least 2 indices with data for correlation analysis"]
    fig = figures.keep(charts.create_index_correlation_heatmap(["KSE100", "KSE30", "KSE100", "NONE"]))
    assert log_lines[-1] == ("INFO", "Successfully created index correlation heatmap for 2 indices")


# ---------------------------------------------------------------------------
# Sector charts


def quote_table(rows):
    """A quote table of (symbol, sector, change %, volume) rows."""
    df = pd.DataFrame(rows, columns=["Symbol", "Sector", "Change %", "Volume"]).set_index("Symbol")
    df["Current"] = 10.0
    return df


@pytest.fixture
def market(monkeypatch):
    """market(table): the quote-table getter answers this table."""
    calls = []

    def use(table):
        def getter(*args, **kwargs):
            calls.append(args)
            return table

        monkeypatch.setattr(quotewall, "get_quotewall", getter)
        return calls

    return use


def test_sector_performance_over_the_replay_portal(portal, figures, log_lines):
    table = quotewall.get_quotewall()
    fig = figures.keep(charts.create_sector_performance_chart("3mo"))
    ax1, ax2 = fig.axes
    means = table.groupby("Sector")["Change %"].mean().sort_values(ascending=False, kind="stable")
    assert labels(ax1) == list(means.index) == labels(ax2)
    assert ax1.get_title() == "Sector Performance (3mo)" and ax2.get_title() == "Trading Volume by Sector"
    m = means.abs().max()
    cmap = matplotlib.colormaps["RdYlGn"]
    for bar, mean in zip(ax1.patches, means):
        assert np.allclose(bar.get_facecolor(), (*cmap(0.5 + 0.5 * mean / m)[:3], 0.7))
    assert {same_color(b.get_facecolor()[:3], "skyblue") for b in ax2.patches} == {True}
    assert [t.get_text() for t in ax1.texts] == [f"{v:.2f}%" for v in means]
    assert log_lines[-1] == ("INFO", "Successfully created sector performance chart")


def test_sector_performance_colours_and_labels(market, figures):
    market(quote_table([
        ("A", "Up", 2.0, 10), ("B", "Up", 2.0, 5), ("C", "Flat", 0.0, 1), ("D", "Down", -1.0, np.nan),
        ("E", "Half", 0.5, 3), ("F", "Gone", np.nan, 4), ("G", None, 9.0, 1), ("H", "", 1.0, 2),
    ]))
    fig = figures.keep(charts.create_sector_performance_chart())
    ax1, ax2 = fig.axes
    assert labels(ax1) == ["Up", "", "Half", "Flat", "Down", "Gone"]
    cmap = matplotlib.colormaps["RdYlGn"]
    for bar, at in zip(ax1.patches, [1.0, 0.75, 0.625, 0.5, 0.25, 0.5]):
        assert np.allclose(bar.get_facecolor(), (*cmap(at)[:3], 0.7))
    assert [(t.get_text(), t.get_va()) for t in ax1.texts] == [
        ("2.00%", "bottom"), ("1.00%", "bottom"), ("0.50%", "bottom"), ("0.00%", "top"), ("-1.00%", "top")]
    assert [b.get_height() for b in ax2.patches] == [15, 2, 3, 1, 0, 4]

    market(quote_table([("A", "One", 0.0, 1), ("B", "Two", 0.0, 1)]))
    fig = figures.keep(charts.create_sector_performance_chart())
    assert all(np.allclose(b.get_facecolor(), (*cmap(0.5)[:3], 0.7)) for b in fig.axes[0].patches)


@pytest.mark.parametrize(
    "answer,message",
    [
        (None, "No market watch data available"),
        (quote_table([]), "No market watch data available"),
        (quote_table([("A", "S", 1.0, 1)]).drop(columns="Volume"), "Error creating sector performance chart: "),
    ],
)
def test_sector_performance_failure_roads(market, log_lines, answer, message):
    market(answer)
    assert charts.create_sector_performance_chart() is None
    (error,) = errors(log_lines)
    assert error.startswith(message)


def sector_market():
    rows = []
    for sector, size in [("Banks", 5), ("Cement", 4), ("Power", 3), ("Tiny", 2)]:
        for k in range(size):
            rows.append((f"{sector[:2].upper()}{k}", sector, 0.0, np.nan if k == 0 else 100 * (k + 1)))
    return quote_table(rows)


def test_sector_correlation_heatmap(market, history, figures, log_lines):
    market(sector_market())
    walks = correlated(12, seed=3)
    for symbol, table in zip(["BA0", "BA1", "BA2", "BA3", "BA4", "CE0", "CE1", "CE2", "CE3", "PO0", "PO1", "PO2"],
                             walks.values()):
        history.tables[symbol] = table
    del history.tables["CE3"]
    fig = figures.keep(charts.create_sector_correlation_heatmap("6mo"))
    ax = fig.axes[0]
    # the three most traded of each sector of more than two symbols, a missing volume last
    assert [s for s, _ in history.calls] == ["BA4", "BA3", "BA2", "CE3", "CE2", "CE1", "PO2", "PO1", "PO0"]
    assert labels(ax) == ["Banks", "Cement", "Power"] and ax.get_title() == "Sector Correlation Matrix (6mo)"
    assert {(t.get_rotation(), t.get_ha()) for t in ax.get_xticklabels()} == {(45.0, "right")}
    returns = lambda s: history.tables[s]["CLOSE"].pct_change(fill_method=None).dropna()  # noqa: E731
    sectors = pd.DataFrame({
        "Banks": pd.concat([returns("BA4"), returns("BA3"), returns("BA2")], axis=1).mean(axis=1),
        "Cement": pd.concat([returns("CE2"), returns("CE1")], axis=1).mean(axis=1),
        "Power": pd.concat([returns("PO2"), returns("PO1"), returns("PO0")], axis=1).mean(axis=1),
    })
    texts = cell_texts(ax)
    for (i, j), r in np.ndenumerate(sectors.corr().to_numpy()):
        assert texts[(i, j)] == f"{r:.2f}"
    assert log_lines[-1] == ("INFO", "Successfully created sector correlation heatmap for 3 sectors")


@pytest.mark.parametrize(
    "answer,tables,message",
    [
        (None, {}, "No market watch data available"),
        ("market", {"BA4": walk(1)}, "Need at least 2 sectors with data for correlation analysis"),
        ("market", {"BA4": walk(1, 2), "CE3": walk(2, 2)},  # one return each
         "No correlation could be computed for ['Banks', 'Cement']: too few common dates with returns"),
    ],
)
def test_sector_correlation_failure_roads(market, history, log_lines, answer, tables, message):
    market(sector_market() if answer == "market" else answer)
    history.tables.update(tables)
    assert charts.create_sector_correlation_heatmap() is None
    assert errors(log_lines) == [message]


def test_texts_with_lone_surrogates_reach_the_log(history, log_lines):
    assert charts.create_price_chart("\ud800", "\udcff") is None
    assert log_lines == [("INFO", "Creating candlestick chart for \ud800 (period: \udcff)"),
                         ("ERROR", "No historical data available for \ud800")]
    assert charts.create_multi_symbol_chart(["\ud800"]) is None
    assert log_lines[-2:] == [("WARNING", "No data available for \ud800"),
                              ("ERROR", "No data available for any of ['\\ud800']")]
