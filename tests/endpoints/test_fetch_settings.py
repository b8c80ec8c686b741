"""The time-out and cache lifetime each market-wide and index getter hands the
shared page fetcher, seen by a recorder put in the place of the module's
fetch function while the getter runs against the replay portal."""

from __future__ import annotations

import pytest

from tarnwick.endpoints import bidladder, gaugeboard, indices, performers, quotewall, sectors

# module, getter and its arguments, time-out (float seconds), cache lifetime (int seconds)
CASES = [
    (quotewall, "get_quotewall", (), 30.0, 30),
    (quotewall, "get_symbol_quote", ("OGDC",), 30.0, 30),
    (bidladder, "get_orderbook", (), 30.0, 30),
    (bidladder, "get_symbol_orderbook", ("KEL",), 30.0, 30),
    (bidladder, "get_symbols", (), 30.0, 300),
    (performers, "get_performers", ("decliners",), 30.0, 30),
    (performers, "get_top_gainers", (), 30.0, 30),
    (performers, "get_top_losers", (), 30.0, 30),
    (performers, "get_most_active", (), 30.0, 30),
    (sectors, "get_sector_summary", (), 30.0, 300),
    (sectors, "get_sector_summary", ("0801",), 30.0, 300),
    (sectors, "get_sector_constituents", ("0801",), 30.0, 300),
    (indices, "get_index", ("KSE30",), 30.0, 300),
    (indices, "get_all_indices", (), 30.0, 300),
    (gaugeboard, "get_gaugeboard", (), 30.0, 300),
    (gaugeboard, "get_index_overview", ("KSE100",), 30.0, 300),
    (gaugeboard, "get_homepage_gaugeboard", (), 30.0, 60),
]


@pytest.mark.parametrize("module, getter, args, timeout, ttl", CASES,
                         ids=[f"{c[1]}{c[2]}" for c in CASES])
def test_time_out_and_cache_lifetime(portal, monkeypatch, module, getter, args, timeout, ttl):
    real, calls = module.fetch_html, []

    def recorder(*a, **kw):
        calls.append((a, kw))
        return real(*a, **kw)

    monkeypatch.setattr(module, "fetch_html", recorder)
    assert getattr(module, getter)(*args) is not None
    assert calls
    for a, kw in calls:
        assert len(a) == 1  # the address alone by position, the rest as keywords
        assert kw == {"timeout": timeout, "ttl": ttl}
        assert type(kw["timeout"]) is float and type(kw["ttl"]) is int
