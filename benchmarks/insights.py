"""Insight engine benchmarks, measured in the same run:

- `interpret_stock` and `generate_trading_signals` on 1,250 daily rows against
  the statistics, indicator and performance calls each of them makes, made
  directly one after the other (the engine's own overhead as a ratio; target
  <= 1.2). The same calls timed each alone in a tight loop (warm caches) and
  summed give a lower reference; that ratio is printed beside it.
- `market_sentiment_analysis` over 500 symbols against its 500
  `generate_trading_signals` calls made directly (target <= 1.2).

Each figure is the best of three interleaved rounds, so a busy machine
disturbs the engine and its references alike.

    PYTHONPATH=build/<dir>/pkg python benchmarks/insights.py
"""

from __future__ import annotations

import sys
import timeit
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.analysis import reference as ref  # noqa: E402

from tarnwick.analysis import indicators as ind  # noqa: E402
from tarnwick.analysis import insights  # noqa: E402
from tarnwick.analysis import performance as perf  # noqa: E402
from tarnwick.analysis import stats  # noqa: E402

ROWS = 1_250
SYMBOLS = 500
TARGET = 1.2


def best_time(fn, budget: float = 0.3) -> float:
    """Seconds per call: the best of 7 runs of an auto-sized loop."""
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    number = max(1, int(number * budget / max(elapsed, 1e-9) / 7))
    return min(timer.repeat(repeat=7, number=number)) / number


def stock_calls(df):
    """The calls interpret_stock makes, with its arguments."""
    return [
        lambda: stats.volatility(df),
        lambda: perf.cumulative_returns(df),
        lambda: perf.sharpe_ratio(df, 0.08),
        lambda: perf.sortino_ratio(df, 0.08),
        lambda: perf.max_drawdown(df),
        lambda: perf.win_rate(df),
        lambda: perf.annualized_return(df),
        lambda: perf.annualized_volatility(df),
        lambda: ind.rsi(df),
        lambda: ind.macd(df),
        lambda: ind.bollinger_bands(df),
        lambda: stats._get_price_column(df),
    ]


def signal_calls(df):
    """The calls generate_trading_signals makes, with its arguments."""
    return [
        lambda: ind.rsi(df),
        lambda: ind.macd(df),
        lambda: ind.moving_average(df, 20),
        lambda: stats._get_price_column(df),
        lambda: ind.bollinger_bands(df),
        lambda: stats._get_price_column(df),
    ]


def in_sequence(calls):
    def run():
        for call in calls:
            call()
    return run


def report(name: str, ours: float, reference: float, what: str, alone: float | None = None) -> bool:
    ratio = ours / reference
    ok = ratio <= TARGET
    extra = f"   (calls timed alone: {ours / alone:.2f})" if alone else ""
    print(f"{name:<28}{ours * 1e6:>14,.1f} us {reference * 1e6:>14,.1f} us  {what:<28}{ratio:>6.2f}"
          f"  {'ok' if ok else 'ABOVE TARGET'}{extra}")
    return ok


def best_of_rounds(measures: dict, rounds: int = 3) -> dict:
    best = {key: float("inf") for key in measures}
    for _ in range(rounds):
        for key, measure in measures.items():
            best[key] = min(best[key], measure())
    return best


def main() -> None:
    warnings.simplefilter("ignore")
    df = ref.price_table(ROWS, seed=1, gaps=0.01)
    market = {f"S{i:03d}": ref.price_table(260, seed=100 + i, gaps=0.01) for i in range(SYMBOLS)}
    signals = insights.generate_trading_signals

    def direct():
        for symbol, table in market.items():
            signals(table, symbol)

    t = best_of_rounds({
        "stock": lambda: best_time(lambda: insights.interpret_stock(df, "SYM")),
        "stock calls": lambda: best_time(in_sequence(stock_calls(df))),
        "stock alone": lambda: sum(best_time(c, budget=0.05) for c in stock_calls(df)),
        "signals": lambda: best_time(lambda: insights.generate_trading_signals(df, "SYM")),
        "signal calls": lambda: best_time(in_sequence(signal_calls(df))),
        "signals alone": lambda: sum(best_time(c, budget=0.05) for c in signal_calls(df)),
        "market": lambda: best_time(lambda: insights.market_sentiment_analysis(market), budget=1.0),
        "market calls": lambda: best_time(direct, budget=1.0),
    })
    print(f"{'function':<28}{'engine':>17} {'reference':>17}  {'reference is':<28}{'ratio':>6}")
    results = [
        report("interpret_stock", t["stock"], t["stock calls"], "its 12 calls in sequence", t["stock alone"]),
        report("generate_trading_signals", t["signals"], t["signal calls"], "its 6 calls in sequence",
               t["signals alone"]),
        report("market_sentiment_analysis", t["market"], t["market calls"], f"its {SYMBOLS} signal calls"),
    ]
    print()
    print(f"ratio = engine time / reference time; target <= {TARGET}")
    print("all targets met" if all(results) else "above target")


if __name__ == "__main__":
    main()
