"""The insight engine's rules written out directly in Python over the
pandas/numpy formulas of reference.py, step by step as they are documented
(missing volatility warm-up read as 0; a missing price or 20-day average casts
no moving-average vote; a moderate bullish market needs at least as many
buyers as sellers). The tests compare the native engine with these on the
replay end-of-day series and on random tables of the lengths where the rules
change.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd

from tests.analysis import reference as ref

DASH = " \u2014 "


def _last(series, default=None):
    if len(series) == 0:
        if default is None:
            raise IndexError("empty")
        return default
    return series.iloc[-1]


def _price(df):
    return df[ref.price_column(df)].iloc[-1]


def _mean_volatility(df):
    vol = ref.volatility(df)
    return vol.fillna(0).mean() if len(vol) else np.nan


def _first(pairs, otherwise=None):
    for holds, text in pairs:
        if holds:
            return text
    return otherwise


def interpret_stock(df, symbol=None, risk_free_rate=0.08):
    if df is None or df.empty:
        return {"symbol": symbol, "error": "No data available", "insights": ["Insufficient data for analysis"]}
    if len(df) < 5:
        return {"symbol": symbol, "error": "Insufficient data points",
                "insights": [f"Need at least 5 data points, got {len(df)}"]}
    try:
        vol = _mean_volatility(df)
        total = _last(ref.cumulative_returns(df))
        sharpe = ref.sharpe_ratio(df, risk_free_rate)
        sortino = ref.sortino_ratio(df, risk_free_rate)
        mdd = ref.max_drawdown(df)
        win = ref.win_rate(df)
        ann_ret = ref.annualized_return(df)
        ann_vol = ref.annualized_volatility(df)
        try:
            rsi = _last(ref.rsi(df), 50.0)
        except Exception:
            rsi = 50.0
        try:
            line, signal, hist = ref.macd(df)
            macd_val, signal_val = _last(line, 0.0), _last(signal, 0.0)
        except Exception:
            macd_val, signal_val, hist = 0.0, 0.0, pd.Series([0.0])
        try:
            _, upper, lower = ref.bollinger_bands(df)
            if len(upper) and len(lower):
                with np.errstate(all="ignore"):
                    band = (np.float64(_price(df)) - lower.iloc[-1]) / (upper.iloc[-1] - lower.iloc[-1])
            else:
                band = 0.5
        except Exception:
            band = 0.5
        found = [
            _first([(vol > 0.03, "High volatility" + DASH + "price fluctuates significantly."),
                    (vol < 0.015, "Low volatility" + DASH + "relatively stable price movement.")],
                   "Moderate volatility" + DASH + "balanced price movement."),
            _first([(sharpe < 0, "Negative Sharpe ratio" + DASH + "poor risk-adjusted returns."),
                    (sharpe > 1, "Strong Sharpe ratio" + DASH + "outperforming on risk-adjusted basis."),
                    (sharpe > 0.5, "Good Sharpe ratio" + DASH + "decent risk-adjusted performance.")],
                   "Weak Sharpe ratio" + DASH + "underperforming on risk-adjusted basis."),
            _first([(total > 0.2, "Strong uptrend" + DASH + "over 20% cumulative gain during period."),
                    (total > 0.1, "Moderate uptrend" + DASH + "positive performance observed."),
                    (total < -0.1, "Significant downtrend" + DASH + "substantial losses during period."),
                    (total < -0.05, "Mild downtrend" + DASH + "slight negative performance.")],
                   "Sideways movement" + DASH + "minimal price change."),
            _first([(mdd < -0.2, "High drawdown risk" + DASH + "significant peak-to-trough losses."),
                    (mdd < -0.1, "Moderate drawdown risk" + DASH + "notable peak-to-trough losses.")],
                   "Low drawdown risk" + DASH + "relatively stable performance."),
            _first([(win > 0.6, "High win rate" + DASH + "majority of trading days are positive."),
                    (win < 0.4, "Low win rate" + DASH + "majority of trading days are negative.")],
                   "Balanced win rate" + DASH + "mixed daily performance."),
            _first([(rsi > 70, "Overbought conditions" + DASH + "RSI suggests potential reversal."),
                    (rsi < 30, "Oversold conditions" + DASH + "RSI suggests potential bounce."),
                    (rsi > 50, "Bullish momentum" + DASH + "RSI indicates upward pressure.")],
                   "Bearish momentum" + DASH + "RSI indicates downward pressure."),
        ]
        if macd_val > signal_val and hist.iloc[-1] > 0:
            found.append("Bullish MACD signal" + DASH + "momentum turning positive.")
        elif macd_val < signal_val and hist.iloc[-1] < 0:
            found.append("Bearish MACD signal" + DASH + "momentum turning negative.")
        found.append(_first([(band > 0.8, "Near upper Bollinger Band" + DASH + "potential resistance level."),
                             (band < 0.2, "Near lower Bollinger Band" + DASH + "potential support level.")]))
        found.append(_first([(sortino > 1, "Excellent downside risk management" + DASH + "strong Sortino ratio."),
                             (sortino > 0.5, "Good downside risk management" + DASH + "decent Sortino ratio.")]))
        return {"symbol": symbol, "volatility": vol, "total_return": total, "annualized_return": ann_ret,
                "annualized_volatility": ann_vol, "sharpe_ratio": sharpe, "sortino_ratio": sortino,
                "max_drawdown": mdd, "win_rate": win, "rsi": rsi, "macd": macd_val, "macd_signal": signal_val,
                "bollinger_position": band, "insights": [t for t in found if t]}
    except Exception as e:
        return {"symbol": symbol, "error": str(e),
                "insights": ["Error in analysis - insufficient data or calculation error"]}


def generate_trading_signals(df, symbol=None):
    if df is None or df.empty or len(df) < 5:
        n = 0 if df is None else len(df)
        return {"symbol": symbol, "primary_signal": "HOLD", "confidence": 0,
                "signals": ["Insufficient data for signal generation"],
                "error": f"Need at least 5 data points for signal analysis, got {n}"}
    try:
        bull, bear, messages = 0, 0, []

        def vote(bullish, bearish, texts):
            nonlocal bull, bear
            if bullish:
                bull += 1
                messages.append(texts[0] + DASH + "BUY signal")
            elif bearish:
                bear += 1
                messages.append(texts[1] + DASH + "SELL signal")

        rsi = ref.rsi(df)
        if len(rsi):
            vote(rsi.iloc[-1] < 30, rsi.iloc[-1] > 70, ("RSI Oversold", "RSI Overbought"))
        line, signal, hist = ref.macd(df)
        if len(line) and len(signal):
            vote(line.iloc[-1] > signal.iloc[-1] and hist.iloc[-1] > 0,
                 line.iloc[-1] < signal.iloc[-1] and hist.iloc[-1] < 0, ("MACD Bullish", "MACD Bearish"))
        ma = ref.moving_average(df, 20)
        if len(ma):
            price, avg = _price(df), ma.iloc[-1]
            if not (pd.isna(price) or pd.isna(avg)):
                vote(price > avg, price <= avg, ("Price above 20-day MA", "Price below 20-day MA"))
        _, upper, lower = ref.bollinger_bands(df)
        if len(upper) and len(lower):
            price = _price(df)
            vote(price < lower.iloc[-1], price > upper.iloc[-1], ("Price below Lower BB", "Price above Upper BB"))
        total = bull + bear
        if total == 0:
            primary, confidence = "HOLD", 0.0
        elif bull > bear:
            primary, confidence = "BUY", max(bull / 4, bull / total)
        elif bear > bull:
            primary, confidence = "SELL", max(bear / 4, bear / total)
        else:
            primary, confidence = "HOLD", min(bull, bear) / 4
        return {"symbol": symbol, "primary_signal": primary, "confidence": max(0.0, min(1.0, confidence)),
                "bullish_signals": bull, "bearish_signals": bear, "signals": messages}
    except Exception as e:
        return {"symbol": symbol, "primary_signal": "HOLD", "confidence": 0,
                "signals": ["Error in signal generation"], "error": str(e)}


def detect_patterns(df, symbol=None):
    if df is None or df.empty or len(df) < 5:
        n = 0 if df is None else len(df)
        return {"symbol": symbol, "patterns": ["Insufficient data for pattern detection"],
                "error": f"Need at least 5 data points for pattern analysis, got {n}"}
    try:
        found = []
        recent = df.tail(20)
        price = recent[ref.price_column(df)].iloc[-1]
        ma20 = ref.moving_average(df, 20)
        if len(df) >= 50:
            ma50 = ref.moving_average(df, 50)
            if ma20.iloc[-1] > ma50.iloc[-1] and ma20.iloc[-2] <= ma50.iloc[-2]:
                found.append("Golden Cross" + DASH + "20-day MA crossed above 50-day MA (bullish signal)")
            elif ma20.iloc[-1] < ma50.iloc[-1] and ma20.iloc[-2] >= ma50.iloc[-2]:
                found.append("Death Cross" + DASH + "20-day MA crossed below 50-day MA (bearish signal)")
        mid, upper, lower = ref.bollinger_bands(df)
        with np.errstate(all="ignore"):
            width = (upper.iloc[-1] - lower.iloc[-1]) / mid.iloc[-1]
        if width < 0.1:
            found.append("Bollinger Squeeze" + DASH + "low volatility, potential breakout ahead")
        elif price > upper.iloc[-1]:
            found.append("Above Upper Bollinger Band" + DASH + "potential overbought condition")
        elif price < lower.iloc[-1]:
            found.append("Below Lower Bollinger Band" + DASH + "potential oversold condition")
        rsi = ref.rsi(df).iloc[-1]
        text = _first([(rsi > 80, "Extreme Overbought" + DASH + "RSI above 80, strong reversal risk"),
                       (rsi < 20, "Extreme Oversold" + DASH + "RSI below 20, strong bounce potential"),
                       (rsi > 70, "Overbought Territory" + DASH + "RSI above 70, caution advised"),
                       (rsi < 30, "Oversold Territory" + DASH + "RSI below 30, potential buying opportunity")])
        if text:
            found.append(text)
        line, signal, _ = ref.macd(df)
        if line.iloc[-1] > signal.iloc[-1] and line.iloc[-2] <= signal.iloc[-2]:
            found.append("MACD Bullish Crossover" + DASH + "momentum turning positive")
        elif line.iloc[-1] < signal.iloc[-1] and line.iloc[-2] >= signal.iloc[-2]:
            found.append("MACD Bearish Crossover" + DASH + "momentum turning negative")
        vol_col = "VOLUME" if "VOLUME" in df.columns else "Volume" if "Volume" in df.columns else None
        if vol_col:
            volume, avg = df[vol_col].iloc[-1], df[vol_col].rolling(20).mean().iloc[-1]
            if pd.notna(volume) and pd.notna(avg) and avg > 0:
                if volume > avg * 1.5:
                    found.append("High Volume" + DASH + "unusual trading activity detected")
                elif volume < avg * 0.5:
                    found.append("Low Volume" + DASH + "reduced trading interest")
        last5 = ref.returns(df).tail(5)
        if len(last5) > 4:
            if (last5 > 0).all():
                found.append("5-Day Winning Streak" + DASH + "consecutive positive days")
            elif (last5 < 0).all():
                found.append("5-Day Losing Streak" + DASH + "consecutive negative days")
        return {"symbol": symbol, "patterns": found or ["No significant patterns detected in current data"],
                "analysis_period": f"Last {len(recent)} days"}
    except Exception as e:
        return {"symbol": symbol, "patterns": ["Error in pattern detection"], "error": str(e)}


def interpret_portfolio(portfolio_data, risk_free_rate=0.08):
    if not portfolio_data:
        return {"error": "No portfolio data provided"}
    individual = {s: interpret_stock(df, s, risk_free_rate) for s, df in portfolio_data.items()}
    valid = {s: df for s, df in portfolio_data.items() if df is not None and not df.empty}
    if not valid:
        return {"individual_insights": individual, "portfolio_insights": ["No valid data for portfolio analysis"],
                "error": "Insufficient data for portfolio analysis"}
    vols = {s: _mean_volatility(df) for s, df in valid.items()}
    sharpe = {s: ref.sharpe_ratio(df, risk_free_rate) for s, df in valid.items()}
    found, avg_corr = [], 0
    symbols = list(valid)
    if len(symbols) >= 2:
        mags = []
        for i, a in enumerate(symbols):
            for b in symbols[i + 1:]:
                c = ref.correlation(valid[a], valid[b])
                if not math.isnan(c):
                    mags.append(abs(c))
        avg_corr = float(np.mean(mags)) if mags else 0
        found.append(_first([(avg_corr < 0.3, "Well-diversified portfolio" + DASH + "low correlation between holdings."),
                             (avg_corr > 0.7, "Concentrated portfolio" + DASH + "high correlation between holdings.")],
                            "Moderately diversified portfolio" + DASH + "balanced correlation structure."))
    best = max(symbols, key=lambda s: -math.inf if math.isnan(sharpe[s]) else sharpe[s])
    worst = min(symbols, key=lambda s: math.inf if math.isnan(sharpe[s]) else sharpe[s])
    if sharpe[best] > 1:
        found.append(f"Best performer: {best} with strong risk-adjusted returns.")
    elif sharpe[best] > 0:
        found.append(f"Best performer: {best} with positive risk-adjusted returns.")
    if sharpe[worst] < 0:
        found.append(f"Underperformer: {worst} showing negative risk-adjusted returns.")
    avg_vol = float(np.mean(list(vols.values())))
    text = _first([(avg_vol > 0.03, "High portfolio volatility" + DASH + "consider risk management strategies."),
                   (avg_vol < 0.015, "Low portfolio volatility" + DASH + "conservative risk profile.")])
    if text:
        found.append(text)
    return {"individual_insights": individual, "portfolio_insights": found,
            "portfolio_metrics": {"avg_correlation": avg_corr, "avg_volatility": avg_vol,
                                  "best_performer": best if sharpe[best] > -math.inf else None,
                                  "worst_performer": worst if sharpe[worst] < math.inf else None}}


def market_sentiment_analysis(market_data):
    if not market_data:
        return {"error": "No market data provided"}
    counts = {"BUY": 0, "SELL": 0, "other": 0}
    individual = {}
    for symbol, df in market_data.items():
        if df is None or df.empty:
            continue
        report = generate_trading_signals(df, symbol)
        individual[symbol] = {"signal": report["primary_signal"], "confidence": report["confidence"]}
        counts[report["primary_signal"] if report["primary_signal"] in ("BUY", "SELL") else "other"] += 1
    total = sum(counts.values())
    if total == 0:
        return {"error": "No valid data for sentiment analysis"}
    bull, bear = counts["BUY"] / total, counts["SELL"] / total
    overall, strength = _first([(bull > 0.6, ("BULLISH", "Strong")),
                                (bull > 0.4 and bull >= bear, ("BULLISH", "Moderate")),
                                (bear > 0.6, ("BEARISH", "Strong")),
                                (bear > 0.4, ("BEARISH", "Moderate"))], ("NEUTRAL", "Mixed"))
    return {"overall_sentiment": overall, "sentiment_strength": strength, "bullish_stocks": counts["BUY"],
            "bearish_stocks": counts["SELL"], "neutral_stocks": counts["other"], "bullish_ratio": bull,
            "bearish_ratio": bear, "individual_sentiments": individual,
            "analysis_summary": f"{overall} market sentiment with {strength.lower()} conviction"}


def assert_same_result(ours, theirs, rel=1e-9):
    """Same keys in the same order, equal texts, integers and types of the
    counts and confidences, numbers within `rel` (NaN where NaN)."""
    if isinstance(theirs, dict):
        assert isinstance(ours, dict) and list(ours) == list(theirs), (list(ours), list(theirs))
        for key in theirs:
            assert_same_result(ours[key], theirs[key], rel)
    elif isinstance(theirs, list):
        assert ours == theirs
    elif isinstance(theirs, (str, bool)) or theirs is None:
        assert ours == theirs
    elif isinstance(theirs, int) and not isinstance(theirs, bool):
        assert type(ours) is int and ours == theirs
    else:
        assert isinstance(ours, float), type(ours)
        if math.isnan(theirs):
            assert math.isnan(ours)
        else:
            assert math.isclose(ours, theirs, rel_tol=rel, abs_tol=1e-12), (ours, theirs)
