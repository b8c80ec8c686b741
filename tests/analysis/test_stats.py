import math
import warnings

import numpy as np
import pandas as pd
import pytest

from tarnwick.analysis import stats
from tests.analysis import reference as ref

NAN = float("nan")
TEN = [-0.05, -0.03, -0.02, -0.01, 0, 0.01, 0.02, 0.03, 0.04, 0.05]


def table(prices, label="Close", index=None):
    return pd.DataFrame({label: prices}, index=index, dtype=float)


def from_returns(rets, start=100.0):
    return table(np.cumprod([start] + [1 + r for r in rets]))


def same_number(got, expected):
    assert isinstance(got, float)
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-9, abs=1e-12)


class Exploding:
    """A table that must not be touched: every attribute read fails."""

    def __getattr__(self, name):
        raise AssertionError("the table was read")


# ---------------------------------------------------------------- worked numbers

WORKED = [
    ("skewness", from_returns([0.01, 0.02, 0.06]), (), 1.4578629673213),
    ("skewness", from_returns([0.01, 0.02]), (), NAN),
    ("skewness", table([5.0] * 4), (), 0.0),
    ("kurtosis", from_returns([0.01, 0.02, 0.03, 0.10]), (), 3.228),
    ("kurtosis", from_returns([0.01, 0.02, 0.03]), (), NAN),
    ("kurtosis", table([5.0] * 5), (), 0.0),
    ("var", from_returns(TEN), (0.05,), -0.041),
    ("cvar", from_returns(TEN), (0.05,), -0.05),
    ("var", from_returns(TEN), (0.5,), 0.005),
    ("cvar", from_returns(TEN), (0.5,), -0.022),
    ("var", from_returns(TEN[:9]), (), NAN),
    ("cvar", from_returns(TEN[:9]), (), NAN),
    ("var", from_returns(TEN[:9]), (1.5,), NAN),  # the range is only checked with enough data
    ("autocorrelation", from_returns([0.01, 0.02]), (1,), NAN),  # one pair
    ("autocorrelation", from_returns([0.01, 0.02, 0.03]), (1,), 1.0),
    ("autocorrelation", from_returns([0.01, 0.02, 0.03]), (5,), NAN),
    ("autocorrelation", from_returns([0.01, -0.03, 0.02, 0.05]), (0,), 1.0),
]


@pytest.mark.parametrize("name, df, args, expected", WORKED)
def test_worked_numbers(name, df, args, expected):
    same_number(getattr(stats, name)(df, *args), expected)


@pytest.mark.parametrize(
    "prices, values, rows",
    [
        ([10, NAN, 11], [0.0, 0.1], [1, 2]),  # a gap: zero return, then the whole move
        ([NAN, 10, 11], [0.0, 0.1], [1, 2]),
        ([0, 5, 5], [math.inf, 0.0], [1, 2]),
        ([0, 0, 5], [math.inf], [2]),  # 0 / 0 is dropped
        ([5], [NAN], [0]),
        ([NAN, NAN, NAN], [NAN, NAN, NAN], [0, 1, 2]),
        ([], [], []),
        ([12, 11, 10], [11 / 12 - 1, 10 / 11 - 1], [1, 2]),  # rows are taken as they come
    ],
)
def test_returns(prices, values, rows):
    got = stats.returns(table(prices, "CLOSE"))
    assert got.name == "CLOSE"
    assert got.index.tolist() == rows
    np.testing.assert_allclose(got.to_numpy(), values, rtol=1e-12)


def test_volatility_leaves_short_windows_missing():
    df = ref.price_table(31, seed=3, gaps=0)
    rets = stats.returns(df)
    vol = stats.volatility(df)
    assert vol.index.equals(rets.index)
    assert vol.iloc[:29].isna().all()
    assert vol.iloc[29] == pytest.approx(rets.std(), rel=1e-12)
    assert stats.volatility(table([5.0])).isna().tolist() == [True]
    assert stats.volatility(table([])).empty
    assert stats.volatility(df, 1).isna().all()  # one value has no sample deviation


# ---------------------------------------------------------------- two series

def test_two_series_statistics():
    df = ref.price_table(251, seed=4, gaps=0)
    other = ref.price_table(251, seed=5, gaps=0)
    assert stats.beta(df, df) == pytest.approx(1.0, abs=1e-12)  # same divisor on both sides
    assert stats.correlation(df, df) == pytest.approx(1.0, abs=1e-12)
    constant = table([7.0] * 251, index=df.index)
    assert math.isnan(stats.beta(df, constant))
    assert stats.beta(constant, df) == 0.0
    later = ref.price_table(30, seed=6, gaps=0, start="2030-01-01")
    assert math.isnan(stats.correlation(df, later)) and math.isnan(stats.beta(df, later))
    # two shared return dates: a correlation of two pairs
    assert abs(stats.correlation(df.iloc[:3], other.iloc[:3])) == pytest.approx(1.0)


def test_correlation_matrix_joins_on_the_union_of_dates():
    a = ref.price_table(300, seed=7)
    b = ref.price_table(300, seed=8).iloc[40:]
    c = ref.price_table(300, seed=9).iloc[::2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the join on uneven dates states its order
        m = stats.correlation_matrix({"A": a, "B": b, "C": c})
    assert m.index.tolist() == m.columns.tolist() == ["A", "B", "C"]
    assert m.loc["A", "B"] == pytest.approx(stats.correlation(a, b), rel=1e-9)
    assert m.loc["C", "A"] == pytest.approx(stats.correlation(c, a), rel=1e-9)
    assert np.diag(m.to_numpy()).tolist() == [1.0, 1.0, 1.0]
    one_row = stats.correlation_matrix({"A": a, "X": a.iloc[:1]})
    assert math.isnan(one_row.loc["X", "X"]) and math.isnan(one_row.loc["A", "X"])


# ---------------------------------------------------------------- against pandas

SINGLE = [
    ("returns", ()),
    ("volatility", ()),
    ("volatility", (5,)),
    ("skewness", ()),
    ("kurtosis", ()),
    ("var", ()),
    ("var", (0.37,)),
    ("cvar", ()),
    ("cvar", (0.2,)),
    ("autocorrelation", ()),
    ("autocorrelation", (3,)),
    ("autocorrelation", (-2,)),
]


@pytest.mark.parametrize("rows", [0, 1, 2, 12, 400])
@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("name, args", SINGLE)
def test_single_series_statistics_match_pandas(name, args, rows, seed):
    df = ref.price_table(rows, seed=seed, gaps=0.08 if seed else 0.0)
    ref.assert_same(getattr(stats, name)(df, *args), getattr(ref, name)(df, *args))


@pytest.mark.parametrize("name", ["correlation", "beta"])
@pytest.mark.parametrize("rows", [2, 3, 40, 400])
def test_two_series_statistics_match_pandas(name, rows):
    a = ref.price_table(rows, seed=11)
    b = ref.price_table(rows, seed=12)
    for other in (b, b.iloc[rows // 4 :], b.iloc[::-1]):
        ref.assert_same(getattr(stats, name)(a, other), getattr(ref, name)(a, other))
    tables = {"A": a, "B": b.iloc[rows // 3 :], "C": ref.price_table(rows, seed=13, gaps=0)}
    ref.assert_same(stats.correlation_matrix(tables), ref.correlation_matrix(tables))


# ---------------------------------------------------------------- price column and errors

@pytest.mark.parametrize(
    "columns, column, chosen",
    [
        (["CURRENT", "LDCP", "CLOSE"], None, "LDCP"),
        (["CURRENT", "LDCP"], "CURRENT", "CURRENT"),
        (["Close", "CLOSE"], None, "CLOSE"),
        (["open", "close"], None, "close"),
        (["PRICE", "VOLUME"], "PRICE", "PRICE"),
    ],
)
def test_price_column_choice(columns, column, chosen):
    df = pd.DataFrame({c: [1.0, 2.0] for c in columns})
    assert stats._get_price_column(df, column) == chosen
    assert stats.returns(df, column).name == chosen


class PriceTable(pd.DataFrame):
    """A DataFrame subclass: its columns are read through its own item lookup."""

    @property
    def _constructor(self):
        return PriceTable


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"Name": ["a", "b", "c"], "Close": [10.0, 20.0, 30.0]}),
        pd.DataFrame({"Close": [10, 20, 30]}),  # integers
        pd.DataFrame({"Close": np.array([10, 20, 30], dtype=np.float32)}),
        pd.DataFrame({"Close": pd.array([10, 20, 30], dtype="Float64")}),  # nullable
        pd.DataFrame({"Close": pd.Series([10, 20, 30], dtype=object)}),
        pd.DataFrame([[1.0, 10.0], [1.0, 20.0], [1.0, 30.0]], columns=[0, "Close"]),  # mixed header
        PriceTable({"Close": [10.0, 20.0, 30.0]}),
    ],
    ids=["float", "int", "float32", "nullable", "object", "mixed-header", "subclass"],
)
def test_every_kind_of_price_column_reads_alike(df):
    got = stats.returns(df)
    assert got.name == "Close" and got.index.tolist() == [1, 2]
    assert got.dtype == "float64" and got.tolist() == [1.0, 0.5]


def test_a_repeated_price_label_is_refused():
    df = pd.DataFrame([[10.0, 10.0], [20.0, 20.0]], columns=["Close", "Close"])
    with pytest.raises(ValueError, match="^Column 'Close' appears more than once in DataFrame$"):
        stats.returns(df)


@pytest.mark.parametrize(
    "df, column, message",
    [
        (
            pd.DataFrame({"CLOSE": [1.0], "VOLUME": [2.0]}),
            "X",
            "Column 'X' not found in DataFrame. Available columns: ['CLOSE', 'VOLUME']",
        ),
        (  # a label the interpreter holds but strict UTF-8 cannot
            pd.DataFrame({"CLOSE": [1.0]}),
            "X\ud800",
            "Column 'X\ud800' not found in DataFrame. Available columns: ['CLOSE']",
        ),
        (
            pd.DataFrame({"Adj Close": [1.0], "Volume": [2.0]}),
            None,
            "No close price column found. Available columns: ['Adj Close', 'Volume']. "
            "Expected one of: ['LDCP', 'CURRENT', 'CLOSE', 'Close', 'CLOSE', 'Close', 'close']",
        ),
    ],
)
@pytest.mark.parametrize("name", ["returns", "volatility", "skewness", "var", "autocorrelation"])
def test_missing_price_column(name, df, column, message):
    with pytest.raises(ValueError) as err:
        getattr(stats, name)(df, column=column)
    assert str(err.value) == message


def test_two_table_functions_check_both_tables_and_refuse_dicts():
    good = ref.price_table(20, seed=1)
    with pytest.raises(ValueError, match="Column 'Close' not found"):
        stats.beta(good, pd.DataFrame({"CLOSE": [1.0, 2.0]}), column="Close")
    with pytest.raises(TypeError, match="cannot concatenate object of type"):
        stats.correlation({"A": good}, good)
    with pytest.raises(ValueError, match="^Need at least 2 stocks to calculate correlation matrix$"):
        stats.correlation_matrix({"A": good})
    with pytest.raises(TypeError, match=r"^Argument 'df_dict' has incorrect type \(expected dict, got DataFrame\)$"):
        stats.correlation_matrix(good)


class Lying:
    """A table-like object whose index is shorter than its price column."""

    columns = pd.Index(["Close"])
    index = pd.RangeIndex(3)

    def __getitem__(self, label):
        return pd.Series(np.arange(1.0, 5001.0))


@pytest.mark.parametrize("call", [
    lambda df: stats.returns(df), lambda df: stats.volatility(df, 2), lambda df: stats.var(df),
    lambda df: stats.beta(df, ref.price_table(3)),
], ids=["returns", "volatility", "var", "beta"])
def test_a_price_column_longer_than_the_index_is_refused(call):
    with pytest.raises(ValueError, match="^Column 'Close' holds 5000 values for an index of 3 rows$"):
        call(Lying())


class Uneven(pd.Series):
    """A Series whose values disagree in number with its index."""

    def to_numpy(self, *args, **kwargs):
        return np.full(5, 0.01)


@pytest.mark.parametrize("labels", [3, 7])
def test_returns_whose_index_and_values_differ_in_length_are_refused(monkeypatch, labels):
    # `returns` is looked up when called: a replacement's Series is read as it comes
    monkeypatch.setattr(stats, "returns", lambda df, column=None: Uneven([0.01] * labels))
    with pytest.raises(ValueError, match=f"^An index of {labels} labels for 5 values$"):
        stats.volatility(ref.price_table(10), 2)


def test_library_errors_pass_through():
    df = ref.price_table(30, seed=2)
    with pytest.raises(ValueError, match=r"^Percentiles must be in the range \[0, 100\]$"):
        stats.var(df, 1.5)
    with pytest.raises(ValueError, match="^window must be an integer 0 or greater$"):
        stats.volatility(df, -1)
    with pytest.raises(TypeError, match="^Column 'Close' holds string values, not numbers$"):
        stats.returns(pd.DataFrame({"Close": ["a", "b"]}))


# A truth value is no price (True, False, True would read as returns -1 and
# inf) and a complex one would lose its imaginary part: both are refused.
@pytest.mark.parametrize("values, kind", [
    ([True, False, True], "boolean"),
    (pd.array([True, None, False], dtype="boolean"), "boolean"),
    (np.array([True, False, True], dtype=object), "boolean"),
    ([1 + 1j, 2 + 0j, 3 - 1j], "complex"),
])
def test_truth_values_and_complex_numbers_are_no_prices(values, kind):
    df = pd.DataFrame({"Close": values})
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # refused outright, not read with a warning
        with pytest.raises(TypeError, match=f"^Column 'Close' holds {kind} values, not numbers$"):
            stats.returns(df)


# ---------------------------------------------------------------- dict fan-out

def test_dict_fan_out_keeps_keys_and_nests():
    a, b, c = (ref.price_table(60, seed=s) for s in (1, 2, 3))
    got = stats.skewness({"B": b, "A": {"C": c, "A": a}})
    assert list(got) == ["B", "A"] and list(got["A"]) == ["C", "A"]
    assert got["A"]["C"] == stats.skewness(c)
    ref.assert_same(stats.returns({"A": a})["A"], stats.returns(a))
    assert stats.var({}) == {}


def test_dict_fan_out_stops_at_the_first_error(monkeypatch):
    original, seen = ref.record_calls(monkeypatch, stats, "kurtosis")
    tables = {"A": ref.price_table(20), "B": table([1.0, 2.0], "Price"), "C": ref.price_table(20)}
    with pytest.raises(ValueError, match="No close price column found"):
        original(tables)
    assert len(seen) == 2  # "C" is never reached


def test_dict_fan_out_passes_converted_arguments(monkeypatch):
    seen = []
    original = stats.volatility

    def recorder(df, *args):
        seen.append(args)
        return original(df, *args)

    monkeypatch.setattr(stats, "volatility", recorder)
    original({"A": ref.price_table(40)}, 20.9)
    assert seen == [(20, None)] and type(seen[0][0]) is int


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda df: stats.var(df, "0.05"), TypeError, "must be real number, not str"),
        (lambda df: stats.cvar(df, None), TypeError, "must be real number, not NoneType"),
        (lambda df: stats.volatility(df, "30"), TypeError, "Argument 'window' has incorrect type (expected int, got str)"),
        (lambda df: stats.autocorrelation(df, None), TypeError, "Argument 'lag' has incorrect type (expected int, got NoneType)"),
        (lambda df: stats.returns(df, column=5), TypeError, "Argument 'column' has incorrect type (expected str, got int)"),
        (lambda df: stats.volatility(df, math.nan), ValueError, "cannot convert float NaN to integer"),
        (lambda df: stats.returns(df, None, 1), TypeError, "returns() takes at most 2 positional arguments (3 given)"),
        (lambda df: stats.skewness(df, colum="Close"), TypeError, "skewness() got an unexpected keyword argument 'colum'"),
        (lambda df: stats.var(df, 0.1, confidence_level=0.2), TypeError, "var() got multiple values for argument 'confidence_level'"),
    ],
)
@pytest.mark.parametrize("df", [Exploding(), {"A": Exploding()}], ids=["table", "dict"])
def test_arguments_are_checked_before_any_work(call, error, message, df):
    with pytest.raises(error) as err:
        call(df)
    assert str(err.value) == message


def test_numbers_are_converted():
    df = ref.price_table(80, seed=5)
    ref.assert_same(stats.volatility(df, 20.9), stats.volatility(df, 20))
    ref.assert_same(stats.volatility(df, np.int64(7)), stats.volatility(df, 7))
    assert stats.autocorrelation(df, 1.9) == stats.autocorrelation(df, 1)
    assert stats.autocorrelation(df, True) == stats.autocorrelation(df, 1)
    assert stats.var(df, 1) == stats.var(df, 1.0)
    assert stats.var(df, np.float32(0.25)) == stats.var(df, float(np.float32(0.25)))


def quiet_closes(spread, seed=1, n=31):
    rng = np.random.default_rng(seed)
    return table(100 * np.cumprod(1 + rng.normal(0, spread, n)))


# Only returns that are all equal have no shape; a small spread (a quiet
# instrument, minute returns) still gives the formula's value.
@pytest.mark.parametrize("spread", [5e-6, 1e-8, 1e-12])
def test_moments_of_a_quiet_series_are_not_zero(spread):
    df = quiet_closes(spread)
    r = stats.returns(df).dropna().to_numpy()
    n, d = len(r), r - r.mean()
    m2, m3, m4 = (d ** 2).sum(), (d ** 3).sum(), (d ** 4).sum()
    skew = n * math.sqrt(n - 1) / (n - 2) * m3 / m2 ** 1.5
    kurt = n * (n + 1) * (n - 1) * m4 / ((n - 2) * (n - 3) * m2 ** 2) - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))
    assert stats.skewness(df) == pytest.approx(skew, rel=1e-6)
    assert stats.kurtosis(df) == pytest.approx(kurt, rel=1e-6)


def test_moments_of_a_quiet_series_worked_example():
    df = quiet_closes(5e-6)
    assert stats.kurtosis(df) == pytest.approx(2.1003533, abs=5e-7)
    assert stats.skewness(df) == pytest.approx(-0.6847389, abs=5e-7)


def test_names_are_looked_up_when_called(monkeypatch):
    df = ref.price_table(50, seed=6)
    doubled = stats.returns(df) * 2
    monkeypatch.setattr(stats, "returns", lambda df, column=None: doubled)
    assert stats.skewness(df) == pytest.approx(doubled.skew(), rel=1e-9)
    ref.assert_same(stats.volatility(df, 5), doubled.rolling(5).std())
    monkeypatch.undo()
    monkeypatch.setattr(stats, "_get_price_column", lambda df, column=None: "Open")
    assert stats.returns(df).name == "Open"
