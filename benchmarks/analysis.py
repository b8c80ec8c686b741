"""Analysis benchmarks: every public function of tarnwick.analysis.stats,
.indicators and .performance against a direct pandas/numpy computation of the
same formula (tests/analysis/reference.py), measured in the same run on 1,250
and 12,500 daily rows. Prints the ratio reference time / our time.

Targets: the multi-step functions (marked *) at least 5x faster than the
reference on 1,250 rows; no function slower than its reference at either size.

    PYTHONPATH=build/<dir>/pkg python benchmarks/analysis.py [function names...]
"""

from __future__ import annotations

import sys
import timeit
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from tests.analysis import reference as ref  # noqa: E402

from tarnwick.analysis import indicators, performance, stats  # noqa: E402

SIZES = (1_250, 12_500)

# (module, function, extra arguments, multi-step); "two" marks the functions
# of two tables, "dict" the correlation matrix.
CASES = [
    (stats, "returns", (), False),
    (stats, "volatility", (), False),
    (stats, "skewness", (), False),
    (stats, "kurtosis", (), False),
    (stats, "var", (), False),
    (stats, "cvar", (), False),
    (stats, "autocorrelation", (), False),
    (stats, "correlation", "two", False),
    (stats, "correlation_matrix", "dict", False),
    (stats, "beta", "two", False),
    (indicators, "moving_average", (), False),
    (indicators, "exponential_moving_average", (), False),
    (indicators, "bollinger_bands", (), True),
    (indicators, "rsi", (), True),
    (indicators, "macd", (), True),
    (indicators, "stochastic", (), True),
    (indicators, "williams_r", (), True),
    (indicators, "atr", (), True),
    (indicators, "adx", (), True),
    (indicators, "cci", (), True),
    (indicators, "obv", (), True),
    (indicators, "vwap", (), True),
    (performance, "cumulative_returns", (), False),
    (performance, "annualized_return", (), False),
    (performance, "annualized_volatility", (), False),
    (performance, "sharpe_ratio", (), False),
    (performance, "sortino_ratio", (), False),
    (performance, "win_rate", (), False),
    (performance, "profit_loss_ratio", (), False),
    (performance, "drawdown", (), True),
    (performance, "max_drawdown", (), True),
    (performance, "drawdown_duration", (), True),
    (performance, "calmar_ratio", (), True),
    (performance, "recovery_factor", (), True),
    (performance, "information_ratio", "two", False),
    (performance, "treynor_ratio", "two", False),
    (performance, "jensen_alpha", "two", False),
    (performance, "performance_summary", (), True),
]


def best_time(fn, budget: float = 0.15) -> float:
    """Seconds per call: the best of 5 runs of an auto-sized loop."""
    timer = timeit.Timer(fn)
    number, elapsed = timer.autorange()
    number = max(1, int(number * budget / max(elapsed, 1e-9) / 5))
    return min(timer.repeat(repeat=5, number=number)) / number


def calls(mod, name, extra, tables):
    ours, theirs = getattr(mod, name), getattr(ref, name)
    df, other, several = tables
    if extra == "two":
        return (lambda: ours(df, other)), (lambda: theirs(df, other))
    if extra == "dict":
        return (lambda: ours(several)), (lambda: theirs(several))
    return (lambda: ours(df, *extra)), (lambda: theirs(df, *extra))


def main() -> None:
    warnings.simplefilter("ignore")
    data = {}
    for n in SIZES:
        df = ref.price_table(n, seed=1, gaps=0.01)
        data[n] = (df, ref.price_table(n, seed=2, gaps=0.01), {f"S{i}": ref.price_table(n, seed=10 + i) for i in range(5)})

    head = f"{'function':<30}" + "".join(f"{f'{n:,} rows: ref / ours':>34}{'ratio':>8}" for n in SIZES) + "  verdict"
    print(head)
    print("-" * len(head))
    failures = []
    only = set(sys.argv[1:])
    for mod, name, extra, multi in CASES:
        if only and name not in only:
            continue
        line = f"{name + (' *' if multi else ''):<30}"
        ratios = []
        for n in SIZES:
            ours, theirs = calls(mod, name, extra, data[n])
            t_ours, t_ref = best_time(ours), best_time(theirs)
            ratio = t_ref / t_ours
            ratios.append(ratio)
            line += f"{t_ref * 1e6:>16,.1f} us / {t_ours * 1e6:>9,.1f} us{ratio:>8.1f}"
        ok = all(r >= 1.0 for r in ratios) and (not multi or ratios[0] >= 5.0)
        if not ok:
            failures.append(name)
        print(line + ("  ok" if ok else "  BELOW TARGET"))
    print()
    print("* multi-step: target >= 5x on 1,250 rows; every function: target >= 1x at both sizes")
    print("all targets met" if not failures else "below target: " + ", ".join(failures))


if __name__ == "__main__":
    main()
