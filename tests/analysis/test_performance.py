import math

import numpy as np
import pandas as pd
import pytest

from tarnwick.analysis import performance as perf
from tarnwick.analysis import stats
from tests.analysis import reference as ref

NAN = float("nan")
RF_DAY = 0.08 / 252
KEYS = [
    "total_return",
    "annualized_return",
    "annualized_volatility",
    "sharpe_ratio",
    "sortino_ratio",
    "calmar_ratio",
    "max_drawdown",
    "win_rate",
    "profit_loss_ratio",
    "recovery_factor",
]


def prices(values, label="Close", index=None):
    return pd.DataFrame({label: values}, index=index, dtype=float)


def same(got, expected, rel=1e-9):
    if isinstance(expected, list):
        assert isinstance(got, pd.Series)
        assert len(got) == len(expected)
        for g, e in zip(got.tolist(), expected):
            same(g, e, rel)
        return
    assert isinstance(got, float)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=rel, abs=1e-12)


class Exploding:
    def __getattr__(self, name):
        raise AssertionError("the table was read")


SWING = prices([100, 120, 110, 100, 90, 130, 120])
FALL = prices([100, 90, 95])
ONE = prices([100])
EMPTY = prices([])
BLANK = prices([NAN, NAN, NAN])

WORKED = [
    # the swing of the worked example
    ("drawdown", SWING, (), [0, -1 / 12, -1 / 6, -0.25, 0, -1 / 13]),
    ("max_drawdown", SWING, (), -0.25),
    ("drawdown_duration", SWING, (), [0, 1, 2, 3, 0, 1]),
    ("recovery_factor", SWING, (), 0.8),
    ("annualized_return", SWING, (), 1.2**42 - 1),
    ("calmar_ratio", SWING, (), (1.2**42 - 1) / 0.25),
    ("win_rate", SWING, (), 2 / 6),
    ("cumulative_returns", SWING, (), [0.2, 0.1, 0.0, -0.1, 0.3, 0.2]),
    # the peak starts at the initial wealth: a fall on the first return is a drawdown
    ("drawdown", FALL, (), [-0.1, -0.05]),
    ("max_drawdown", FALL, (), -0.1),
    ("drawdown_duration", FALL, (), [1, 2]),
    ("recovery_factor", FALL, (), -0.5),
    ("calmar_ratio", FALL, (), (0.95**126 - 1) / 0.1),
    ("max_drawdown", prices([100, 110]), (), 0.0),
    ("recovery_factor", prices([100, 110]), (), NAN),
    ("calmar_ratio", prices([100, 90]), (), NAN),
    ("recovery_factor", prices([100, 90]), (), -1.0),
    # one price row: one missing return, no usable one
    ("cumulative_returns", ONE, (), [NAN]),
    ("annualized_return", ONE, (), NAN),
    ("annualized_volatility", ONE, (), NAN),
    ("sharpe_ratio", ONE, (), NAN),
    ("sortino_ratio", ONE, (), NAN),
    ("win_rate", ONE, (), NAN),
    ("profit_loss_ratio", ONE, (), NAN),
    ("drawdown", ONE, (), [NAN]),
    ("max_drawdown", ONE, (), NAN),
    ("drawdown_duration", ONE, (), [0]),
    ("calmar_ratio", ONE, (), NAN),
    ("recovery_factor", ONE, (), NAN),
    # no rows at all
    ("cumulative_returns", EMPTY, (), []),
    ("annualized_return", EMPTY, (), NAN),
    ("win_rate", EMPTY, (), NAN),
    ("profit_loss_ratio", EMPTY, (), NAN),
    ("drawdown", EMPTY, (), []),
    ("drawdown_duration", EMPTY, (), []),
    ("max_drawdown", EMPTY, (), NAN),
    ("calmar_ratio", EMPTY, (), NAN),
    ("recovery_factor", EMPTY, (), NAN),
    # a price column without any value
    ("annualized_return", BLANK, (), NAN),
    ("annualized_volatility", BLANK, (), NAN),
    ("sharpe_ratio", BLANK, (), NAN),
    ("sortino_ratio", BLANK, (), NAN),
    ("win_rate", BLANK, (), NAN),
    ("profit_loss_ratio", BLANK, (), NAN),
    # short data and zero denominators
    ("win_rate", prices([100, 100, 101]), (), 0.5),
    ("profit_loss_ratio", prices([100, 100, 101]), (), NAN),
    ("annualized_return", prices([100, 110, 121]), (None, 2), 0.21),
    ("annualized_volatility", prices([100, 110]), (), NAN),
    ("sharpe_ratio", prices([100] * 5), (0.0,), NAN),
    ("sortino_ratio", prices([100] * 5), (0.0,), NAN),
    ("sortino_ratio", prices([100, 101, 102, 101]), (0.0,), NAN),  # one downside return
    ("sharpe_ratio", prices([100, 101, 99, 102]), (0.0,), np.mean([0.01, -2 / 101, 3 / 99]) / np.std([0.01, -2 / 101, 3 / 99], ddof=1) * 252**0.5),
    ("annualized_return", prices([100, 110, 121]), (None, 0), 0.0),
]


@pytest.mark.parametrize("name, df, args, expected", WORKED)
def test_worked_numbers(name, df, args, expected):
    same(getattr(perf, name)(df, *args), expected)


def test_summary_of_the_worked_example():
    got = perf.performance_summary(SWING)
    assert list(got) == KEYS
    assert got["total_return"] == pytest.approx(0.2)
    assert got["max_drawdown"] == pytest.approx(-0.25)
    assert got["recovery_factor"] == pytest.approx(0.8)
    assert got["win_rate"] == pytest.approx(1 / 3)
    assert got["profit_loss_ratio"] == pytest.approx(0.32222 / 0.08779, rel=1e-3)
    other = perf.performance_summary(SWING, 0.0)
    assert [k for k in KEYS if not got[k] == other[k]] == ["sharpe_ratio", "sortino_ratio"]


@pytest.mark.parametrize("df", [ONE, EMPTY], ids=["one row", "no rows"])
def test_summary_of_too_little_data_is_all_nan(df):
    got = perf.performance_summary(df)
    assert list(got) == KEYS and all(math.isnan(v) for v in got.values())


def test_benchmark_relative_figures():
    stock = ref.price_table(250, seed=1, gaps=0)
    market = ref.price_table(250, seed=2, gaps=0)
    mean = stats.returns(stock).mean()
    # a stock against itself: beta 1, no alpha, no tracking error
    assert math.isnan(perf.information_ratio(stock, stock))
    assert perf.treynor_ratio(stock, stock) == pytest.approx(mean - RF_DAY, rel=1e-9)
    assert perf.jensen_alpha(stock, stock) == pytest.approx(0.0, abs=1e-15)
    flat = prices([50.0] * 250, index=stock.index)
    assert math.isnan(perf.treynor_ratio(stock, flat)) and math.isnan(perf.jensen_alpha(stock, flat))
    assert math.isnan(perf.treynor_ratio(flat, market))  # beta 0
    assert perf.jensen_alpha(flat, market) == pytest.approx(-RF_DAY, rel=1e-9)
    b = stats.beta(stock, market)
    m_mean = stats.returns(market).mean()
    assert perf.treynor_ratio(stock, market, 0) == pytest.approx(mean / b, rel=1e-9)
    assert perf.jensen_alpha(stock, market, 0) == pytest.approx(mean - b * m_mean, rel=1e-9)
    later = ref.price_table(20, seed=3, start="2040-01-01")
    for f in (perf.information_ratio, perf.treynor_ratio, perf.jensen_alpha):
        assert math.isnan(f(stock, later))


def test_zero_periods_per_year():
    df = ref.price_table(30, seed=4)
    for call in (
        lambda: perf.sharpe_ratio(df, 0.08, None, 0),
        lambda: perf.sortino_ratio(df, periods_per_year=0),
        lambda: perf.treynor_ratio(df, df, periods_per_year=0),
        lambda: perf.jensen_alpha(df, df, periods_per_year=0),
    ):
        with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
            call()
    assert math.isnan(perf.jensen_alpha(df.iloc[:2], df.iloc[:2], periods_per_year=0))  # too few rows first
    assert perf.annualized_volatility(df, None, 0) == 0.0


# ---------------------------------------------------------------- against pandas

SINGLE = [
    ("cumulative_returns", ()),
    ("annualized_return", ()),
    ("annualized_return", (None, 52)),
    ("annualized_volatility", ()),
    ("sharpe_ratio", ()),
    ("sharpe_ratio", (0.0, None, 12)),
    ("sortino_ratio", ()),
    ("sortino_ratio", (0.02,)),
    ("win_rate", ()),
    ("profit_loss_ratio", ()),
    ("drawdown", ()),
    ("max_drawdown", ()),
    ("drawdown_duration", ()),
    ("calmar_ratio", ()),
    ("recovery_factor", ()),
    ("performance_summary", ()),
    ("performance_summary", (0.03,)),
]


@pytest.mark.parametrize("rows", [0, 1, 2, 3, 40, 700])
@pytest.mark.parametrize("gaps", [0.0, 0.05])
@pytest.mark.parametrize("name, args", SINGLE)
def test_figures_match_pandas(name, args, rows, gaps):
    df = ref.price_table(rows, seed=rows + 7, gaps=gaps)
    ref.assert_same(getattr(perf, name)(df, *args), getattr(ref, name)(df, *args))


@pytest.mark.parametrize("name", ["information_ratio", "treynor_ratio", "jensen_alpha"])
@pytest.mark.parametrize("rows", [2, 3, 60, 700])
def test_benchmark_figures_match_pandas(name, rows):
    stock = ref.price_table(rows, seed=21)
    market = ref.price_table(rows, seed=22)
    for other in (market, market.iloc[rows // 3 :], market.iloc[::-1]):
        ref.assert_same(getattr(perf, name)(stock, other), getattr(ref, name)(stock, other))


# ---------------------------------------------------------------- errors, fan-out, arguments

@pytest.mark.parametrize("name", ["cumulative_returns", "max_drawdown", "recovery_factor", "performance_summary"])
def test_missing_price_column(name):
    with pytest.raises(ValueError) as err:
        getattr(perf, name)(pd.DataFrame({"OPEN": [1.0]}), column="CLOSE")
    assert str(err.value) == "Column 'CLOSE' not found in DataFrame. Available columns: ['OPEN']"


def test_dict_fan_out():
    a, b = ref.price_table(80, seed=1), ref.price_table(80, seed=2)
    got = perf.performance_summary({"B": b, "N": {"A": a}}, 0.05)
    assert list(got) == ["B", "N"] and list(got["N"]) == ["A"]
    ref.assert_same(got["N"]["A"], perf.performance_summary(a, 0.05))
    assert perf.drawdown({}) == {}
    with pytest.raises(ValueError, match="No close price column found"):
        perf.calmar_ratio({"A": a, "B": prices([1.0, 2.0], "Price")})
    with pytest.raises(TypeError, match="cannot concatenate object of type"):
        perf.information_ratio({"A": a}, b)


def test_dict_fan_out_passes_converted_arguments(monkeypatch):
    original, seen = ref.record_calls(monkeypatch, perf, "sharpe_ratio")
    original({"A": ref.price_table(30)}, 1, None, 252.9)
    assert seen == [(1.0, None, 252)] and type(seen[0][0]) is float


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda df: perf.sharpe_ratio(df, "0.08"), "must be real number, not str"),
        (lambda df: perf.performance_summary(df, None), "must be real number, not NoneType"),
        (lambda df: perf.annualized_return(df, None, "252"), "Argument 'periods_per_year' has incorrect type (expected int, got str)"),
        (lambda df: perf.annualized_volatility(df, periods_per_year=None), "Argument 'periods_per_year' has incorrect type (expected int, got NoneType)"),
        (lambda df: perf.drawdown(df, 1), "Argument 'column' has incorrect type (expected str, got int)"),
        (lambda df: perf.jensen_alpha(df, df, 0.08, None, "x"), "Argument 'periods_per_year' has incorrect type (expected int, got str)"),
        (lambda df: perf.win_rate(df, None, None), "win_rate() takes at most 2 positional arguments (3 given)"),
    ],
)
@pytest.mark.parametrize("df", [Exploding(), {"A": Exploding()}], ids=["table", "dict"])
def test_arguments_are_checked_before_any_work(call, message, df):
    with pytest.raises(TypeError) as err:
        call(df)
    assert str(err.value) == message


def test_numbers_are_converted():
    df = ref.price_table(90, seed=9)
    assert perf.annualized_return(df, None, 252.9) == perf.annualized_return(df, None, 252)
    assert perf.sharpe_ratio(df, 0, None, np.int64(12)) == perf.sharpe_ratio(df, 0.0, None, 12)
    assert perf.annualized_volatility(df, None, True) == perf.annualized_volatility(df, None, 1)


def test_names_are_looked_up_when_called(monkeypatch):
    df = ref.price_table(60, seed=10, gaps=0)
    falls = pd.Series([-0.01] * 5, index=df.index[1:6])
    monkeypatch.setattr(perf, "returns", lambda df, column=None: falls)
    assert perf.win_rate(df) == 0.0
    assert perf.max_drawdown(df) == pytest.approx(0.99**5 - 1)
    assert perf.performance_summary(df)["total_return"] == pytest.approx(0.99**5 - 1)
    monkeypatch.undo()

    monkeypatch.setattr(perf, "drawdown", lambda df, column=None: pd.Series([0.0, -0.5, 0.0], index=[7, 8, 9]))
    assert perf.max_drawdown(df) == -0.5
    assert perf.drawdown_duration(df).tolist() == [0.0, 1.0, 0.0]
    assert perf.drawdown_duration(df).index.tolist() == [7, 8, 9]
    assert perf.calmar_ratio(df) == pytest.approx(perf.annualized_return(df) / 0.5)
    monkeypatch.setattr(perf, "max_drawdown", lambda df, column=None: -2.0)
    summary = perf.performance_summary(df)
    assert summary["max_drawdown"] == -2.0
    assert summary["recovery_factor"] == pytest.approx(summary["total_return"] / 2.0)
    monkeypatch.undo()

    # beta is read from the statistics module at every call
    monkeypatch.setattr(stats, "beta", lambda *args: 2.0)
    assert perf.treynor_ratio(df, df) == pytest.approx((stats.returns(df).mean() - RF_DAY) / 2.0)
