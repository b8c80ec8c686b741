"""Results are built through pandas' internals where a one-time probe at first
use shows that route gives what the public constructor gives, without a
warning; otherwise through the public constructor. The pinned pandas majors
both pass the probe, so the public route is driven here in a fresh interpreter
whose pandas has the internal route broken before the library's first use."""

import pickle
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from tarnwick.analysis import indicators as ind
from tarnwick.analysis import stats
from tests.analysis import reference as ref

TABLE = ref.price_table(40, seed=3)  # daily dates with a frequency and a name, gaps in every column
ZEROS = pd.DataFrame({"LDCP": [0.0, 0.0, 5.0, 6.0, 6.0]})  # 0 / 0 is dropped: rows taken by position

CALLS = {
    "moving_average": lambda: ind.moving_average(TABLE, 5),
    "atr": lambda: ind.atr(TABLE, 3),  # no name
    "returns": lambda: stats.returns(TABLE),  # rows 2 to n
    "returns by position": lambda: stats.returns(ZEROS),
}

# How the internal route is broken. Only the names the probe looks up are
# touched, so pandas itself keeps working.
BREAKS = {
    # deprecated in some pandas: it still works but warns, here while the
    # application ignores the warning
    "route warns": (
        "warnings.simplefilter('ignore', DeprecationWarning)\n"
        "inherited = pandas.Series._from_mgr.__func__\n"
        "def _from_mgr(cls, mgr, axes):\n"
        "    warnings.warn('Series._from_mgr is deprecated', DeprecationWarning)\n"
        "    return inherited(cls, mgr, axes)\n"
        "pandas.Series._from_mgr = classmethod(_from_mgr)\n"
    ),
    # gone from the package (pandas' own modules bound the class when loaded)
    "route missing": "del pandas.core.internals.SingleBlockManager\n",
}

CHILD = """
import pickle, sys, warnings
import pandas
import pandas.core.internals
{broken}
built = []  # every Series the public constructor built
constructor = pandas.Series.__init__
def spy(self, *args, **kwargs):
    constructor(self, *args, **kwargs)
    built.append(self)
pandas.Series.__init__ = spy
# importing the library probes nothing: its first use, and so the probe, is the first call
from tests.analysis.test_fast_series import CALLS
results = {{key: call() for key, call in CALLS.items()}}
public = {{key: any(s is result for s in built) for key, result in results.items()}}
sys.stdout.buffer.write(pickle.dumps((results, public)))
"""


@pytest.mark.parametrize("broken", BREAKS.values(), ids=BREAKS.keys())
def test_results_through_the_public_constructor_equal_the_fast_ones(broken):
    done = subprocess.run([sys.executable, "-c", CHILD.format(broken=broken)], capture_output=True, timeout=120,
                          cwd=Path(__file__).resolve().parents[2])
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    results, public = pickle.loads(done.stdout)
    assert public == dict.fromkeys(CALLS, True)  # the probe refused the route
    for key, call in CALLS.items():
        pd.testing.assert_series_equal(results[key], call(), check_exact=True, check_index_type=True, obj=key)
