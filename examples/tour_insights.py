"""Tour section: the insight engine on end-of-day series.

Fetches the end-of-day feeds of the replay market's symbols from the portal at
``base_url`` through the fetching layer, turns each into a table with the feed
parser, and prints the interpretation, trading signal and patterns of one
symbol, then the sentiment of the whole market.
"""

from __future__ import annotations

import math

from tarnwick.analysis import insights
from tarnwick.core.fetchers import fetch_json
from tarnwick.core.parsers import parse_timeseries_eod_json
from tarnwick.endpoints import constants

SYMBOL = "OGDC"
# the symbols whose end-of-day feeds the replay portal serves
MARKET = ("OGDC", "PPL", "HUBC", "ENGRO", "LUCK")

FIGURES = [
    ("volatility", "daily volatility (30-day mean)", "{:.2%}"),
    ("total_return", "total return", "{:+.2%}"),
    ("annualized_return", "annualized return", "{:+.2%}"),
    ("annualized_volatility", "annualized volatility", "{:.2%}"),
    ("sharpe_ratio", "Sharpe ratio (8 % risk-free)", "{:.3f}"),
    ("sortino_ratio", "Sortino ratio", "{:.3f}"),
    ("max_drawdown", "maximum drawdown", "{:.2%}"),
    ("win_rate", "share of up days", "{:.2%}"),
    ("rsi", "RSI (14)", "{:.1f}"),
    ("macd", "MACD line", "{:.3f}"),
    ("macd_signal", "MACD signal line", "{:.3f}"),
    ("bollinger_position", "place within the bands (0-1)", "{:.2f}"),
]


def _shown(value: float, pattern: str) -> str:
    return "n/a" if value is None or math.isnan(value) else pattern.format(value)


def _history(symbol: str):
    return parse_timeseries_eod_json(fetch_json(constants.get_timeseries_eod_url(symbol), timeout=10.0))


def run(base_url: str) -> None:
    print("\n" + "=" * 78 + f"\nInsights: {SYMBOL}'s end-of-day series and the sentiment of the market\n" + "=" * 78)
    market = {symbol: _history(symbol) for symbol in MARKET}
    df = market[SYMBOL]
    print(f"{len(df):,} daily rows of {SYMBOL}, {df.index[0]:%Y-%m-%d} to {df.index[-1]:%Y-%m-%d}")

    report = insights.interpret_stock(df, SYMBOL)
    print("\nInterpretation:")
    for key, label, pattern in FIGURES:
        print(f"  {label:<32}{_shown(report[key], pattern):>12}")
    for finding in report["insights"]:
        print(f"  - {finding}")

    signal = insights.generate_trading_signals(df, SYMBOL)
    print(f"\nTrading signal: {signal['primary_signal']} with confidence {signal['confidence']:.0%} "
          f"({signal['bullish_signals']} bullish, {signal['bearish_signals']} bearish votes)")
    for message in signal["signals"]:
        print(f"  - {message}")

    patterns = insights.detect_patterns(df, SYMBOL)
    print(f"\nPatterns ({patterns['analysis_period'].lower()}):")
    for pattern in patterns["patterns"]:
        print(f"  - {pattern}")

    mood = insights.market_sentiment_analysis(market)
    print(f"\nMarket sentiment over {len(mood['individual_sentiments'])} symbols: {mood['analysis_summary']}")
    print(f"  {mood['bullish_stocks']} buy, {mood['bearish_stocks']} sell, {mood['neutral_stocks']} hold "
          f"(bullish share {mood['bullish_ratio']:.0%}, bearish share {mood['bearish_ratio']:.0%})")
    for symbol, entry in mood["individual_sentiments"].items():
        print(f"  {symbol:<8}{entry['signal']:<6}{entry['confidence']:>6.0%}")
