"""Indicator kernels against a C indicator library.

For RSI, MACD, Bollinger bands, ATR, ADX, CCI, the stochastic oscillator and
OBV, on 30, 1,250 and 125,000 daily rows of one OHLCV table (no gaps), this
prints the ratio of TA-Lib's time to ours and, beside it, the ratio of the
direct pandas computation's time (tests/analysis/reference.py) to ours. Each
is called the way a pandas user calls it: a table (TA-Lib: its Series) in,
Series out. The three are timed in interleaved rounds in one process and each
keeps its best round.

TA-Lib (whose Python wheel ships its C library) is a benchmark reference
only, never a dependency of the library: `pip install '.[bench]'` installs it
(`make bench` does so). Without it the TA-Lib column is skipped.

The two libraries share the names of these indicators, not necessarily
their formulas: the figures compare the cost of an indicator of the same
kind on the same table, not equal results. The machine's load moves single
figures; run it more than once (or with more --rounds) before reading much
into a small difference.

Target: at least 1.0 against TA-Lib for every indicator at every size.

    python benchmarks/kernels.py [--rounds N] [indicator names...]
"""

from __future__ import annotations

import argparse
import sys
import timeit
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.analysis import reference as ref  # noqa: E402

from tarnwick.analysis import indicators as ind  # noqa: E402

try:
    import talib
except ImportError:  # the benchmark extra is not installed
    talib = None

SIZES = (30, 1_250, 125_000)
BATCH = 0.01  # seconds of calls timed at a stretch


def hlc(df):
    return df["High"], df["Low"], df["Close"]


# name: (ours, TA-Lib, pandas reference); each takes the table
CASES = {
    "rsi": (ind.rsi, lambda df: talib.RSI(df["Close"], timeperiod=14), ref.rsi),
    "macd": (ind.macd, lambda df: talib.MACD(df["Close"], 12, 26, 9), ref.macd),
    "bollinger_bands": (
        ind.bollinger_bands,
        lambda df: talib.BBANDS(df["Close"], timeperiod=20, nbdevup=2.0, nbdevdn=2.0, matype=0),
        ref.bollinger_bands,
    ),
    "atr": (ind.atr, lambda df: talib.ATR(*hlc(df), timeperiod=14), ref.atr),
    "adx": (ind.adx, lambda df: talib.ADX(*hlc(df), timeperiod=14), ref.adx),
    "cci": (ind.cci, lambda df: talib.CCI(*hlc(df), timeperiod=20), ref.cci),
    "stochastic": (
        ind.stochastic,
        lambda df: talib.STOCHF(*hlc(df), fastk_period=14, fastd_period=3, fastd_matype=0),
        ref.stochastic,
    ),
    "obv": (ind.obv, lambda df: talib.OBV(df["Close"], df["Volume"]), ref.obv),
}


def batch_size(fn) -> int:
    """Calls per timed batch: about BATCH seconds' worth."""
    number, elapsed = timeit.Timer(fn).autorange()
    return max(1, int(number * BATCH / max(elapsed, 1e-9)))


def best_times(contenders, rounds: int) -> list[float]:
    """Seconds per call of each contender: the best of `rounds` batches, the
    contenders taking turns within every round."""
    timers = [(timeit.Timer(fn), batch_size(fn)) for fn in contenders]
    best = [float("inf")] * len(contenders)
    for _ in range(rounds):
        for i, (timer, number) in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("names", nargs="*", metavar="indicator", help=", ".join(CASES))
    args = parser.parse_args()
    unknown = [n for n in args.names if n not in CASES]
    if unknown:
        parser.error("unknown indicator: " + ", ".join(unknown))
    warnings.simplefilter("ignore")
    names = args.names or list(CASES)
    # daily rows from 1800, so that 125,000 of them fit pandas 2's nanosecond dates
    tables = {n: ref.price_table(n, seed=1, gaps=0, start="1800-01-01") for n in SIZES}

    if talib is None:
        print("TA-Lib is not installed (pip install '.[bench]'): its column is skipped.\n")
    else:
        print(f"TA-Lib {talib.__version__}; ratio = other time / our time, best of {args.rounds} interleaved rounds\n")
    head = f"{'indicator':<17}" + "".join(f"{f'{n:,} rows':>24}" for n in SIZES) + "  verdict"
    sub = f"{'':<17}" + f"{'TA-Lib':>12}{'pandas':>12}" * len(SIZES)
    print(head)
    print(sub)
    print("-" * len(head))
    below = []
    for name in names:
        ours, theirs, pandas_ref = CASES[name]
        line = f"{name:<17}"
        ratios = []
        for n in SIZES:
            df = tables[n]
            contenders = [lambda: ours(df), lambda: pandas_ref(df)]
            if talib is not None:
                contenders.append(lambda: theirs(df))
            times = best_times(contenders, args.rounds)
            vs_pandas = times[1] / times[0]
            if talib is None:
                line += f"{'-':>12}{vs_pandas:>12.1f}"
            else:
                ratios.append(times[2] / times[0])
                line += f"{ratios[-1]:>12.2f}{vs_pandas:>12.1f}"
        if talib is None:
            print(line)
            continue
        ok = all(r >= 1.0 for r in ratios)
        if not ok:
            below.append(name)
        print(line + ("  ok" if ok else "  BELOW TARGET"))
    print()
    if talib is None:
        print("target (TA-Lib time / ours >= 1.0) not checked: TA-Lib is not installed")
    else:
        print("target: TA-Lib time / our time >= 1.0 for every indicator at every size")
        print("all targets met" if not below else "below target: " + ", ".join(below))
    return 0


if __name__ == "__main__":
    sys.exit(main())
