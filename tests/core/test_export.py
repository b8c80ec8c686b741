"""Saving tables with tarnwick.core.export."""
import json
import os
import sys

import pandas as pd
import pytest

from tarnwick.core.export import _ensure_parent, save_dataframe

PARQUET_MESSAGE = "Parquet export requires 'pyarrow' or 'fastparquet'"

try:
    import pyarrow  # noqa: F401
    HAVE_PYARROW = True
except ImportError:
    HAVE_PYARROW = False
needs_engine = pytest.mark.skipif(not HAVE_PYARROW, reason="the parquet extra (pyarrow) is not installed")


@pytest.fixture
def quotes():
    return pd.DataFrame(
        {"Sector": ["Commercial Banks", "Cement"], "Current": [251.25, None], "Volume": [1200, 0]},
        index=pd.Index(["HBL", "LUCK"], name="Symbol"),
    )


def written_kind(path):
    with open(path, "rb") as f:
        head = f.read(4)
    if head == b"PAR1":
        return "parquet"
    if head.startswith(b"["):
        return "json"
    return "csv"


@pytest.mark.parametrize("fmt, kind", [
    ("csv", "csv"), ("CSV", "csv"), ("", "csv"),
    ("json", "json"), ("Json", "json"),
    pytest.param("parquet", "parquet", marks=needs_engine),
    pytest.param("PARQUET", "parquet", marks=needs_engine),
])
def test_format_selects_the_writer(tmp_path, quotes, fmt, kind):
    path = str(tmp_path / "out.data")
    assert save_dataframe(quotes, path, fmt) == path
    assert written_kind(path) == kind


def test_csv_holds_the_index(tmp_path, quotes):
    path = save_dataframe(quotes, str(tmp_path / "quotes.csv"))
    assert open(path).read().splitlines() == [
        "Symbol,Sector,Current,Volume",
        "HBL,Commercial Banks,251.25,1200",
        "LUCK,Cement,,0",
    ]


@pytest.mark.parametrize(
    "index,lead",
    [
        (pd.Index(["a", "b"], name="Symbol"), [{"Symbol": "a"}, {"Symbol": "b"}]),  # keys are kept
        (pd.RangeIndex(2), [{}, {}]),  # row numbers are not
    ],
)
def test_json_is_records_with_iso_dates(tmp_path, index, lead):
    table = pd.DataFrame(
        {"Close": [101.5, None], "When": pd.to_datetime(["2024-01-15 09:30", "2024-01-16 00:00"])}, index=index
    )
    path = save_dataframe(table, str(tmp_path / "series.json"), format="json")
    records = json.load(open(path))
    assert records == [
        {**lead[0], "Close": 101.5, "When": "2024-01-15T09:30:00.000"},
        {**lead[1], "Close": None, "When": "2024-01-16T00:00:00.000"},
    ]
    assert list(records[0]) == list(lead[0]) + ["Close", "When"]


@needs_engine
def test_parquet_stores_the_index(tmp_path, quotes):
    path = save_dataframe(quotes, str(tmp_path / "quotes.parquet"), "parquet")
    pd.testing.assert_frame_equal(pd.read_parquet(path), quotes)


def test_missing_parquet_engine(tmp_path, quotes, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "fastparquet", None)
    with pytest.raises(RuntimeError) as err:
        save_dataframe(quotes, str(tmp_path / "q.parquet"), "parquet")
    assert str(err.value) == PARQUET_MESSAGE
    assert isinstance(err.value.__cause__, ImportError)


@needs_engine
@pytest.mark.parametrize("table, target, error", [
    # a column the engine cannot store
    (pd.DataFrame({"mixed": [1, "x"]}), "out.parquet", ValueError),
    # a directory where the file should go
    (pd.DataFrame({"a": [1]}), "", OSError),
])
def test_other_parquet_failures_keep_their_own_error(tmp_path, table, target, error):
    with pytest.raises(error):
        save_dataframe(table, str(tmp_path / target), "parquet")


@pytest.mark.parametrize("fmt", ["xlsx", " csv", "csv ", "parquet\n"])
def test_unsupported_format_is_refused_before_any_directory(tmp_path, quotes, fmt):
    target = tmp_path / "new" / "dir" / "out.csv"
    with pytest.raises(ValueError) as err:
        save_dataframe(quotes, str(target), fmt)
    assert str(err.value) == "Unsupported format: " + fmt
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("table", [None, pd.DataFrame({"a": []}), pd.DataFrame(index=[1, 2])])
def test_nothing_to_save(tmp_path, table):
    with pytest.raises(ValueError, match=r"^No data to save \(empty DataFrame\)$"):
        save_dataframe(table, str(tmp_path / "new" / "out.csv"))
    assert not (tmp_path / "new").exists()


def test_missing_directories_are_created(tmp_path, quotes):
    path = save_dataframe(quotes, str(tmp_path / "a" / "b" / "c" / "quotes.json"), "json")
    assert os.path.isfile(path)


def test_returned_path_is_absolute_and_normalised(tmp_path, quotes, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert save_dataframe(quotes, "rel/quotes.csv") == str(tmp_path / "rel" / "quotes.csv")
    assert save_dataframe(quotes, f"{tmp_path}/./rel//again.csv") == str(tmp_path / "rel" / "again.csv")


def test_a_home_directory_path_is_expanded_once(tmp_path, quotes, monkeypatch):
    home, cwd = tmp_path / "home", tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    path = save_dataframe(quotes, "~/reports/q.csv")
    assert path == str(home / "reports" / "q.csv")
    assert os.path.isfile(path)
    assert not (cwd / "~").exists()


def test_write_errors_propagate(tmp_path, quotes):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        save_dataframe(quotes, str(blocker / "sub" / "out.csv"))


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,), {}, "Argument 'path' has incorrect type (expected str, got NoneType)"),
    (("out.csv", None), {}, "Argument 'format' has incorrect type (expected str, got NoneType)"),
    ((3, b"csv"), {}, "Argument 'path' has incorrect type (expected str, got int)"),
    (("out.csv",), {"fmt": "csv"}, "save_dataframe() got an unexpected keyword argument 'fmt'"),
    (("out.csv", "csv", 1), {}, "save_dataframe() takes at most 3 positional arguments (4 given)"),
])
def test_argument_errors_come_before_any_work(quotes, args, kwargs, message):
    with pytest.raises(TypeError) as err:
        save_dataframe(quotes, *args, **kwargs)
    assert str(err.value) == message


def test_ensure_parent(tmp_path):
    _ensure_parent(path=str(tmp_path / "x" / "y" / "f.txt"))
    assert (tmp_path / "x" / "y").is_dir()
    _ensure_parent(str(tmp_path / "x" / "y" / "f.txt"))  # already there
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        _ensure_parent(tmp_path)
