import pytest
from bs4 import BeautifulSoup

from tarnwick.core.symbol_parser import parse_symbol_from_td


@pytest.mark.parametrize(
    "cell,symbol,tags",
    [
        ('<td><a href="/company/OGDC"><strong>OGDC</strong></a></td>', "OGDC", []),
        ('<td><a href="/company/HUBC"><strong>HUBC</strong></a> <span class="tag">XD</span></td>', "HUBC", ["XD"]),
        ("<td><strong>PSO</strong><span>XD</span><span>NC</span></td>", "PSO", ["XD", "NC"]),
        ("<td> 786 </td>", "786", []),
        ("<td>kel <i>xr</i></td>", "KEL", ["XR"]),
        ("<td><b>TRG</b> <span>DC</span> <span>note</span></td>", "TRG", ["DC"]),
        ("<td></td>", "", []),
        # text strict UTF-8 cannot hold is kept, as the interpreter keeps it
        ("<td><b>og\ud800</b> xd</td>", "OG\ud800", ["XD"]),
    ],
)
def test_symbol_and_tags(cell, symbol, tags):
    td = BeautifulSoup(cell, "html.parser").find("td")
    assert parse_symbol_from_td(td) == {"symbol": symbol, "tags": tags}
