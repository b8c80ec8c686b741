import math

import numpy as np
import pandas as pd
import pytest

from tarnwick.analysis import insights as I
from tarnwick.analysis import stats
from tests.analysis import insight_reference as R
from tests.analysis import reference as ref
from tests.replay import make_pages

NAN = float("nan")


def close(values, **columns):
    return pd.DataFrame({"Close": values, **columns})


def series(*values):
    return pd.Series(values, dtype=float)


def stub(monkeypatch, **functions):
    """Replace analysis functions as the engine looks them up."""
    for name, fn in functions.items():
        monkeypatch.setattr(I, name, fn)


def raising(*args):
    raise RuntimeError("boom")


# ---------------------------------------------------------------------------
# Full results against the rules written out in pandas (insight_reference.py)


@pytest.fixture(scope="module")
def replay_market(replay_server):
    """The replay portal's end-of-day series, read through the fetch layer
    and the feed parser."""
    from tarnwick.core import fetchers
    from tarnwick.core.parsers import parse_timeseries_eod_json
    from tarnwick.endpoints import constants

    saved = (constants.PORTAL_BASE_URL, fetchers._MIN_REQUEST_INTERVAL)
    constants.PORTAL_BASE_URL, fetchers._MIN_REQUEST_INTERVAL = replay_server.url, 0.0
    try:
        return {s: parse_timeseries_eod_json(fetchers.fetch_json(constants.get_timeseries_eod_url(s)))
                for s in make_pages.FEEDS}
    finally:
        constants.PORTAL_BASE_URL, fetchers._MIN_REQUEST_INTERVAL = saved


@pytest.mark.parametrize("function", ["interpret_stock", "generate_trading_signals", "detect_patterns"])
def test_replay_series_full_results(replay_market, function):
    for symbol, df in replay_market.items():
        before = df.copy()
        R.assert_same_result(getattr(I, function)(df, symbol), getattr(R, function)(df, symbol))
        pd.testing.assert_frame_equal(df, before)


def test_replay_market_full_results(replay_market):
    R.assert_same_result(I.market_sentiment_analysis(replay_market), R.market_sentiment_analysis(replay_market))
    R.assert_same_result(I.interpret_portfolio(replay_market), R.interpret_portfolio(replay_market))
    # a portfolio of short holdings still has a numeric average volatility
    short = {s: df.tail(12) for s, df in replay_market.items()}
    result = I.interpret_portfolio(short, 0.05)
    R.assert_same_result(result, R.interpret_portfolio(short, 0.05))
    assert result["portfolio_metrics"]["avg_volatility"] == 0.0


# the lengths where indicators start to have values: RSI from 15 rows, the
# 20-row average and bands from 20, volatility from 32, the crossover from 51
@pytest.mark.parametrize("rows", [5, 14, 15, 19, 20, 21, 31, 32, 49, 50, 51, 260])
@pytest.mark.parametrize("gaps", [0.0, 0.08])
def test_random_tables_full_results(rows, gaps):
    for seed in range(3):
        df = ref.price_table(rows, seed=seed, gaps=gaps)
        for function in ("interpret_stock", "generate_trading_signals", "detect_patterns"):
            R.assert_same_result(getattr(I, function)(df, "SYM"), getattr(R, function)(df, "SYM"))


@pytest.mark.parametrize("dtype", ["int64", "int32", "int16", "Float64", "Int64", "object"])
@pytest.mark.filterwarnings("ignore:Downcasting object dtype:FutureWarning")  # pandas 2, in the reference
def test_price_columns_of_every_number_type(dtype):
    # The last price is read straight from plain number columns and through
    # the Series for the others: both give the rules the same figure.
    df = ref.price_table(60, seed=4, gaps=0.0).round()
    df = df.astype({"Close": dtype})
    for function in ("interpret_stock", "generate_trading_signals", "detect_patterns"):
        R.assert_same_result(getattr(I, function)(df, "SYM"), getattr(R, function)(df, "SYM"))


# ---------------------------------------------------------------------------
# Arguments, error forms


@pytest.mark.parametrize("call, message", [
    (lambda: I.interpret_stock(None, symbol=5), "Argument 'symbol' has incorrect type (expected str, got int)"),
    (lambda: I.interpret_stock(None, None, "x"), "must be real number, not str"),
    (lambda: I.generate_trading_signals(None, b"OGDC"), "Argument 'symbol' has incorrect type (expected str, got bytes)"),
    (lambda: I.detect_patterns(None, None, None), "detect_patterns() takes at most 2 positional arguments (3 given)"),
    (lambda: I.interpret_portfolio(None), "Argument 'portfolio_data' has incorrect type (expected dict, got NoneType)"),
    (lambda: I.interpret_portfolio({}, risk_free_rate=None), "must be real number, not NoneType"),
    (lambda: I.market_sentiment_analysis([]), "Argument 'market_data' has incorrect type (expected dict, got list)"),
    (lambda: I.market_sentiment_analysis(type("D", (dict,), {})()), "expected dict, got D"),
    # what the first look at a table cannot examine
    (lambda: I.interpret_stock([1, 2, 3, 4, 5]), "'list' object has no attribute 'empty'"),
    (lambda: I.generate_trading_signals("OGDC"), "'str' object has no attribute 'empty'"),
    (lambda: I.detect_patterns(42), "'int' object has no attribute 'empty'"),
    (lambda: I.market_sentiment_analysis({"A": [1.0] * 10}), "'list' object has no attribute 'empty'"),
])
def test_refused_inputs_raise(call, message):
    with pytest.raises((TypeError, AttributeError)) as err:
        call()
    assert message in str(err.value)


NO_PRICE = pd.DataFrame({"Volume": [1.0] * 6})
NO_PRICE_MESSAGE = ("No close price column found. Available columns: ['Volume']. "
                    "Expected one of: ['LDCP', 'CURRENT', 'CLOSE', 'Close', 'CLOSE', 'Close', 'close']")


@pytest.mark.parametrize("df, error, finding", [
    (None, "No data available", "Insufficient data for analysis"),
    (close([]), "No data available", "Insufficient data for analysis"),
    (pd.DataFrame(index=range(10)), "No data available", "Insufficient data for analysis"),
    (close([1, 2, 3, 4]), "Insufficient data points", "Need at least 5 data points, got 4"),
    (NO_PRICE, NO_PRICE_MESSAGE, "Error in analysis - insufficient data or calculation error"),
    (close(["a", "b", "c", "d", "e"]), None, "Error in analysis - insufficient data or calculation error"),
])
@pytest.mark.parametrize("symbol", [None, "OGDC"])
def test_interpret_stock_error_forms(df, error, finding, symbol):
    result = I.interpret_stock(df, symbol)
    assert list(result) == ["symbol", "error", "insights"]
    assert result["symbol"] == symbol and result["insights"] == [finding]
    if error is not None:
        assert result["error"] == error


@pytest.mark.parametrize("df, count", [(None, 0), (close([]), 0), (pd.DataFrame(index=range(10)), 10),
                                       (close([1, 2, 3, 4]), 4)])
def test_signal_and_pattern_short_forms(df, count):
    signals = I.generate_trading_signals(df, "X")
    assert signals == {"symbol": "X", "primary_signal": "HOLD", "confidence": 0,
                       "signals": ["Insufficient data for signal generation"],
                       "error": f"Need at least 5 data points for signal analysis, got {count}"}
    assert type(signals["confidence"]) is int
    assert I.detect_patterns(df) == {"symbol": None, "patterns": ["Insufficient data for pattern detection"],
                                     "error": f"Need at least 5 data points for pattern analysis, got {count}"}


@pytest.mark.parametrize("df, error", [
    (NO_PRICE, NO_PRICE_MESSAGE),
    (close(["1", "2", "x", "4", "5", "6"]), None),
])
def test_signal_and_pattern_failure_forms(df, error):
    signals = I.generate_trading_signals(df, "X")
    assert list(signals) == ["symbol", "primary_signal", "confidence", "signals", "error"]
    assert (signals["primary_signal"], signals["confidence"], signals["signals"]) == (
        "HOLD", 0, ["Error in signal generation"])
    patterns = I.detect_patterns(df, "X")
    assert list(patterns) == ["symbol", "patterns", "error"] and patterns["patterns"] == ["Error in pattern detection"]
    if error is not None:
        assert signals["error"] == error and patterns["error"] == error


def test_pattern_volume_of_text_is_a_failure():
    df = close([float(i) for i in range(1, 31)], Volume=["many"] * 30)
    assert I.detect_patterns(df)["patterns"] == ["Error in pattern detection"]


# ---------------------------------------------------------------------------
# Stock interpretation: thresholds of every rule group

GROUPS = {
    "volatility": ["High volatility — price fluctuates significantly.",
                   "Low volatility — relatively stable price movement.",
                   "Moderate volatility — balanced price movement."],
    "sharpe": ["Negative Sharpe ratio — poor risk-adjusted returns.",
               "Strong Sharpe ratio — outperforming on risk-adjusted basis.",
               "Good Sharpe ratio — decent risk-adjusted performance.",
               "Weak Sharpe ratio — underperforming on risk-adjusted basis."],
    "total_return": ["Strong uptrend — over 20% cumulative gain during period.",
                     "Moderate uptrend — positive performance observed.",
                     "Significant downtrend — substantial losses during period.",
                     "Mild downtrend — slight negative performance.",
                     "Sideways movement — minimal price change."],
    "max_drawdown": ["High drawdown risk — significant peak-to-trough losses.",
                     "Moderate drawdown risk — notable peak-to-trough losses.",
                     "Low drawdown risk — relatively stable performance."],
    "win_rate": ["High win rate — majority of trading days are positive.",
                 "Low win rate — majority of trading days are negative.",
                 "Balanced win rate — mixed daily performance."],
    "rsi": ["Overbought conditions — RSI suggests potential reversal.",
            "Oversold conditions — RSI suggests potential bounce.",
            "Bullish momentum — RSI indicates upward pressure.",
            "Bearish momentum — RSI indicates downward pressure."],
    "macd": ["Bullish MACD signal — momentum turning positive.",
             "Bearish MACD signal — momentum turning negative."],
    "band": ["Near upper Bollinger Band — potential resistance level.",
             "Near lower Bollinger Band — potential support level."],
    "sortino": ["Excellent downside risk management — strong Sortino ratio.",
                "Good downside risk management — decent Sortino ratio."],
}

CALM = dict(volatility=0.02, sharpe=0.2, total_return=0.0, max_drawdown=-0.05, win_rate=0.5, rsi=40.0,
            macd=(0.0, 0.0, 0.0), band=0.5, sortino=0.2)


@pytest.fixture
def stock(monkeypatch):
    """interpret_stock over stubbed figures; the band position is the last
    price of a table whose bands are 0 and 1."""
    def run(**figures):
        f = {**CALM, **figures}
        line, signal, hist = f["macd"]
        stub(monkeypatch,
             volatility=lambda df: series() if f["volatility"] is None else series(f["volatility"]),
             cumulative_returns=lambda df: series(0.5, f["total_return"]),
             sharpe_ratio=lambda df, rate: f["sharpe"],
             sortino_ratio=lambda df, rate: f["sortino"],
             max_drawdown=lambda df: f["max_drawdown"],
             win_rate=lambda df: f["win_rate"],
             annualized_return=lambda df: 0.01,
             annualized_volatility=lambda df: 0.02,
             rsi=lambda df: series(f["rsi"]),
             macd=lambda df: (series(line), series(signal), series(hist)),
             bollinger_bands=lambda df: (series(0.5), series(1.0), series(0.0)))
        return I.interpret_stock(close([1, 1, 1, 1, f["band"]]), "SYM")
    return run


@pytest.mark.parametrize("figure, value, text", [
    ("volatility", 0.03, "Moderate volatility — balanced price movement."),
    ("volatility", 0.0300001, "High volatility — price fluctuates significantly."),
    ("volatility", 0.015, "Moderate volatility — balanced price movement."),
    ("volatility", 0.0149999, "Low volatility — relatively stable price movement."),
    ("volatility", None, "Moderate volatility — balanced price movement."),  # no values: NaN
    ("sharpe", 0.0, "Weak Sharpe ratio — underperforming on risk-adjusted basis."),
    ("sharpe", -1e-9, "Negative Sharpe ratio — poor risk-adjusted returns."),
    ("sharpe", 0.5, "Weak Sharpe ratio — underperforming on risk-adjusted basis."),
    ("sharpe", 0.5000001, "Good Sharpe ratio — decent risk-adjusted performance."),
    ("sharpe", 1.0, "Good Sharpe ratio — decent risk-adjusted performance."),
    ("sharpe", 1.0000001, "Strong Sharpe ratio — outperforming on risk-adjusted basis."),
    ("sharpe", NAN, "Weak Sharpe ratio — underperforming on risk-adjusted basis."),
    ("total_return", 0.2, "Moderate uptrend — positive performance observed."),
    ("total_return", 0.2000001, "Strong uptrend — over 20% cumulative gain during period."),
    ("total_return", 0.1, "Sideways movement — minimal price change."),
    ("total_return", 0.1000001, "Moderate uptrend — positive performance observed."),
    ("total_return", -0.05, "Sideways movement — minimal price change."),
    ("total_return", -0.0500001, "Mild downtrend — slight negative performance."),
    ("total_return", -0.1, "Mild downtrend — slight negative performance."),
    ("total_return", -0.1000001, "Significant downtrend — substantial losses during period."),
    ("max_drawdown", -0.1, "Low drawdown risk — relatively stable performance."),
    ("max_drawdown", -0.1000001, "Moderate drawdown risk — notable peak-to-trough losses."),
    ("max_drawdown", -0.2, "Moderate drawdown risk — notable peak-to-trough losses."),
    ("max_drawdown", -0.2000001, "High drawdown risk — significant peak-to-trough losses."),
    ("win_rate", 0.6, "Balanced win rate — mixed daily performance."),
    ("win_rate", 0.6000001, "High win rate — majority of trading days are positive."),
    ("win_rate", 0.4, "Balanced win rate — mixed daily performance."),
    ("win_rate", 0.3999999, "Low win rate — majority of trading days are negative."),
    ("rsi", 70.0, "Bullish momentum — RSI indicates upward pressure."),
    ("rsi", 70.0000001, "Overbought conditions — RSI suggests potential reversal."),
    ("rsi", 50.0, "Bearish momentum — RSI indicates downward pressure."),
    ("rsi", 50.0000001, "Bullish momentum — RSI indicates upward pressure."),
    ("rsi", 30.0, "Bearish momentum — RSI indicates downward pressure."),
    ("rsi", 29.9999999, "Oversold conditions — RSI suggests potential bounce."),
    ("rsi", NAN, "Bearish momentum — RSI indicates downward pressure."),
    ("macd", (0.2, 0.1, 0.1), "Bullish MACD signal — momentum turning positive."),
    ("macd", (0.2, 0.1, 0.0), None),
    ("macd", (0.1, 0.1, 5.0), None),
    ("macd", (0.1, 0.2, -0.1), "Bearish MACD signal — momentum turning negative."),
    ("macd", (0.1, 0.2, 0.0), None),
    ("band", 0.8, None),
    ("band", 0.8000001, "Near upper Bollinger Band — potential resistance level."),
    ("band", 1.0, "Near upper Bollinger Band — potential resistance level."),
    ("band", 0.2, None),
    ("band", 0.1999999, "Near lower Bollinger Band — potential support level."),
    ("band", NAN, None),
    ("sortino", 1.0, "Good downside risk management — decent Sortino ratio."),
    ("sortino", 1.0000001, "Excellent downside risk management — strong Sortino ratio."),
    ("sortino", 0.5, None),
    ("sortino", 0.5000001, "Good downside risk management — decent Sortino ratio."),
    ("sortino", NAN, None),
])
def test_stock_rule_thresholds(stock, figure, value, text):
    result = stock(**{figure: value})
    found = [t for t in result["insights"] if t in GROUPS[figure]]
    assert found == ([text] if text else [])
    # groups 1 to 6 always speak, in order
    for group, finding in zip(["volatility", "sharpe", "total_return", "max_drawdown", "win_rate", "rsi"],
                              result["insights"]):
        assert finding in GROUPS[group]


def test_stock_figures_are_kept_as_computed(stock):
    result = stock(volatility=0.0123456, sharpe=NAN, band=0.75, macd=(0.3, 0.1, 0.2))
    assert list(result) == ["symbol", "volatility", "total_return", "annualized_return", "annualized_volatility",
                            "sharpe_ratio", "sortino_ratio", "max_drawdown", "win_rate", "rsi", "macd",
                            "macd_signal", "bollinger_position", "insights"]
    assert result["volatility"] == 0.0123456 and math.isnan(result["sharpe_ratio"])
    assert (result["total_return"], result["rsi"], result["bollinger_position"]) == (0.0, 40.0, 0.75)
    assert (result["macd"], result["macd_signal"]) == (0.3, 0.1)


@pytest.mark.parametrize("broken, replacement, rsi, macd, band", [
    ("rsi", raising, 50.0, 0.2, 0.9),
    ("rsi", lambda df: series(), 50.0, 0.2, 0.9),
    ("macd", raising, 40.0, 0.0, 0.9),
    ("macd", lambda df: (series(1.0), series(0.5)), 40.0, 0.0, 0.9),
    ("bollinger_bands", raising, 40.0, 0.2, 0.5),
    ("bollinger_bands", lambda df: (series(), series(), series()), 40.0, 0.2, 0.5),
    ("_get_price_column", raising, 40.0, 0.2, 0.5),
])
def test_indicator_steps_fall_back_on_their_own(stock, monkeypatch, broken, replacement, rsi, macd, band):
    stock(macd=(0.2, 0.1, 0.1), band=0.9)
    monkeypatch.setattr(I, broken, replacement)
    result = I.interpret_stock(close([1, 1, 1, 1, 0.9]), "SYM")
    assert "error" not in result
    assert (result["rsi"], result["macd"], result["bollinger_position"]) == (rsi, macd, band)
    if macd == 0.0:
        assert result["macd_signal"] == 0.0
        assert not [t for t in result["insights"] if t in GROUPS["macd"]]


def test_failing_figure_gives_the_failure_form(stock, monkeypatch):
    stock()
    stub(monkeypatch, win_rate=raising)
    assert I.interpret_stock(close([1, 2, 3, 4, 5]), "SYM") == {
        "symbol": "SYM", "error": "boom",
        "insights": ["Error in analysis - insufficient data or calculation error"]}


def failing_with_odd_text(*args):
    raise RuntimeError("no figure for 'x\ud800'")


@pytest.mark.parametrize("function, broken", [
    ("interpret_stock", "win_rate"),
    ("generate_trading_signals", "rsi"),
    ("detect_patterns", "rsi"),
])
def test_error_texts_strict_utf8_cannot_hold_are_kept(monkeypatch, function, broken):
    stub(monkeypatch, **{broken: failing_with_odd_text})
    result = getattr(I, function)(close([1.0, 2.0, 3.0, 4.0, 5.0, 6.0]), "OG\ud800")
    assert (result["symbol"], result["error"]) == ("OG\ud800", "no figure for 'x\ud800'")


def test_volatility_warm_up_reads_as_calm():
    # 25 wild rows: the 30-return window never fills
    wild = close([100.0, 150.0, 80.0, 160.0, 70.0] * 5)
    result = I.interpret_stock(wild)
    assert result["volatility"] == 0.0
    assert result["insights"][0] == "Low volatility — relatively stable price movement."
    # 60 rows: the warm-up counts as 0 in the mean, not left out of it
    df = ref.price_table(60, seed=4, gaps=0.0)
    vol = stats.volatility(df)
    assert vol.isna().sum() == 29
    assert I.interpret_stock(df)["volatility"] == pytest.approx(vol.fillna(0).mean(), rel=1e-12)


# ---------------------------------------------------------------------------
# Trading signals


@pytest.fixture
def votes(monkeypatch):
    """generate_trading_signals over stubbed indicators; each letter of a
    code casts the vote of RSI, MACD, the 20-day average and the bands in
    turn: B bullish, S bearish, - none."""
    def run(code="----", **exact):
        rsi = {"B": 20.0, "S": 80.0, "-": 50.0}[code[0]]
        macd = {"B": (1.0, 0.0, 1.0), "S": (0.0, 1.0, -1.0), "-": (0.0, 0.0, 0.0)}[code[1]]
        average = {"B": 5.0, "S": 20.0, "-": NAN}[code[2]]
        lower, upper = {"B": (11.0, 30.0), "S": (0.0, 9.0), "-": (0.0, 30.0)}[code[3]]
        f = {**dict(rsi=rsi, macd=macd, average=average, lower=lower, upper=upper, price=10.0), **exact}
        stub(monkeypatch,
             rsi=lambda df: series(f["rsi"]),
             macd=lambda df: tuple(series(v) for v in f["macd"]),
             moving_average=lambda df, window: series(f["average"]),
             bollinger_bands=lambda df: (series(0.0), series(f["upper"]), series(f["lower"])))
        return I.generate_trading_signals(close([1.0] * 4 + [f["price"]]), "SYM")
    return run


@pytest.mark.parametrize("exact, messages", [
    ({"rsi": 30.0}, []),
    ({"rsi": 29.9999}, ["RSI Oversold — BUY signal"]),
    ({"rsi": 70.0}, []),
    ({"rsi": 70.0001}, ["RSI Overbought — SELL signal"]),
    ({"rsi": NAN}, []),
    ({"macd": (0.5, 0.4, 0.1)}, ["MACD Bullish — BUY signal"]),
    ({"macd": (0.5, 0.4, 0.0)}, []),
    ({"macd": (0.4, 0.4, 1.0)}, []),
    ({"macd": (0.4, 0.5, -0.1)}, ["MACD Bearish — SELL signal"]),
    ({"average": 9.9999}, ["Price above 20-day MA — BUY signal"]),
    ({"average": 10.0}, ["Price below 20-day MA — SELL signal"]),
    ({"average": 10.0001}, ["Price below 20-day MA — SELL signal"]),
    # a missing average or price is no reason to sell
    ({"average": NAN}, []),
    ({"average": 5.0, "price": NAN}, []),
    ({"lower": 10.0}, []),
    ({"lower": 10.0001}, ["Price below Lower BB — BUY signal"]),
    ({"upper": 10.0}, []),
    ({"upper": 9.9999}, ["Price above Upper BB — SELL signal"]),
    ({"rsi": 10.0, "macd": (0.0, 1.0, -1.0), "average": 1.0, "upper": 9.0},
     ["RSI Oversold — BUY signal", "MACD Bearish — SELL signal", "Price above 20-day MA — BUY signal",
      "Price above Upper BB — SELL signal"]),
])
def test_vote_thresholds(votes, exact, messages):
    assert votes(**exact)["signals"] == messages


@pytest.mark.parametrize("code, signal, confidence", [
    ("----", "HOLD", 0.0),
    ("B---", "BUY", 1.0),
    ("BBBB", "BUY", 1.0),
    ("--S-", "SELL", 1.0),
    ("SSSS", "SELL", 1.0),
    ("BBS-", "BUY", 2 / 3),
    ("BBSB", "BUY", 0.75),
    ("SB-S", "SELL", 2 / 3),
    ("SBSS", "SELL", 0.75),
    ("-BS-", "HOLD", 0.25),
    ("BBSS", "HOLD", 0.5),
])
def test_decision_and_confidence(votes, code, signal, confidence):
    result = votes(code)
    assert list(result) == ["symbol", "primary_signal", "confidence", "bullish_signals", "bearish_signals", "signals"]
    assert (result["primary_signal"], result["confidence"]) == (signal, confidence)
    assert type(result["confidence"]) is float
    assert (result["bullish_signals"], result["bearish_signals"]) == (code.count("B"), code.count("S"))


@pytest.mark.parametrize("prices, signal, messages", [
    # too short for RSI, the average and the bands: only MACD can vote
    ([10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0, 18.0, 19.0], "BUY", ["MACD Bullish — BUY signal"]),
    ([19.0, 18.0, 17.0, 16.0, 15.0, 14.0, 13.0, 12.0, 11.0, 10.0], "SELL", ["MACD Bearish — SELL signal"]),
    ([10.0] * 10, "HOLD", []),
    # a missing last price keeps the average and the bands from voting
    ([10.0] * 10 + [11.0] * 14 + [NAN], "SELL", ["MACD Bearish — SELL signal"]),
])
def test_short_tables_withhold_votes(prices, signal, messages):
    result = I.generate_trading_signals(close(prices))
    assert (result["primary_signal"], result["signals"]) == (signal, messages)
    assert result["confidence"] == (0.0 if signal == "HOLD" else 1.0)
    assert type(result["confidence"]) is float


# ---------------------------------------------------------------------------
# Patterns

FLAT = 60  # rows of the stubbed tables


@pytest.fixture
def patterns(monkeypatch):
    """detect_patterns over stubbed indicators and a table of FLAT rows whose
    last price and volumes are given."""
    def run(price=100.0, volume=None, rows=FLAT, **exact):
        f = {**dict(ma20=(1.0, 1.0), ma50=(1.0, 1.0), bands=(100.0, 120.0, 80.0), rsi=50.0,
                    macd=((1.0, 1.0), (1.0, 1.0)), returns=(0.01, -0.01, 0.01, -0.01, 0.01)), **exact}
        stub(monkeypatch,
             moving_average=lambda df, w: series(*f["ma20" if w == 20 else "ma50"]),
             bollinger_bands=lambda df: tuple(series(v) for v in f["bands"]),
             rsi=lambda df: series(f["rsi"]),
             macd=lambda df: (series(*f["macd"][0]), series(*f["macd"][1]), series(0.0, 0.0)),
             returns=lambda df: series(*f["returns"]))
        columns = {"Volume": [100.0] * rows} if volume is None else volume(rows)
        return I.detect_patterns(close([100.0] * (rows - 1) + [price], **columns), "SYM")
    return run


def window(last, odd, rows):
    """Volumes whose last 20 average 100: the last value, one odd value, 18 hundreds."""
    return {"Volume": [100.0] * (rows - 20) + [odd] + [100.0] * 18 + [last]}


@pytest.mark.parametrize("setup, found", [
    ({}, ["No significant patterns detected in current data"]),
    # moving-average crossover, from 50 rows on
    ({"ma20": (1.0, 2.0)}, ["Golden Cross — 20-day MA crossed above 50-day MA (bullish signal)"]),
    ({"ma20": (0.5, 2.0)}, ["Golden Cross — 20-day MA crossed above 50-day MA (bullish signal)"]),
    ({"ma20": (1.5, 2.0)}, []),
    ({"ma20": (1.0, 0.5)}, ["Death Cross — 20-day MA crossed below 50-day MA (bearish signal)"]),
    ({"ma20": (1.0, 2.0), "rows": 49}, []),
    ({"ma20": (1.0, NAN)}, []),
    # bands: a squeeze hides a close outside them
    ({"bands": (100.0, 104.0, 95.0), "price": 110.0}, ["Bollinger Squeeze — low volatility, potential breakout ahead"]),
    ({"bands": (100.0, 105.0, 95.0), "price": 110.0}, ["Above Upper Bollinger Band — potential overbought condition"]),
    ({"price": 120.0}, []),
    ({"price": 79.0}, ["Below Lower Bollinger Band — potential oversold condition"]),
    ({"price": 80.0}, []),
    ({"bands": (0.0, 120.0, 80.0), "price": 121.0}, ["Above Upper Bollinger Band — potential overbought condition"]),
    # RSI chain
    ({"rsi": 85.0}, ["Extreme Overbought — RSI above 80, strong reversal risk"]),
    ({"rsi": 80.0}, ["Overbought Territory — RSI above 70, caution advised"]),
    ({"rsi": 70.0}, []),
    ({"rsi": 20.0}, ["Oversold Territory — RSI below 30, potential buying opportunity"]),
    ({"rsi": 19.99}, ["Extreme Oversold — RSI below 20, strong bounce potential"]),
    ({"rsi": 30.0}, []),
    # MACD crossover
    ({"macd": ((1.0, 2.0), (1.0, 1.5))}, ["MACD Bullish Crossover — momentum turning positive"]),
    ({"macd": ((2.0, 1.0), (1.0, 1.5))}, ["MACD Bearish Crossover — momentum turning negative"]),
    ({"macd": ((2.0, 2.0), (1.0, 1.5))}, []),
    # volume against the mean of the last 20 rows (100 here)
    ({"volume": lambda n: window(151.0, 49.0, n)}, ["High Volume — unusual trading activity detected"]),
    ({"volume": lambda n: window(150.0, 50.0, n)}, []),
    ({"volume": lambda n: window(49.0, 151.0, n)}, ["Low Volume — reduced trading interest"]),
    ({"volume": lambda n: window(50.0, 150.0, n)}, []),
    ({"volume": lambda n: {"Volume": [0.0] * n}}, []),
    ({"volume": lambda n: {"Volume": [100.0] * (n - 1) + [NAN]}}, []),
    ({"volume": lambda n: {"Volume": [1.0] * (n - 1) + [1e6]}, "rows": 19}, []),
    ({"volume": lambda n: {**window(151.0, 49.0, n), "VOLUME": [100.0] * n}}, []),
    ({"volume": lambda n: {**window(100.0, 100.0, n), "VOLUME": window(151.0, 49.0, n)["Volume"]}},
     ["High Volume — unusual trading activity detected"]),
    ({"volume": lambda n: {}}, []),
    # streaks over the last five returns
    ({"returns": (-0.5, 0.01, 0.02, 0.01, 0.03, 0.01)}, ["5-Day Winning Streak — consecutive positive days"]),
    ({"returns": (-0.01, -0.02, -0.01, -0.03, -0.01)}, ["5-Day Losing Streak — consecutive negative days"]),
    ({"returns": (0.01, 0.02, 0.0, 0.03, 0.01)}, []),
    ({"returns": (0.01, 0.02, 0.01, 0.03)}, []),
])
def test_pattern_rules(patterns, setup, found):
    result = patterns(**setup)
    assert result["patterns"] == (found or ["No significant patterns detected in current data"])
    assert result["analysis_period"] == f"Last {min(setup.get('rows', FLAT), 20)} days"


def test_patterns_report_in_group_order(patterns):
    result = patterns(ma20=(1.0, 2.0), price=79.0, rsi=85.0, macd=((1.0, 2.0), (1.0, 1.5)),
                      volume=lambda n: window(151.0, 49.0, n), returns=(0.1,) * 5)
    assert [p.split(" — ")[0] for p in result["patterns"]] == [
        "Golden Cross", "Below Lower Bollinger Band", "Extreme Overbought", "MACD Bullish Crossover",
        "High Volume", "5-Day Winning Streak"]


@pytest.mark.parametrize("rows, period", [(5, "Last 5 days"), (19, "Last 19 days"), (25, "Last 20 days")])
def test_analysis_period(rows, period):
    assert I.detect_patterns(close([float(i) for i in range(1, rows + 1)]))["analysis_period"] == period


# ---------------------------------------------------------------------------
# Portfolio


@pytest.fixture
def holdings(monkeypatch):
    """Tables with stubbed volatility and Sharpe ratio, and pair correlations
    keyed by the two tables' positions."""
    def run(sharpe, vols=None, corr=None, rate=0.08, names=None):
        tables = [close([1.0, 2.0, 3.0, 4.0, 5.0 + i]) for i in range(len(sharpe))]
        pos = {id(t): i for i, t in enumerate(tables)}
        vols = vols or [0.02] * len(sharpe)
        stub(monkeypatch,
             volatility=lambda df: series() if vols[pos[id(df)]] is None else series(vols[pos[id(df)]]),
             sharpe_ratio=lambda df, r: sharpe[pos[id(df)]],
             correlation=lambda a, b: (corr or {}).get((pos[id(a)], pos[id(b)]), NAN))
        names = names or [f"S{i}" for i in range(len(tables))]
        return I.interpret_portfolio(dict(zip(names, tables)), rate)
    return run


@pytest.mark.parametrize("corr, avg, text", [
    ({(0, 1): -0.9, (0, 2): -0.8}, 0.85, "Concentrated portfolio — high correlation between holdings."),
    ({(0, 1): 0.3}, 0.3, "Moderately diversified portfolio — balanced correlation structure."),
    ({(0, 1): 0.2999999}, 0.2999999, "Well-diversified portfolio — low correlation between holdings."),
    ({(0, 1): 0.7, (1, 2): -0.7}, 0.7, "Moderately diversified portfolio — balanced correlation structure."),
    ({(0, 1): 0.7000001}, 0.7000001, "Concentrated portfolio — high correlation between holdings."),
    ({}, 0.0, "Well-diversified portfolio — low correlation between holdings."),
])
def test_portfolio_correlation(holdings, corr, avg, text):
    result = holdings([0.2, 0.2, 0.2], corr=corr)
    assert result["portfolio_metrics"]["avg_correlation"] == pytest.approx(avg, rel=1e-12)
    assert result["portfolio_insights"][0] == text


@pytest.mark.parametrize("sharpe, best, worst, texts", [
    ([1.5], "S0", "S0", ["Best performer: S0 with strong risk-adjusted returns."]),
    ([1.0, 0.5], "S0", "S1", ["Best performer: S0 with positive risk-adjusted returns."]),
    ([0.0, -0.5], "S0", "S1", ["Underperformer: S1 showing negative risk-adjusted returns."]),
    ([-0.2], "S0", "S0", ["Underperformer: S0 showing negative risk-adjusted returns."]),
    ([0.5, 0.5, 0.0, 0.0], "S0", "S2", ["Best performer: S0 with positive risk-adjusted returns."]),
    ([NAN, 2.0, -1.0, NAN], "S1", "S2", ["Best performer: S1 with strong risk-adjusted returns.",
                                         "Underperformer: S2 showing negative risk-adjusted returns."]),
    ([NAN, NAN], None, None, []),
])
def test_portfolio_best_and_worst(holdings, sharpe, best, worst, texts):
    result = holdings(sharpe)
    found = [t for t in result["portfolio_insights"] if t.startswith(("Best", "Under"))]
    assert found == texts
    metrics = result["portfolio_metrics"]
    assert (metrics["best_performer"], metrics["worst_performer"]) == (best, worst)


def test_portfolio_names_symbols_strict_utf8_cannot_hold(holdings):
    result = holdings([1.5, -0.5], names=["OG\ud800", "X\udcff"])
    assert result["portfolio_insights"][1:3] == ["Best performer: OG\ud800 with strong risk-adjusted returns.",
                                                 "Underperformer: X\udcff showing negative risk-adjusted returns."]


@pytest.mark.parametrize("vols, avg, text", [
    ([0.03, 0.03], 0.03, None),
    ([0.03, 0.0300002], 0.0300001, "High portfolio volatility — consider risk management strategies."),
    ([0.015, 0.015], 0.015, None),
    ([0.015, 0.0149998], 0.0149999, "Low portfolio volatility — conservative risk profile."),
    ([0.02, None], NAN, None),
])
def test_portfolio_volatility(holdings, vols, avg, text):
    result = holdings([0.2, 0.2], vols=vols)
    metrics = result["portfolio_metrics"]
    assert list(result) == ["individual_insights", "portfolio_insights", "portfolio_metrics"]
    assert list(metrics) == ["avg_correlation", "avg_volatility", "best_performer", "worst_performer"]
    if math.isnan(avg):
        assert math.isnan(metrics["avg_volatility"])
    else:
        assert metrics["avg_volatility"] == pytest.approx(avg, rel=1e-12)
    assert [t for t in result["portfolio_insights"] if "portfolio volatility" in t] == ([text] if text else [])


def test_portfolio_error_forms_and_holdings():
    assert I.interpret_portfolio({}) == {"error": "No portfolio data provided"}
    result = I.interpret_portfolio({"A": None, "B": close([])})
    assert result == {
        "individual_insights": {
            "A": {"symbol": "A", "error": "No data available", "insights": ["Insufficient data for analysis"]},
            "B": {"symbol": "B", "error": "No data available", "insights": ["Insufficient data for analysis"]}},
        "portfolio_insights": ["No valid data for portfolio analysis"],
        "error": "Insufficient data for portfolio analysis"}
    # a short holding takes part in the portfolio figures, its own entry is the short form
    result = I.interpret_portfolio({"A": close([1.0, 2.0, 3.0]), "B": None})
    assert result["individual_insights"]["A"]["error"] == "Insufficient data points"
    assert result["portfolio_metrics"]["avg_volatility"] == 0.0
    # a holding without a price column ends the call
    with pytest.raises(ValueError, match="No close price column found"):
        I.interpret_portfolio({"A": close([1.0] * 6), "B": NO_PRICE})
    # a key the stock interpretation refuses ends it too
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        I.interpret_portfolio({1: close([1.0] * 6)})


# ---------------------------------------------------------------------------
# Market sentiment

ONE = close([1.0, 2.0])


@pytest.fixture
def market(monkeypatch):
    def run(signals):
        reports = {f"S{i:02d}": s for i, s in enumerate(signals)}
        stub(monkeypatch, generate_trading_signals=lambda df, symbol: {
            "symbol": symbol, "primary_signal": reports[symbol], "confidence": 0.5})
        return I.market_sentiment_analysis({s: ONE for s in reports})
    return run


@pytest.mark.parametrize("signals, overall, strength", [
    (["BUY"], "BULLISH", "Strong"),
    (["BUY"] * 3 + ["SELL"] * 2, "BULLISH", "Moderate"),
    (["BUY"] * 4 + ["SELL"] * 2, "BULLISH", "Strong"),
    (["BUY", "SELL"], "BULLISH", "Moderate"),
    # more sellers than buyers is not a bullish market
    (["BUY"] * 9 + ["SELL"] * 11, "BEARISH", "Moderate"),
    (["BUY", "SELL", "SELL"], "BEARISH", "Strong"),
    (["SELL"] * 3 + ["HOLD"] * 2, "BEARISH", "Moderate"),
    (["BUY", "BUY", "SELL", "SELL", "HOLD"], "NEUTRAL", "Mixed"),
    (["BUY", "HOLD", "HOLD"], "NEUTRAL", "Mixed"),
    (["HOLD", "hold", None], "NEUTRAL", "Mixed"),
])
def test_market_mood(market, signals, overall, strength):
    result = market(signals)
    n = len(signals)
    buys, sells = signals.count("BUY"), signals.count("SELL")
    assert result == {
        "overall_sentiment": overall, "sentiment_strength": strength, "bullish_stocks": buys,
        "bearish_stocks": sells, "neutral_stocks": n - buys - sells, "bullish_ratio": buys / n,
        "bearish_ratio": sells / n,
        "individual_sentiments": {f"S{i:02d}": {"signal": s, "confidence": 0.5} for i, s in enumerate(signals)},
        "analysis_summary": f"{overall} market sentiment with {strength.lower()} conviction"}


def test_market_skips_and_error_forms(monkeypatch):
    assert I.market_sentiment_analysis({}) == {"error": "No market data provided"}
    assert I.market_sentiment_analysis({"A": None, "B": close([])}) == {"error": "No valid data for sentiment analysis"}
    assert I.market_sentiment_analysis({7: ONE}) == {"error": "No valid data for sentiment analysis"}
    rising = close([float(i) for i in range(1, 31)])
    result = I.market_sentiment_analysis({"A": None, 7: rising, "SHORT": ONE, "UP": rising})
    # the short table counts as neutral with its error form's integer confidence
    assert result["individual_sentiments"] == {"SHORT": {"signal": "HOLD", "confidence": 0},
                                               "UP": {"signal": "BUY", "confidence": 2 / 3}}
    assert type(result["individual_sentiments"]["SHORT"]["confidence"]) is int
    assert (result["bullish_stocks"], result["bearish_stocks"], result["neutral_stocks"]) == (1, 0, 1)
    # a report the engine cannot read skips that stock only
    stub(monkeypatch, generate_trading_signals=lambda df, symbol: {} if symbol == "UP" else {
        "primary_signal": "SELL", "confidence": 1.0})
    result = I.market_sentiment_analysis({"UP": rising, "DOWN": rising})
    assert list(result["individual_sentiments"]) == ["DOWN"] and result["bearish_ratio"] == 1.0
