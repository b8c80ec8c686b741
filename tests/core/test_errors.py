import pytest

from tarnwick.core import errors


@pytest.mark.parametrize("name", ["PSXHTTPError", "DOVTimeoutError", "DOVNotFoundError", "DOVScopeError"])
def test_error_kinds_carry_their_message(name):
    kind = getattr(errors, name)
    assert kind.__module__ == "tarnwick.core.errors"
    with pytest.raises(kind) as info:
        raise kind("Market Watch is empty")
    assert str(info.value) == "Market Watch is empty"
    assert isinstance(info.value, Exception)
