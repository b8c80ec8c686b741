"""The index-members getter over the replay portal."""

from __future__ import annotations

import pytest

from tarnwick.endpoints import index_constituents
from tests.replay.data import STOCKS


@pytest.mark.parametrize("code", ["KSE30", "UPP9", "BKTI"])
def test_members(portal, code):
    table = index_constituents.get_index_constituents(code)
    assert set(table.index) == {s["symbol"] for s in STOCKS if code in s["listed_in"]}
    assert portal.requests_to(f"/indices/{code}")


@pytest.mark.parametrize("code", ["", ".", "..", "KSE30/..", "NOPE", "kse30"])
def test_codes_that_name_no_live_index(portal, code):
    # Only codes of the live index list reach an index page; nothing else is asked for.
    assert index_constituents.get_index_constituents(code) is None
    assert [r.path for r in portal.log] == ["/indices"]


def test_code_must_be_text(portal):
    with pytest.raises(TypeError, match="Argument 'code' has incorrect type"):
        index_constituents.get_index_constituents(None)
    assert portal.log == []
