import math

import numpy as np
import pandas as pd
import pytest

from tarnwick.analysis import indicators as ind
from tests.analysis import reference as ref

NAN = float("nan")


def close(prices, label="Close"):
    return pd.DataFrame({label: prices}, dtype=float)


def hlc(high, low, close_, volume=None):
    data = {"High": high, "Low": low, "Close": close_}
    if volume is not None:
        data["Volume"] = volume
    return pd.DataFrame(data, dtype=float)


def values(result):
    return [round(v, 9) if not math.isnan(v) else "nan" for v in result.tolist()]


def expect(*numbers):
    return ["nan" if math.isnan(v) else round(v, 9) for v in numbers]


class Exploding:
    def __getattr__(self, name):
        raise AssertionError("the table was read")


BAR = hlc([10, 12, 11], [8, 9, 7], [9, 11, 10])
RISING = close(np.arange(1.0, 31.0))

# ---------------------------------------------------------------- worked numbers

WORKED = [
    (lambda: ind.moving_average(close([1, 2, 3, 4, 5]), 3), expect(NAN, NAN, 2, 3, 4)),
    (lambda: ind.moving_average(close([1, 2]), 3), expect(NAN, NAN)),
    (lambda: ind.exponential_moving_average(close([1, 2])), expect(1.0, 1.525)),
    (lambda: ind.macd(close([5]))[0], expect(0.0)),
    (lambda: ind.macd(close([5]))[1], expect(0.0)),
    (lambda: ind.macd(close([5]))[2], expect(0.0)),
    (lambda: ind.bollinger_bands(close([3, 4]), 1)[0], expect(3, 4)),
    (lambda: ind.bollinger_bands(close([3, 4]), 1)[1], expect(NAN, NAN)),
    (lambda: ind.bollinger_bands(close([7.1] * 4), 3)[1], expect(NAN, NAN, 7.1, 7.1)),
    (lambda: ind.bollinger_bands(close([7.1] * 4), 3)[2], expect(NAN, NAN, 7.1, 7.1)),
    (lambda: ind.rsi(RISING).dropna().unique().tolist(), [100.0]),
    (lambda: ind.rsi(close(np.arange(30.0, 0, -1))).dropna().unique().tolist(), [0.0]),
    (lambda: ind.rsi(close([4.0] * 30)).isna().all(), True),
    (lambda: ind.rsi(RISING.iloc[:14]).isna().all(), True),
    (lambda: ind.rsi(RISING.iloc[:15]).notna().tolist(), [False] * 14 + [True]),
    (lambda: ind.stochastic(BAR, 3)[0], expect(NAN, NAN, 60)),
    (lambda: ind.stochastic(BAR, 3)[1], expect(NAN, NAN, NAN)),
    (lambda: ind.stochastic(BAR, 2, 2)[0], expect(NAN, 75, 60)),
    (lambda: ind.stochastic(BAR, 2, 2)[1], expect(NAN, NAN, 67.5)),
    (lambda: ind.williams_r(BAR, 3), expect(NAN, NAN, -40)),
    (lambda: ind.atr(BAR, 1), expect(NAN, 3, 4)),  # the true range itself
    (lambda: ind.atr(hlc([5] * 15, [4] * 15, [4.5] * 15)).notna().tolist(), [False] * 14 + [True]),
    (lambda: ind.adx(hlc(*[np.arange(27.0) + d for d in (1, 0, 0.5)])).isna().all(), True),
    (lambda: ind.adx(hlc(*[np.arange(28.0) + d for d in (1, 0, 0.5)])).notna().tolist(), [False] * 27 + [True]),
    (lambda: ind.adx(hlc([5] * 30, [5] * 30, [5] * 30)).isna().all(), True),  # flat: DI is 0 / 0
    (lambda: ind.cci(hlc([1, 2, 3], [1, 2, 3], [1, 2, 3]), 3), expect(NAN, NAN, 100)),
    (lambda: ind.cci(hlc([10.1] * 3, [10.1] * 3, [10.1] * 3), 3), expect(NAN, NAN, NAN)),  # 0 / 0
    (lambda: ind.obv(hlc([0] * 4, [0] * 4, [10, 11, 11, 10], [100, 200, 300, 400])), expect(0, 200, 200, -200)),
    (lambda: ind.obv(hlc([0] * 4, [0] * 4, [10, NAN, 12, 13], [1, 2, 4, 8])), expect(0, 0, 0, 8)),
    (lambda: ind.obv(hlc([0] * 3, [0] * 3, [10, 11, 12], [1, NAN, 4])), expect(0, NAN, 4)),
    (lambda: ind.vwap(hlc([12, 10], [6, 8], [9, 12], [5, 5])), expect(9, 9.5)),
    (lambda: ind.vwap(hlc([3, 3, 6], [3, 3, 6], [3, 3, 6], [0, 2, 2])), expect(NAN, 3, 4.5)),
    # a row missing its volume, or its price, counts in neither total
    (lambda: ind.vwap(hlc([3, 9, 6], [3, 9, 6], [3, 9, 6], [2, NAN, 2])), expect(3, NAN, 4.5)),
    (lambda: ind.vwap(hlc([3, NAN, 6], [3, 9, 6], [3, 9, 6], [2, 100, 2])), expect(3, NAN, 4.5)),
]


@pytest.mark.parametrize("call, expected", WORKED)
def test_worked_numbers(call, expected):
    got = call()
    assert (values(got) if isinstance(got, pd.Series) else got) == expected


def test_directional_movement_rules():
    # up move 2 / down move 2 (a tie), an inside bar, up 3 / down -1: only the last counts
    df = hlc([10, 12, 11, 14], [8, 6, 7, 8], [9, 9, 9, 9])
    got = ind.adx(df, 1)
    # with window 1, DX is 100 when one side alone moves and NaN when neither does
    assert values(got) == expect(NAN, NAN, NAN, 100)


def test_results_keep_the_table_index_and_name():
    df = ref.price_table(40, seed=3).rename(columns={"Close": "LDCP"})
    for series in (ind.moving_average(df), *ind.macd(df), *ind.bollinger_bands(df), ind.rsi(df)):
        assert series.index is df.index or series.index.equals(df.index)
        assert series.name == "LDCP"
    tr = ind.atr(df, close_col="LDCP")
    assert tr.name is None and tr.index.equals(df.index)


# ---------------------------------------------------------------- against pandas

CASES = [
    ("moving_average", ()),
    ("moving_average", (1,)),
    ("moving_average", (7,)),
    ("exponential_moving_average", ()),
    ("exponential_moving_average", (1,)),
    ("exponential_moving_average", (3,)),
    ("bollinger_bands", ()),
    ("bollinger_bands", (5, None, 1.5)),
    ("rsi", ()),
    ("rsi", (30, 5)),
    ("rsi", (0,)),
    ("macd", ()),
    ("macd", (3, 2, 4)),
    ("stochastic", ()),
    ("stochastic", (5, 1)),
    ("williams_r", ()),
    ("williams_r", (3,)),
    ("atr", ()),
    ("atr", (1,)),
    ("adx", ()),
    ("adx", (4,)),
    ("cci", ()),
    ("cci", (6,)),
    ("obv", ()),
    ("vwap", ()),
]


@pytest.mark.parametrize("rows", [0, 1, 2, 30, 600])
@pytest.mark.parametrize("gaps", [0.0, 0.04])
@pytest.mark.parametrize("name, args", CASES)
def test_indicators_match_pandas(name, args, rows, gaps):
    df = ref.price_table(rows, seed=rows + 1, gaps=gaps)
    ref.assert_same(getattr(ind, name)(df, *args), getattr(ref, name)(df, *args))


def test_long_series_match_pandas():
    df = ref.price_table(20_000, seed=42, gaps=0.001)
    for name, args in [("bollinger_bands", (50,)), ("rsi", ()), ("macd", ()), ("cci", (40,)), ("adx", ()),
                       ("atr", (600,)), ("rsi", (515,)), ("exponential_moving_average", (12,))]:
        ref.assert_same(getattr(ind, name)(df, *args), getattr(ref, name)(df, *args))


def test_bollinger_deviation_at_a_high_price_level():
    # closes near 1,000,000 moving by 0.001: the deviation of every window
    # agrees with a two-pass computation of that window (a running sum of
    # squares of the prices themselves keeps no digit of it)
    rng = np.random.default_rng(7)
    prices = 1_000_000 + np.cumsum(rng.choice([-0.001, 0.001], 125_000))
    windows = np.lib.stride_tricks.sliding_window_view(prices, 20)
    deviations = windows - windows.mean(axis=1, keepdims=True)
    exact = np.sqrt((deviations**2).sum(axis=1) / 19)
    # a width of 2**30 deviations keeps the bands' rounding far below the deviation's
    _, upper, lower = ind.bollinger_bands(close(prices), 20, None, 2.0**30)
    got = ((upper - lower) / 2.0**31).to_numpy()[19:]
    np.testing.assert_allclose(got, exact, rtol=1e-9, atol=0)


def test_exponential_means_of_one_value_stay_exact():
    # a value equal to the mean leaves it as it is, also long after the
    # weights have settled (the mean's own formula would drift by rounding)
    flat = close([123.45] * 3000)
    assert (ind.exponential_moving_average(flat, 12) == 123.45).all()
    assert all((part == 0).all() for part in ind.macd(flat))


FLAT_AFTER_MOVES = [0.1, 0.7, 0.3, 5.9, 0.3] + [0.3] * 6


@pytest.mark.parametrize(
    "call, tail",
    [
        (lambda: ind.moving_average(close(FLAT_AFTER_MOVES), 3), [0.3] * 4),
        (lambda: ind.bollinger_bands(close(FLAT_AFTER_MOVES), 3)[1], [0.3] * 4),
        (lambda: ind.atr(hlc(FLAT_AFTER_MOVES, FLAT_AFTER_MOVES, FLAT_AFTER_MOVES), 3), [0.0] * 4),
        # no gain and no loss in the window: 0 / 0
        (lambda: ind.rsi(close(FLAT_AFTER_MOVES), 3), [NAN] * 4),
        (lambda: ind.adx(hlc(FLAT_AFTER_MOVES, FLAT_AFTER_MOVES, FLAT_AFTER_MOVES), 2), [NAN] * 4),
        (lambda: ind.cci(hlc(FLAT_AFTER_MOVES, FLAT_AFTER_MOVES, FLAT_AFTER_MOVES), 3), [NAN] * 4),
    ],
)
def test_windows_of_one_value_after_moves_are_exact(call, tail):
    # the sums of earlier, larger values must leave nothing behind
    np.testing.assert_array_equal(call().to_numpy()[-4:], tail)


# ---------------------------------------------------------------- errors

@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: ind.stochastic(pd.DataFrame({"CLOSE": [1.0], "VOLUME": [1.0], "OPEN": [1.0]})),
            "Columns ['High', 'Low', 'Close'] not found in DataFrame. Available columns: ['CLOSE', 'VOLUME', 'OPEN']",
        ),
        (
            lambda: ind.williams_r(pd.DataFrame({"High": [1.0], "Close": [1.0]})),
            "Columns ['Low'] not found in DataFrame. Available columns: ['High', 'Close']",
        ),
        (
            lambda: ind.adx(pd.DataFrame({"Open": [1.0], "Close": [1.0]})),
            "Columns ['High', 'Low'] not found in DataFrame. Available columns: ['Open', 'Close']",
        ),
        (
            lambda: ind.obv(pd.DataFrame({"High": [1.0]})),
            "Columns ['Close', 'Volume'] not found in DataFrame. Available columns: ['High']",
        ),
        (
            lambda: ind.vwap(pd.DataFrame({"High": [1.0], "Low": [1.0], "Close": [1.0]}), close_col="CLOSE"),
            "Columns ['CLOSE', 'Volume'] not found in DataFrame. Available columns: ['High', 'Low', 'Close']",
        ),
        (
            lambda: ind.rsi(pd.DataFrame({"PRICE": [1.0]})),
            "No close price column found. Available columns: ['PRICE']. "
            "Expected one of: ['LDCP', 'CURRENT', 'CLOSE', 'Close', 'CLOSE', 'Close', 'close']",
        ),
        (
            lambda: ind.macd(pd.DataFrame({"Close": [1.0]}), column="CLOSE"),
            "Column 'CLOSE' not found in DataFrame. Available columns: ['Close']",
        ),
        (lambda: ind.moving_average(close([1.0]), -1), "window must be an integer 0 or greater"),
        (lambda: ind.exponential_moving_average(close([1.0]), 0), "span must satisfy: span >= 1"),
        (lambda: ind.macd(close([1.0]), 12, 26, 0), "span must satisfy: span >= 1"),
    ],
)
def test_value_errors(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


# ---------------------------------------------------------------- hostile and careless tables

class Lying:
    """A table-like object whose index and columns need not agree in length."""

    def __init__(self, rows, **columns):
        self.columns = pd.Index(list(columns))
        self.index = pd.RangeIndex(rows)
        self._columns = columns

    def __getitem__(self, label):
        return pd.Series(self._columns[label], dtype=float)


def lying(rows, label="Close", length=None):
    """Four price columns of `rows` values each, except `label` with `length`."""
    columns = {c: np.arange(1.0, rows + 1) for c in ("High", "Low", "Close", "Volume")}
    columns[label] = np.arange(1.0, (rows if length is None else length) + 1)
    return Lying(rows, **columns)


EVERY = [
    ("moving_average", (3,)), ("exponential_moving_average", ()), ("bollinger_bands", (3,)), ("rsi", ()),
    ("macd", ()), ("stochastic", ()), ("williams_r", ()), ("atr", ()), ("adx", ()), ("cci", ()), ("obv", ()),
    ("vwap", ()),
]


@pytest.mark.parametrize("rows, length", [(3, 5000), (50, 3)], ids=["long column", "long index"])
@pytest.mark.parametrize("name, args", EVERY)
def test_a_column_longer_or_shorter_than_the_index_is_refused(name, args, rows, length):
    with pytest.raises(ValueError, match=f"^Column 'Close' holds {length} values for an index of {rows} rows$"):
        getattr(ind, name)(lying(rows, "Close", length), *args)


@pytest.mark.parametrize("name, label", [
    ("stochastic", "High"), ("williams_r", "Low"), ("atr", "High"), ("adx", "Low"), ("cci", "High"),
    ("obv", "Volume"), ("vwap", "Volume"),
])
def test_every_column_read_is_checked(name, label):
    with pytest.raises(ValueError, match=f"^Column '{label}' holds 5000 values for an index of 3 rows$"):
        getattr(ind, name)(lying(3, label, 5000))


@pytest.mark.parametrize("values", [
    pd.Series(["100", "101", "1_000", "103"]),
    pd.Series(["100", "101", "102", "103"], dtype="string"),
    pd.Series([100.0, "101", 102.0, 103.0], dtype=object),
    pd.Series(pd.date_range("2024-01-01", periods=4)),
    pd.Series(pd.date_range("2024-01-01", periods=4, tz="UTC")),
    pd.Series([True, False, True, True]),
    pd.Series([True, False, None, True], dtype="boolean"),
    pd.Series([100 + 1j, 101 + 0j, 102 + 2j, 103 + 0j]),
], ids=["text", "string dtype", "numbers and text", "dates", "dates with a zone", "truth values",
        "nullable truth values", "complex"])
@pytest.mark.parametrize("name", ["moving_average", "rsi", "atr", "obv", "vwap"])
def test_text_or_dates_as_prices_are_refused(name, values):
    df = hlc([5.0] * 4, [4.0] * 4, [4.5] * 4, [1.0] * 4)
    df["Close"] = values
    with pytest.raises(TypeError, match="^Column 'Close' holds .* values, not numbers$"):
        getattr(ind, name)(df)


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "object", "int64", "float32"])
@pytest.mark.parametrize("name, args", [("moving_average", (2,)), ("atr", (2,)), ("obv", ()), ("vwap", ())])
def test_numbers_of_every_kind_are_prices(name, args, dtype):
    numbers = hlc([12, 13, 14, 15, 16], [8, 9, 10, 11, 12], [10, 11, 9, 12, 13], [100, 200, 300, 400, 500])
    typed = numbers.astype(dtype)
    if dtype in ("Int64", "Float64", "object"):  # with a missing value of the type's own kind
        numbers.loc[2, "Close"] = NAN
        typed.loc[2, "Close"] = None
    ref.assert_same(getattr(ind, name)(typed, *args), getattr(ind, name)(numbers, *args))


def test_named_columns_of_the_daily_history():
    df = ref.price_table(50, seed=8).rename(columns=str.upper)
    got = ind.stochastic(df, high_col="HIGH", low_col="LOW", close_col="CLOSE")
    ref.assert_same(got, ref.stochastic(df, high_col="HIGH", low_col="LOW", close_col="CLOSE"))


# ---------------------------------------------------------------- fan-out and arguments

def test_dict_fan_out():
    a, b = ref.price_table(60, seed=1), ref.price_table(60, seed=2)
    got = ind.bollinger_bands({"B": b, "X": {"A": a}}, 10, None, 3)
    assert list(got) == ["B", "X"] and list(got["X"]) == ["A"]
    ref.assert_same(got["X"]["A"], ind.bollinger_bands(a, 10, None, 3.0))
    assert ind.obv({}) == {}
    with pytest.raises(ValueError, match=r"^Columns \['Low'\] not found"):
        ind.atr({"A": a, "B": b.drop(columns="Low")})


def test_rsi_passes_the_resolved_length(monkeypatch):
    original, seen = ref.record_calls(monkeypatch, ind, "rsi")
    original({"A": ref.price_table(40)}, 30, 5.7)
    assert seen == [(5, None, None)]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda df: ind.rsi(df, window=None, period=5), "Argument 'window' has incorrect type (expected int, got NoneType)"),
        (lambda df: ind.macd(df, "12"), "Argument 'fast' has incorrect type (expected int, got str)"),
        (lambda df: ind.stochastic(df, high_col=None), "Argument 'high_col' has incorrect type (expected str, got NoneType)"),
        (lambda df: ind.bollinger_bands(df, num_std=None), "must be real number, not NoneType"),
        (lambda df: ind.bollinger_bands(df, num_std="2"), "must be real number, not str"),
        (lambda df: ind.obv(df, "Close", "Volume", 1), "obv() takes at most 3 positional arguments (4 given)"),
    ],
)
@pytest.mark.parametrize("df", [Exploding(), {"A": Exploding()}], ids=["table", "dict"])
def test_arguments_are_checked_before_any_work(call, message, df):
    with pytest.raises(TypeError) as err:
        call(df)
    assert str(err.value) == message


def test_numbers_are_converted():
    df = ref.price_table(60, seed=4)
    ref.assert_same(ind.rsi(df, 14.9), ind.rsi(df, 14))
    ref.assert_same(ind.rsi(df, 30, 5), ind.rsi(df, 5))
    ref.assert_same(ind.bollinger_bands(df, 20, None, 3), ind.bollinger_bands(df, 20, None, 3.0))
    ref.assert_same(ind.stochastic(df, 5, 1)[1], ind.stochastic(df, 5, 1)[0])  # %D over 1 row is %K
    ref.assert_same(ind.williams_r(df, 5), ind.stochastic(df, 5)[0] - 100)


def test_names_are_looked_up_when_called(monkeypatch):
    df = ref.price_table(60, seed=5, gaps=0)
    shifted = ind.moving_average(df) + 1
    monkeypatch.setattr(ind, "moving_average", lambda df, window=20, column=None: shifted)
    middle, upper, _ = ind.bollinger_bands(df)
    assert middle is shifted
    ref.assert_same(upper, shifted + 2 * df["Close"].rolling(20).std())

    monkeypatch.setattr(ind, "exponential_moving_average", lambda df, window=20, column=None: df["Close"] * window)
    line, signal, hist = ind.macd(df, 3, 2, 4)
    ref.assert_same(line, df["Close"] * 1.0)
    ref.assert_same(signal, line.ewm(span=4).mean())

    monkeypatch.setattr(ind, "atr", lambda df, window=14, *cols: pd.Series(1.0, index=df.index))
    ref.assert_same(ind.adx(df, 5), _adx_with_unit_range(df, 5))

    monkeypatch.undo()
    monkeypatch.setattr(ind, "_get_price_column", lambda df, column=None: "Open")
    assert ind.moving_average(df).name == "Open"


def _adx_with_unit_range(df, window):
    high_diff = df["High"].diff()
    low_diff = -df["Low"].diff()
    plus = pd.Series(np.where((high_diff > low_diff) & (high_diff > 0), high_diff, 0.0), index=df.index)
    minus = pd.Series(np.where((low_diff > high_diff) & (low_diff > 0), low_diff, 0.0), index=df.index)
    plus_di = 100 * plus.rolling(window).mean()
    minus_di = 100 * minus.rolling(window).mean()
    dx = 100 * (plus_di - minus_di).abs() / (plus_di + minus_di)
    return dx.rolling(window).mean()
