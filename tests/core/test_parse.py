"""Value cleaners and page-fragment extractors of tarnwick.core.parse."""
import re

import pandas as pd
import pytest
from bs4 import BeautifulSoup

from tarnwick.core import parse

EN_DASH, EM_DASH, NBSP = "\u2013", "\u2014", "\u00a0"


class Str(str):
    pass


# ---- value cleaners -----------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("", None),
    ("   ", None),
    ("-", None),
    (" - ", None),
    (NBSP + "-" + NBSP, None),
    ("--", "--"),
    (EN_DASH, EN_DASH),
    (EM_DASH, EM_DASH),
    ("  Open  ", "Open"),
    ("N/A", "N/A"),
])
def test_clean_text(text, expected):
    assert parse.clean_text(text) == expected


@pytest.mark.parametrize("value, expected", [
    ("1,234.56", 1234.56),
    (" 1,234 ", 1234.0),
    ("-3.5", -3.5),
    ("1e3", 1000.0),
    ("1_000", 1000.0),
    ("1,,2", 12.0),
    ("1, 234", None),
    ("1.2K", None),
    ("(1,234)", None),
    ("12.5%", None),
    ("Rs. 100", None),
    ("-", None),
    ("", None),
])
def test_parse_number(value, expected):
    assert parse.parse_number(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("1.15%", 1.15),
    ("-7.57%", -7.57),
    ("12.5 %", 12.5),
    ("%5", 5.0),
    ("1,234%", None),
    ("12.5", None),
    ("%", None),
    ("(-7.57%)", None),
    ("", None),
])
def test_parse_percentage(value, expected):
    assert parse.parse_percentage(value) == expected


@pytest.mark.parametrize("value, expected", [
    ("82 - 114", (82.0, 114.0)),
    ("82.50-114.00", (82.5, 114.0)),
    ("1,234.5 - 1,300", (1234.5, 1300.0)),
    ("114 - 82", (114.0, 82.0)),          # never sorted
    ("-5 - 10", (5.0, 10.0)),             # numbers are unsigned
    ("Range: 10 - 20 PKR", (10.0, 20.0)),
    ("1 - 2 - 3", (1.0, 2.0)),
    ("1,23 - 4", (123.0, 4.0)),
    # dates are not ranges
    ("2024-01-15", None),
    ("15-01-2024", None),
    ("Listed: 2024-01-15", None),
    ("82 " + EN_DASH + " 114", None),
    ("82 to 114", None),
    ("82", None),
    ("-", None),
])
def test_parse_range(value, expected):
    result = parse.parse_range(value)
    assert result == expected
    if expected is not None:
        assert type(result) is tuple


# Range and date texts that almost match, each read as the reference below
# reads it with the original patterns (Python's `re`), whose search costs the
# square of a long run of digits (or of comma groups) without a hyphen after
# it.
RANGE = r"(\d+(?:,\d+)*(?:\.\d+)?)\s*-\s*(\d+(?:,\d+)*(?:\.\d+)?)"
DATE = r"\d+-\d+-\d+"
NEAR_MISS_RANGES = [
    "1" * 1000 + "-x", "1" * 1000 + " - 2", "1," * 500 + "-x", "12," * 300 + "5 - 6", "x" + "1-" * 500, "1" * 1000,
    "1" * 500 + "-" + "2" * 500 + "-x", "1-" + "2" * 1000 + "-3", "1.5,3-4", "x,3-4", ",3-4", "1,,3-4", "1.2.3-4",
    "1,2.3-4", "12,3,-4", "1 -  2", "1- 2-3", "x1-2-3", "a 1-2 b", "1.-2", "1 -\t\u00a02", "1\u22122 - 3",
    "\u0661\u0662-\u0663", "\u0661,\u0662\u0663 - 4", "2024-01-15 1-2", "1-2 2024-01-15", "1-2-", "1--2",
    "1,234.5 - 1,300", "-5 - 10",
]


def range_reference(value):
    c = value.strip()
    match = re.search(RANGE, c) if c not in ("", "-") else None
    if not match or re.compile(DATE).match(c, match.start()):
        return None
    return float(match.group(1).replace(",", "")), float(match.group(2).replace(",", ""))


def by_type_reference(value):
    if parse.parse_number(value) is not None:
        return parse.parse_number(value)
    return value.strip() if re.search(DATE, value) else range_reference(value)


def test_ranges_and_dates_that_almost_match():
    # The original patterns give the same values, only at the square of the
    # text's length.
    keys = [(i, v[:20], len(v)) for i, v in enumerate(NEAR_MISS_RANGES)]
    assert dict(zip(keys, map(parse.parse_range, NEAR_MISS_RANGES))) == dict(
        zip(keys, map(range_reference, NEAR_MISS_RANGES)))
    assert dict(zip(keys, (parse._clean_value_by_type("Range", v) for v in NEAR_MISS_RANGES))) == dict(
        zip(keys, map(by_type_reference, NEAR_MISS_RANGES)))


@pytest.mark.parametrize("value, expected", [
    ("12.5%", 12.5),
    ("-1.5%", -1.5),
    ("82 - 114", (82.0, 114.0)),
    ("1,234", 1234.0),
    # signed plain numbers are numbers, not failed ranges
    ("-1.5", -1.5),
    ("-12", -12.0),
    ("-1,234.5", -1234.5),
    # a date keeps its text instead of becoming a pair
    ("2024-01-15", "2024-01-15"),
    ("A-B", None),
    ("12.5% - 15%", None),
    ("Rs. 1,234", None),
    ("1.2M", None),
    ("N/A", "N/A"),
    (EM_DASH, EM_DASH),
    ("", None),
    ("-", None),
])
@pytest.mark.parametrize("label", ["Open", ""])
def test_clean_value_by_type(label, value, expected):
    assert parse._clean_value_by_type(label, value) == expected


@pytest.mark.parametrize("call, message", [
    (lambda: parse.clean_text(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda: parse.parse_number(b"1"), "Argument 'value' has incorrect type (expected str, got bytes)"),
    (lambda: parse.parse_percentage(1.5), "Argument 'value' has incorrect type (expected str, got float)"),
    (lambda: parse.parse_range(Str("1-2")),
     "Argument 'value' has incorrect type (expected str, got Str). "
     "Note that subclasses of built-in types are rejected."),
    (lambda: parse._clean_value_by_type(None, 1), "Argument 'label' has incorrect type (expected str, got NoneType)"),
    (lambda: parse.extract_stats_items(None, panel_selector=None),
     "Argument 'panel_selector' has incorrect type (expected str, got NoneType)"),
    (lambda: parse.extract_table_data(None, 3), "Argument 'table_selector' has incorrect type (expected str, got int)"),
    (lambda: parse.extract_json_data(None),
     "Argument 'response_text' has incorrect type (expected str, got NoneType)"),
    (lambda: parse.clean_text(text="a", extra=1), "clean_text() got an unexpected keyword argument 'extra'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_bad_call_is_refused():
    with pytest.raises(TypeError):
        parse.parse_number()
    with pytest.raises(TypeError):
        parse.parse_number("1", "2")


# ---- extract_stats_items ------------------------------------------------------

def company_page(items, panel="REG"):
    cells = "".join(
        '<div class="stats_item">{}</div>'.format(item) if isinstance(item, str) else
        '<div class="stats_item"><div class="stats_label">{}</div>'
        '<div class="stats_value">{}</div></div>'.format(*item)
        for item in items
    )
    return BeautifulSoup(
        '<html><body><div class="tabs">'
        '<div class="tabs__panel" data-name="FUT"><div class="stats_item">'
        '<div class="stats_label">Open</div><div class="stats_value">999</div></div></div>'
        '<div class="tabs__panel" data-name="{}"><div class="stats">{}</div></div>'
        '</div></body></html>'.format(panel, cells),
        "html.parser",
    )


def test_stats_items_in_page_order_cleaned_by_kind(logged):
    soup = company_page([
        ("Open", "1,234.50"),
        ("Day Range", "82.50 - 114.00"),
        ("Change", " 1.15% "),
        ("Free Float", "N/A"),
        ("Change (Rs)", "-1.5"),
        ("Listed", "2024-01-15"),
    ])
    items = parse.extract_stats_items(soup)
    assert type(items) is dict
    assert list(items.items()) == [
        ("Open", 1234.5),
        ("Day Range", (82.5, 114.0)),
        ("Change", 1.15),
        ("Free Float", "N/A"),
        ("Change (Rs)", -1.5),
        ("Listed", "2024-01-15"),
    ]
    assert logged == []


def test_stats_items_without_usable_value_are_left_out():
    soup = company_page([
        ("Open", "10"),
        '<div class="stats_label">No value</div>',
        '<div class="stats_value">5</div>',
        ("   ", "7"),
        ("Blank", "   "),
        ("Dash", "-"),
        ("Bad range", "A-B"),
        ("Money", "Rs. 1,234"),
        ("Pct", "1,234%"),
    ])
    assert parse.extract_stats_items(soup) == {"Open": 10.0}


def test_stats_label_split_over_children_is_joined():
    soup = company_page([('Day<span> Range</span>', "1 - 2")])
    assert parse.extract_stats_items(soup) == {"Day Range": (1.0, 2.0)}


@pytest.mark.parametrize("second, expected", [("200", 200.0), ("-", 100.0), ("A-B", 100.0)])
def test_repeated_label_keeps_first_position_and_later_usable_value(second, expected):
    soup = company_page([("Volume", "100"), ("High", "5"), ("Volume", second)])
    items = parse.extract_stats_items(soup)
    assert list(items) == ["Volume", "High"]
    assert items["Volume"] == expected


def test_stats_panel_selector(logged):
    soup = company_page([("Open", "1")])
    assert parse.extract_stats_items(soup, '.tabs__panel[data-name="FUT"]') == {"Open": 999.0}
    assert parse.extract_stats_items(soup, panel_selector="#nowhere") == {}
    assert parse.extract_stats_items(company_page([("Open", "1")], panel="ODL")) == {}
    assert logged == []


@pytest.mark.parametrize("soup, selector", [
    (None, '.tabs__panel[data-name="REG"]'),
    (BeautifulSoup("<div></div>", "html.parser"), "div[[["),
])
def test_stats_failure_is_logged_and_empty(logged, soup, selector):
    assert parse.extract_stats_items(soup, selector) == {}
    assert len(logged) == 1
    assert logged[0].startswith("Error extracting stats items: ")


@pytest.fixture
def tag_calls(monkeypatch):
    """The names of the Tag methods select_one and get_text, once per call made
    while the test runs."""
    from bs4.element import Tag

    calls = []
    for name in ("select_one", "get_text"):
        real = getattr(Tag, name)

        def counted(self, *args, _real=real, _name=name, **kwargs):
            calls.append(_name)
            return _real(self, *args, **kwargs)

        monkeypatch.setattr(Tag, name, counted)
    return calls


def stats(label, value):
    return f'<div class="stats_item"><div class="stats_label">{label}</div><div class="stats_value">{value}</div></div>'


def nested(cls, depth, inner):
    return f'<div class="{cls}">' * depth + inner + "</div>" * depth


@pytest.mark.parametrize("replaced", [False, True])
def test_nested_items_find_their_label_and_value_in_one_walk(monkeypatch, tag_calls, replaced):
    # Items inside items: each takes the first label and the first value inside
    # it, as select_one finds them, without searching its own subtree again;
    # each text is read once. A replaced value reader is still called for
    # every item.
    typed = []
    if replaced:
        real = parse._clean_value_by_type
        monkeypatch.setattr(parse, "_clean_value_by_type",
                            lambda label, value: typed.append(value) or real(label, value))
    soup = company_page([nested("stats_item", 40, stats("Open", "7"))])
    assert parse.extract_stats_items(soup) == {"Open": 7.0}
    assert tag_calls.count("select_one") == 1  # the panel
    assert tag_calls.count("get_text") == 2
    assert typed == (["7"] * 42 if replaced else [])  # 42 items: the page's, 40 nested, the pair's own


def test_nested_items_read_as_before():
    # First descendants in page order, whatever the nesting: the outer items
    # take the label of an item inside them and the value after it; a comment
    # is no text; an item does not reach into a template it holds; a repeated
    # label keeps its first place.
    item = (
        '<div class="stats_item">'
        '<div class="stats_item"><div class="stats_label">Op<!-- x -->en</div></div>'
        '<div class="stats_value">1,5<!--0--></div>'
        '<div class="stats_item"><div class="stats_label">High</div>'
        '<template><div class="stats_value">3</div></template></div>'
        "</div>" + stats("Close", "8") + stats("Low", "<b>2</b>%")
    )
    soup = company_page([("Close", "4"), item])
    assert list(parse.extract_stats_items(soup).items()) == [("Close", 8.0), ("Open", 15.0), ("Low", 2.0)]


def label_chain(depth):
    """`depth` items, each label holding the next item: the labels read nest
    `depth` deep (every item's value is the innermost one, met first)."""
    inner = ""
    for k in range(1, depth + 1):
        inner = stats(f"L{k}{inner}", k)
    return inner


def value_chain(depth):
    inner = ""
    for k in range(1, depth + 1):
        inner = stats(f"V{k}", f"{k}{inner}")
    return inner


@pytest.mark.parametrize("item, keys, refused", [
    (label_chain(8), 8, None),
    (label_chain(9), 0, "Elements of class 'stats_label' nested 9 deep"),
    (value_chain(8), 1, None),
    (value_chain(9), 0, "Elements of class 'stats_value' nested 9 deep"),
    # Labels inside a label that no item reads on its own are one text.
    (stats(nested("stats_label", 20, "A"), "5"), 1, None),
])
def test_nested_texts_read_are_held_to_eight(logged, item, keys, refused):
    found = parse.extract_stats_items(company_page([item]))
    assert len(found) == keys
    if refused:
        assert logged == [f"Error extracting stats items: {refused} refused: at most 8 may nest in one another"]
    else:
        assert logged == []


# ---- extract_table_data -------------------------------------------------------

TABLES_PAGE = BeautifulSoup(
    "<html><body><p>intro</p>"
    "<table id='first'><tr><th>Symbol</th><th>Price</th></tr>"
    "<tr><td>HBL</td><td>1,234.5</td></tr><tr><td>OGDC</td><td>98</td></tr></table>"
    "<div class='second'><table><tr><th>Code</th></tr><tr><td>0801</td></tr></table></div>"
    "</body></html>",
    "html.parser",
)


@pytest.mark.parametrize("selector, columns", [
    (None, ["Symbol", "Price"]),
    ("", ["Symbol", "Price"]),
    ("table#first", ["Symbol", "Price"]),
    ("div.second", ["Code"]),   # a non-table element: its first inner table
])
def test_extract_table_data(selector, columns):
    table = parse.extract_table_data(TABLES_PAGE, selector)
    assert isinstance(table, pd.DataFrame)
    assert list(table.columns) == columns


def test_extract_table_data_reads_with_pandas_defaults():
    table = parse.extract_table_data(TABLES_PAGE)
    assert table["Symbol"].tolist() == ["HBL", "OGDC"]
    assert table["Price"].tolist() == [1234.5, 98.0]


def test_extract_table_data_nothing_found(logged):
    page = BeautifulSoup("<div><p>no tables</p></div>", "html.parser")
    assert parse.extract_table_data(page) is None
    assert parse.extract_table_data(TABLES_PAGE, table_selector="table.none") is None
    assert logged == []


@pytest.mark.parametrize("soup, selector", [
    (BeautifulSoup("<div><p>no tables</p></div>", "html.parser"), "p"),  # reader finds no table
    (TABLES_PAGE, "table[["),
    (None, None),
])
def test_extract_table_data_failure_is_logged(logged, soup, selector):
    assert parse.extract_table_data(soup, selector) is None
    assert len(logged) == 1
    assert logged[0].startswith("Error extracting table data: ")


def test_markup_without_a_table_logs_the_readers_own_reason(logged):
    page = BeautifulSoup("<div><p>no tables</p></div>", "html.parser")
    assert parse.extract_table_data(page, "p") is None
    assert len(logged) == 1 and logged[0].startswith("Error extracting table data: No tables found")


# ---- extract_json_data --------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ('{"status": 1, "data": [[1, 2]]}', {"status": 1, "data": [[1, 2]]}),
    ("{}", {}),
    ("null", None),
    ("", None),
    ("<html>not json</html>", None),
    ('{"a": 1', None),
])
def test_extract_json_data(text, expected):
    assert parse.extract_json_data(text) == expected


@pytest.mark.parametrize("text, name", [("[1, 2]", "list"), ('"x"', "str"), ("3", "int"), ("true", "bool")])
def test_extract_json_data_refuses_non_objects(text, name):
    with pytest.raises(TypeError) as err:
        parse.extract_json_data(text)
    assert str(err.value) == "Expected dict, got " + name


def test_extract_table_data_holds_spans_to_the_table():
    soup = BeautifulSoup('<table><tr><th>Symbol</th><th>Price</th></tr>'
                         '<tr><td rowspan="100000">HBL</td><td>1</td></tr></table>', "html.parser")
    table = parse.extract_table_data(soup)
    assert table["Symbol"].tolist() == ["HBL"] and table["Price"].tolist() == [1]
