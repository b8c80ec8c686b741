"""Market-level functions over the replay portal, and the two breakdowns'
counting, rounding and ordering rules on small tables."""

from __future__ import annotations

import math
import statistics

import numpy as np
import pandas as pd
import pytest

from tarnwick import market
from tests.replay.data import INDICES, SECTORS, STOCKS

PASS_THROUGH = [
    ("sector_summary", "get_sector_summary", "Get sector summary data."),
    ("quotewall", "get_quotewall", "Get full market watch data."),
    ("get_indices", "get_gaugeboard", "Get indices overview."),
    ("get_homepage_indices", "get_homepage_gaugeboard", "Get indices snapshot from DOV homepage."),
]


def test_module_help():
    assert market.__doc__.startswith("Market-level functions for Tarnwick library.")
    firsts = {name: getattr(market, name).__doc__.splitlines()[0] for name, _, _ in PASS_THROUGH}
    assert firsts == {name: doc for name, _, doc in PASS_THROUGH}
    assert market.top_performers.__doc__.startswith("Get top performers data.\n")
    assert market.get_indices_breakdown.__doc__.splitlines()[0] == (
        "Get complete breakdown of all DOV indices with constituent counts and statistics.")
    assert market.get_sector_breakdown.__doc__.splitlines()[0] == (
        "Get complete breakdown of all DOV sectors with company counts and computed statistics.")


# ---------------------------------------------------------------------------
# Pass-through functions


def test_pass_through_on_the_replay_market(portal):
    assert list(market.sector_summary().index) == list(SECTORS)
    assert len(market.quotewall()) == len(STOCKS)
    assert list(market.get_indices().index) == INDICES
    assert len(market.get_homepage_indices()) > 0
    top = market.top_performers()
    assert list(top) == ["top_gainers", "top_decliners", "top_actives"]
    best = max(STOCKS, key=lambda s: s["change_pct"])["symbol"]
    worst = min(STOCKS, key=lambda s: s["change_pct"])["symbol"]
    busiest = max(STOCKS, key=lambda s: s["volume"])["symbol"]
    assert [t.index[0] for t in top.values()] == [best, worst, busiest]
    assert len(portal.requests_to("/performers")) == 1  # the three categories share the cached page


def test_missing_tables_become_empty_tables(monkeypatch):
    for _, getter, _ in PASS_THROUGH:
        monkeypatch.setattr(market, getter, lambda format: None)
    monkeypatch.setattr(market, "get_performers", lambda category, format: None)
    for name, _, _ in PASS_THROUGH:
        first, second = getattr(market, name)(), getattr(market, name)()
        assert first.shape == (0, 0) and first is not second
    top = market.top_performers()
    assert list(top) == ["top_gainers", "top_decliners", "top_actives"]
    assert all(t.shape == (0, 0) for t in top.values())
    monkeypatch.setattr(market, "get_gaugeboard", lambda format: ["not", "a", "table"])
    assert market.get_indices().shape == (0, 0)


def test_tables_pass_unchanged(monkeypatch):
    no_rows = pd.DataFrame(columns=["HIGH"])
    monkeypatch.setattr(market, "get_gaugeboard", lambda format: no_rows)
    assert market.get_indices() is no_rows
    calls = []
    tables = {"advancers": pd.DataFrame({"PRICE": [1.0]}), "active": pd.DataFrame({"PRICE": [2.0]})}

    def performers(category, format):
        calls.append((category, format))
        return tables.get(category)

    monkeypatch.setattr(market, "get_performers", performers)
    top = market.top_performers()
    assert calls == [("advancers", "dataframe"), ("decliners", "dataframe"), ("active", "dataframe")]
    assert top["top_gainers"] is tables["advancers"] and top["top_actives"] is tables["active"]
    assert top["top_decliners"].shape == (0, 0)


@pytest.mark.parametrize("name", ["top_performers", "sector_summary", "quotewall", "get_indices",
                                  "get_indices_breakdown", "get_sector_breakdown", "get_homepage_indices"])
def test_no_arguments(monkeypatch, name):
    def never(*args, **kwargs):
        raise AssertionError("a getter was called")

    for getter in ("get_performers", "get_sector_summary", "get_quotewall", "get_gaugeboard",
                   "get_homepage_gaugeboard"):
        monkeypatch.setattr(market, getter, never)
    with pytest.raises(TypeError):
        getattr(market, name)(1)


# ---------------------------------------------------------------------------
# Index breakdown


def test_indices_breakdown_on_the_replay_market(portal):
    out = market.get_indices_breakdown()
    counts = {code: sum(code in s["listed_in"] for s in STOCKS) for code in INDICES}
    assert list(out) == ["total_indices", "indices", "total_symbols_analyzed", "unique_symbols"]
    assert out["total_indices"] == len(INDICES)
    assert [(code, n) for code, n, _ in out["indices"]] == sorted(counts.items(), key=lambda kv: -kv[1])
    assert out["total_symbols_analyzed"] == sum(counts.values())
    assert out["unique_symbols"] == len(STOCKS)
    stats = dict((code, s) for code, _, s in out["indices"])["KSE30"]
    assert list(stats) == ["high", "low", "current", "change", "percentage_change"]
    assert stats["low"] <= stats["current"] <= stats["high"]


OVERVIEW = pd.DataFrame({"HIGH": [3.0, 2.0, 1.0, 9.0], "CURRENT": [np.nan, 1.5, 0.5, 8.0]},
                        index=pd.Index(["A", "B", "C", "D"], name="INDEX"))


def members(*symbols):
    return pd.DataFrame({"Name": list(symbols)}, index=pd.Index(list(symbols), name="SYMBOL"))


def test_indices_breakdown_rules(monkeypatch):
    answers = {"A": members("X", "Y"), "B": members("Y", "Z", "W"), "C": members("X", "Z"), "D": None}
    asked = []

    def lookup(code):
        asked.append(code)
        if code == "E":
            raise RuntimeError("down")
        return answers[code]

    overview = pd.concat([OVERVIEW, pd.DataFrame({"HIGH": [1.0], "CURRENT": [1.0]}, index=["E"])])
    monkeypatch.setattr(market, "get_gaugeboard", lambda format: overview)
    monkeypatch.setattr(market, "get_index_constituents", lambda *args: lookup(*args))
    out = market.get_indices_breakdown()
    assert asked == ["A", "B", "C", "D", "E"]
    entries = out["indices"]
    # By count, ties in overview order; a missing or failing member table counts 0 and has no figures.
    assert [(code, n) for code, n, _ in entries] == [("B", 3), ("A", 2), ("C", 2), ("D", 0), ("E", 0)]
    assert entries[1][2]["high"] == 3.0 and math.isnan(entries[1][2]["current"])
    assert entries[3][2] == {} and entries[4][2] == {}
    assert out["total_indices"] == 5 and out["total_symbols_analyzed"] == 7 and out["unique_symbols"] == 4


def test_indices_breakdown_repeated_code(monkeypatch):
    overview = OVERVIEW.iloc[[0, 0, 1]]
    monkeypatch.setattr(market, "get_gaugeboard", lambda format: overview)
    monkeypatch.setattr(market, "get_index_constituents", lambda code: members("X", "Y"))
    out = market.get_indices_breakdown()
    assert out["indices"] == [("A", 2, {}), ("A", 2, {}), ("B", 2, {"high": 2.0, "current": 1.5})]
    assert (out["total_indices"], out["total_symbols_analyzed"], out["unique_symbols"]) == (3, 6, 2)


@pytest.mark.parametrize("overview", [None, pd.DataFrame(columns=["HIGH"]), pd.DataFrame(index=["A"])])
def test_indices_breakdown_without_overview(monkeypatch, overview):
    monkeypatch.setattr(market, "get_gaugeboard", lambda format: overview)
    monkeypatch.setattr(market, "get_index_constituents", None)  # never called
    assert market.get_indices_breakdown() == {"total_indices": 0, "indices": [], "total_symbols_analyzed": 0,
                                              "unique_symbols": 0}


# ---------------------------------------------------------------------------
# Sector breakdown


def test_sector_breakdown_on_the_replay_market(portal):
    out = market.get_sector_breakdown()
    by_code = {code: [s for s in STOCKS if s["sector"] == code] for code in SECTORS}
    assert list(out) == ["total_sectors", "sectors", "total_companies"]
    assert out["total_sectors"] == len(SECTORS) and out["total_companies"] == len(STOCKS)
    assert [e["code"] for e in out["sectors"]] == sorted(SECTORS, key=lambda c: -len(by_code[c]))
    banks = next(e for e in out["sectors"] if e["code"] == "0807")
    assert list(banks) == ["code", "name", "advances", "declines", "unchanged", "turnover", "company_count",
                           "averages"]
    assert banks["name"] == SECTORS["0807"] and banks["company_count"] == len(by_code["0807"])
    assert type(banks["advances"]) is float
    assert list(banks["averages"]) == ["ldcp", "open", "high", "low", "current", "change", "change_%", "volume"]
    assert banks["averages"]["current"] == pytest.approx(
        statistics.mean(s["current"] for s in by_code["0807"]), abs=0.006)
    assert all(type(v) is float for v in banks["averages"].values())


def summary(names, **figures):
    codes = [f"08{i:02d}" for i in range(1, len(names) + 1)]
    return pd.DataFrame({"SECTOR NAME": names, **figures}, index=pd.Index(codes, name="Sector Code"))


def quotes(sectors, **columns):
    symbols = [f"S{i}" for i in range(len(sectors))]
    return pd.DataFrame({"Sector": sectors, **columns}, index=pd.Index(symbols, name="Symbol"))


def breakdown(monkeypatch, summary_table, quote_table):
    calls = []
    monkeypatch.setattr(market, "get_sector_summary", lambda format: calls.append("summary") or summary_table)
    monkeypatch.setattr(market, "get_quotewall", lambda format: calls.append("quotes") or quote_table)
    out = market.get_sector_breakdown()
    assert calls == ["summary", "quotes"]
    return out


def test_sector_breakdown_counts_and_order(monkeypatch):
    sectors = ["A"] * 5 + ["B"] * 12 + ["C"] * 5 + [None, "a", "B "]
    out = breakdown(monkeypatch, summary(["A", "B", "C", "D"], ADVANCE=[12, 1, 0, 3], TURNOVER=[7, 8, 9, 10]),
                    quotes(sectors, Current=[10.0] * len(sectors)))
    # Exact names only; sorted by count, ties in summary order.
    assert [(e["name"], e["company_count"]) for e in out["sectors"]] == [("B", 12), ("A", 5), ("C", 5), ("D", 0)]
    assert out["total_sectors"] == 4 and out["total_companies"] == 22
    a = out["sectors"][1]
    assert a["advances"] == 12.0 and type(a["advances"]) is float
    assert a["declines"] == 0 and type(a["declines"]) is int  # no DECLINE column
    assert type(a["turnover"]) is not float and a["turnover"] == 7  # kept as the summary holds it
    assert out["sectors"][3]["averages"] == {}


def test_sector_breakdown_averages(monkeypatch):
    out = breakdown(monkeypatch, summary(["A"]),
                    quotes(["A", "A", "A", "B"], Current=[10, 11, 11, 50], Volume=[np.nan] * 4,
                           **{"Change %": ["1.005", "x", "2", "9"], "Listed In": [[]] * 4}))
    averages = out["sectors"][0]["averages"]
    # The mean of 10, 11, 11 is rounded; texts are read as numbers where they can be; an all-missing
    # column has no average.
    assert averages == {"current": 10.67, "change_%": 1.5}
    assert all(type(v) is float for v in averages.values())


def test_sector_breakdown_names(monkeypatch):
    out = breakdown(monkeypatch, summary(["", "X", "X"]), quotes(["", "X", "X", "Y"]))
    assert [(e["code"], e["company_count"]) for e in out["sectors"]] == [("0802", 2), ("0803", 2), ("0801", 1)]
    assert out["total_companies"] == 5  # companies of a repeated name count once for each
    nameless = breakdown(monkeypatch, summary(["X"], ADVANCE=[1]).drop(columns=["SECTOR NAME"]), quotes(["0801"]))
    assert nameless["sectors"][0]["name"] == "0801" and nameless["sectors"][0]["company_count"] == 1


@pytest.mark.parametrize("quote_table", [None, quotes(["A"]).drop(columns=["Sector"]).assign(Current=[1.0])])
def test_sector_breakdown_without_quote_sectors(monkeypatch, quote_table):
    # No quote table at all counts as one without a Sector column: the summary's figures, no companies.
    out = breakdown(monkeypatch, summary(["A", "B"], ADVANCE=[4, 5], DECLINE=[1, 2], UNCHANGE=[0, 1],
                                         TURNOVER=[1.5, 2.5]), quote_table)
    assert out["total_sectors"] == 2 and out["total_companies"] == 0
    assert [(e["name"], e["advances"], e["declines"], e["turnover"], e["company_count"], e["averages"])
            for e in out["sectors"]] == [("A", 4.0, 1.0, 1.5, 0, {}), ("B", 5.0, 2.0, 2.5, 0, {})]


@pytest.mark.parametrize("summary_table", [None, summary([]), pd.DataFrame(index=["0801"])])
def test_sector_breakdown_without_summary(monkeypatch, summary_table):
    out = breakdown(monkeypatch, summary_table, quotes(["A"]))
    assert out == {"total_sectors": 0, "sectors": [], "total_companies": 0}


def test_sector_breakdown_errors_reach_the_caller(monkeypatch):
    with pytest.raises(ValueError):
        breakdown(monkeypatch, summary(["A"], ADVANCE=["many"]), quotes(["A"]))
