"""Checks shared by the test modules that hold under pandas 2 and pandas 3 alike."""
import pandas as pd

# The dtype pandas gives a column of texts: `object` under pandas 2, the `str`
# dtype under pandas 3.
TEXT_DTYPE = pd.Series(["text"]).dtype


def is_text_column(column) -> bool:
    """Whether a Series holds texts (missing values allowed) in this pandas'
    own text type."""
    return column.dtype == TEXT_DTYPE and pd.api.types.infer_dtype(column, skipna=True) in ("string", "empty")


def missing_as_none(values) -> list:
    """The values with every missing marker (None, NaN, NA, NaT) as None: a
    text column holds None under pandas 2 where it holds NaN under pandas 3."""
    return [None if v is None or (pd.api.types.is_scalar(v) and pd.isna(v)) else v for v in values]


def _holds(text) -> bool:
    try:
        pd.Index([text])
    except UnicodeError:
        return False
    return True


# Whether this pandas' own text type holds a lone surrogate ("\ud800"): pandas
# 2's object columns do, pandas 3's arrow-backed str dtype refuses one (its
# comparisons and constructors raise UnicodeEncodeError).
HOLDS_LONE_SURROGATES = _holds("\ud800")


def by_text_type(holding, refusing):
    """`holding` under a pandas whose text type holds lone surrogates, else
    `refusing` (what follows when pandas' own text type refuses one)."""
    return holding if HOLDS_LONE_SURROGATES else refusing
