"""Binding of calc_dorvane's arguments and the failures that leave the output untouched."""
import numpy as np
import pytest

X = np.array([[1, 2, 3], [4, 5, 6]], np.int32)
LIBRARY = np.array([6, 15], np.int64)


def args(**changes):
    values = dict(X=X, logratio_trim=0.3, sum_trim=0.05, A_cutoff=-1e10, ref_sample=0,
                  dorvane=np.full(2, -1.0, np.float32), library_size=LIBRARY, num_threads=2)
    values.update(changes)
    return values


@pytest.mark.parametrize("changes", [
    dict(X=np.zeros((0, 3), np.int32), library_size=np.zeros(0, np.int64)),
    dict(X=np.zeros((2, 0), np.int32)),
    dict(ref_sample=2),
    dict(X=None),  # None binds as an empty array
])
def test_value_errors_leave_output_untouched(dorvane, changes):
    values = args(**changes)
    with pytest.raises(ValueError):
        dorvane.calc_dorvane(**values)
    assert (values["dorvane"] == -1).all()


def test_read_only_library_size_is_refused(dorvane):
    library = LIBRARY.copy()
    library.flags.writeable = False
    with pytest.raises(ValueError):
        dorvane.calc_dorvane(**args(library_size=library))


@pytest.mark.parametrize("positional, message", [
    (6, "Expected at least 8 arguments, got 6"),
    (0, "Expected at least 8 arguments, got 0"),
])
def test_dispatch_needs_X_and_library_size(dorvane, positional, message):
    values = list(args().values())
    call_args = values[:positional]
    with pytest.raises(TypeError) as error:
        dorvane.calc_dorvane(*call_args)
    assert str(error.value) == message


@pytest.mark.parametrize("name", ["ref_sample", "num_threads"])
def test_negative_unsigned_overflows(dorvane, name):
    with pytest.raises(OverflowError, match="^can.t convert negative value to unsigned int$"):
        dorvane.calc_dorvane(**args(**{name: -1}))


def test_unknown_types_are_refused(dorvane):
    with pytest.raises(TypeError):
        dorvane.calc_dorvane(**args(X=X.astype(np.int16)))


def test_every_key_is_offered(dorvane):
    x_names = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    library_names = ["long long", "unsigned long long", "float", "double"]
    keys = {f"{x}|{lib}" for x in x_names for lib in library_names}
    assert set(dorvane.calc_dorvane.__signatures__) == keys
