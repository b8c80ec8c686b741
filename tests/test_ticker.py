"""DOVTicker end to end over the replay portal."""

from __future__ import annotations

import pytest

from tarnwick import ticker
from tarnwick.ticker import DOVTicker, Ticker


@pytest.mark.parametrize("given, stored", [(" hbl\t", "HBL"), ("ogdc", "OGDC"), ("", ""), ("   ", "")])
def test_symbol_is_upper_cased_and_stripped(portal, given, stored):
    t = DOVTicker(given)
    assert t.symbol == stored and t.__dict__ == {"symbol": stored}
    assert portal.log == []  # nothing is fetched when an object is made


class Text(str):
    pass


@pytest.mark.parametrize("symbol", [None, 5, Text("HBL")])
def test_symbol_must_be_exactly_text(portal, symbol):
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        DOVTicker(symbol)
    assert portal.log == []


def test_alias_is_the_same_class():
    assert Ticker is DOVTicker and isinstance(Ticker(symbol="kel"), DOVTicker)
    assert DOVTicker.__bases__ == (object,) and ticker.DOVTicker.__module__ == "tarnwick.ticker"
