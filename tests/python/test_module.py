"""The module as a whole: attributes, function objects, argument handling."""
import importlib
import inspect
import sys
import traceback

import numpy as np
import pytest

from tarnwick import _gather

CREATION_ORDER = [
    "max_threads", "bind_threads_to_cpus", "thread_count_for", "default_prefetch_distance",
    "_require_c_contiguous", "gather", "gather_into", "gather_bytes",
    "gather_multirecord_bins", "gather_multirecord_withbins", "gather_multirecord_sorted",
    "gather_multirecord_strided", "gather_multirecord_uniform",
    "gather_multirecord_uniform_bins", "gather_multirecord_uniform_withbins",
    "gather_multirecord_withbins_rbase", "gather_multirecord_mask", "copy_multirecord_range",
    "gather_multirecord", "build_flags", "resolve_thread_count",
]

KERNEL = ("thread_cap=0", "prefetch_distance=-1")
LAYOUT = ("record_starts_rows", "record_starts_bytes", "n_rows_per_record")
SIGNATURES = {
    "_require_c_contiguous": ("pairs",),
    "gather": ("source", "indices", "output") + KERNEL,
    "gather_into": ("source", "indices", "output") + KERNEL,
    "gather_bytes": ("source", "byte_offsets", "output") + KERNEL,
    "copy_multirecord_range": ("source", "output", "start", "stop") + LAYOUT
    + ("col_prefix_bytes", "itemsize"),
    "gather_multirecord": ("source", "indices", "output") + LAYOUT + ("col_prefix_bytes",) + KERNEL,
    "gather_multirecord_bins": ("source", "indices", "output", "bins") + LAYOUT
    + ("col_prefix_bytes",) + KERNEL,
    "gather_multirecord_withbins": ("source", "indices", "output", "bins") + LAYOUT
    + ("col_prefix_bytes",) + KERNEL,
    "gather_multirecord_withbins_rbase": ("source", "indices", "output", "bins", "record_base")
    + KERNEL,
    "gather_multirecord_sorted": ("source", "indices", "output") + LAYOUT
    + ("col_prefix_bytes",) + KERNEL,
    "gather_multirecord_strided": ("source", "output", "start", "stop", "step") + LAYOUT
    + ("col_prefix_bytes",) + KERNEL,
    "gather_multirecord_uniform": ("source", "indices", "output", "rows_per_record",
                                   "record_stride_bytes", "first_body_offset", "n_records",
                                   "last_record_rows", "col_prefix_bytes") + KERNEL,
    "gather_multirecord_uniform_bins": ("source", "indices", "output", "bins", "rows_per_record",
                                        "record_stride_bytes", "first_body_offset", "n_records",
                                        "last_record_rows", "col_prefix_bytes") + KERNEL,
    "gather_multirecord_uniform_withbins": ("source", "indices", "output", "bins",
                                            "rows_per_record", "record_stride_bytes",
                                            "first_body_offset", "n_records",
                                            "last_record_rows", "col_prefix_bytes") + KERNEL,
    "gather_multirecord_mask": ("source", "mask", "output") + LAYOUT + ("col_prefix_bytes",)
    + KERNEL,
    "max_threads": (),
    "build_flags": (),
    "default_prefetch_distance": (),
    "resolve_thread_count": ("n_indices", "thread_cap=0"),
    "thread_count_for": ("n_indices", "cap"),
    "bind_threads_to_cpus": ("cpus",),
}

ANNOTATIONS = {
    "max_threads": {"return": "int"},
    "bind_threads_to_cpus": {"return": "int"},
    "thread_count_for": {"return": "int"},
    "default_prefetch_distance": {"return": "int"},
    "build_flags": {"return": "set"},
    "resolve_thread_count": {"n_indices": "int", "thread_cap": "int", "return": "int"},
}


def test_module_holds_exactly_its_functions_np_and_test_dict():
    public = [k for k in vars(_gather) if not (k.startswith("__") and k.endswith("__"))]
    assert sorted(public) == sorted(["np"] + CREATION_ORDER)
    assert _gather.np is np
    assert _gather.__test__ == {}
    assert "include/tarnwick/gather" in _gather.__doc__ and "prefetch_distance" in _gather.__doc__


def test_functions_are_created_in_table_order():
    names = [k for k in vars(_gather) if k in SIGNATURES]
    assert names == CREATION_ORDER


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_function_objects_look_like_python_functions(name):
    f = getattr(_gather, name)
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__module__ == "_gather"
    assert f.__doc__ and len(f.__doc__) > 40
    params = tuple(p.name if p.default is p.empty else f"{p.name}={p.default}"
                   for p in inspect.signature(f).parameters.values())
    assert params == SIGNATURES[name]
    assert f.__annotations__ == ANNOTATIONS.get(name, {})
    if SIGNATURES[name][-2:] == KERNEL:
        assert f.__defaults__ == (0, -1)
    elif name == "resolve_thread_count":
        assert f.__defaults__ == (0,)
    else:
        assert not f.__defaults__


def _arrays():
    return np.arange(4, dtype=np.int32), np.arange(2, dtype=np.int64), np.empty(2, np.int32)


@pytest.mark.parametrize("function, call", [
    ("gather", lambda a, b, c: _gather.gather(a, b)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, 0, -1, 5)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, threads=2)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, indices=b)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, **{"x": 1})),
    ("copy_multirecord_range", lambda a, b, c: _gather.copy_multirecord_range(a, c, 0, 1, b, b, b, 0)),
    ("max_threads", lambda a, b, c: _gather.max_threads(1)),
    ("build_flags", lambda a, b, c: _gather.build_flags(x=1)),
    ("gather", lambda a, b, c: _gather.gather([1, 2], b, c)),
    ("gather_multirecord_mask", lambda a, b, c: _gather.gather_multirecord_mask(a, None, c, b, b, b, 0)),
    ("bind_threads_to_cpus", lambda a, b, c: _gather.bind_threads_to_cpus(None)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, prefetch_distance=2.0)),
    ("gather", lambda a, b, c: _gather.gather(a, b, c, thread_cap="2")),
], ids=["too-few", "too-many", "unknown-kw", "twice", "unknown-kw-dict", "range-8-args",
        "noargs-positional", "noargs-keyword", "list-source", "none-mask", "none-cpus",
        "float-index", "str-int"])
def test_argument_errors_raise_type_error_from_the_function(function, call):
    with pytest.raises(TypeError) as caught:
        call(*_arrays())
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert f"_gather.{function}" in names


def test_array_type_error_names_parameter_and_types():
    a, b, c = _arrays()
    with pytest.raises(TypeError, match=r"source.*numpy\.ndarray.*list"):
        _gather.gather([1, 2], b, c)


def test_integer_kinds():
    a, b, c = _arrays()
    _gather.gather(a, b, c, thread_cap=2.9)  # int kind truncates a float
    with pytest.raises(OverflowError):
        _gather.gather(a, b, c, thread_cap=2**40)
    with pytest.raises(OverflowError):
        _gather.copy_multirecord_range(a, c, 2**70, 0, b, b, b, 0, 4)


def test_conversion_errors_come_before_array_checks():
    with pytest.raises(TypeError, match="integer"):
        _gather.gather(None, None, None, prefetch_distance=2.5)


def test_traceback_names_the_function_and_the_check():
    a, b, c = _arrays()
    try:
        _gather.gather(a, b.astype(np.int32), c)
    except TypeError as e:
        names = [frame.name for frame in traceback.extract_tb(e.__traceback__)]
    assert "_gather.gather" in names
    assert "_gather._require_int64" in names


def test_reimport_returns_the_same_module():
    module = sys.modules.pop("tarnwick._gather")
    try:
        again = importlib.import_module("tarnwick._gather")
        assert again is module and again.gather is module.gather
    finally:
        sys.modules["tarnwick._gather"] = module


def test_gather_into_and_thread_count_for_look_up_the_module_namespace(monkeypatch):
    seen = []
    monkeypatch.setattr(_gather, "gather", lambda *args: seen.append(args) or 42)
    a, b, c = _arrays()
    assert _gather.gather_into(a, b, c, 2.9) is None
    assert seen[0][3:] == (2, -1) and type(seen[0][3]) is int
    monkeypatch.setattr(_gather, "resolve_thread_count", lambda n, c: 7.9)
    assert _gather.thread_count_for(5, 1) == 7
    monkeypatch.setattr(_gather, "resolve_thread_count", lambda n, c: "x")
    with pytest.raises(TypeError):
        _gather.thread_count_for(5, 1)


# -- _require_c_contiguous ---------------------------------------------------

@pytest.mark.parametrize("pairs", [
    [], (), [("a", np.arange(3))], iter([("a", np.arange(6)[::2][:1])]),
    [("a", np.arange(6)[::2][:0])],
])
def test_contiguous_pairs_pass(pairs):
    assert _gather._require_c_contiguous(pairs) is None


@pytest.mark.parametrize("view", [np.arange(6)[::2], np.arange(6)[::-1],
                                  np.arange(12).reshape(3, 4).T])
def test_non_contiguous_is_named(view):
    with pytest.raises(ValueError) as e:
        _gather._require_c_contiguous([("a", np.arange(2)), ("indices", view),
                                       ("later", object())])
    assert str(e.value) == "indices must be C-contiguous; pass np.ascontiguousarray(indices)."


@pytest.mark.parametrize("item", [("a", np.arange(2), 3), ("a",), ()])
def test_pairs_must_be_pairs(item):
    with pytest.raises(ValueError):
        _gather._require_c_contiguous([item])


def test_objects_without_flags_raise_attribute_error():
    with pytest.raises(AttributeError):
        _gather._require_c_contiguous([("a", [1, 2])])


def test_one_shared_object_exports_the_native_interface():
    import ctypes
    import shutil
    import subprocess

    lib = ctypes.CDLL(_gather.__file__)
    lib.tarnwick_resolve_thread_count.restype = ctypes.c_int64
    assert lib.tarnwick_resolve_thread_count(ctypes.c_int64(5), 0) == 1
    src = np.arange(10, dtype=np.int16)
    idx = np.array([9, 0, 4], np.int64)
    out = np.zeros(3, np.int16)
    assert lib.tarnwick_gather_indexed(ctypes.c_void_p(src.ctypes.data),
                                       ctypes.c_void_p(idx.ctypes.data),
                                       ctypes.c_void_p(out.ctypes.data), ctypes.c_int64(3), 2, 0,
                                       ctypes.c_int64(8)) == 0
    assert out.tolist() == [9, 0, 4]
    lib.tarnwick_build_flags.restype = ctypes.c_char_p
    assert lib.tarnwick_build_flags() == b""
    if shutil.which("nm"):
        # Every defined dynamic symbol: the interface and the module's
        # initialiser, nothing else (no template instance, no internal).
        listing = subprocess.run(["nm", "-D", "--defined-only", _gather.__file__],
                                 capture_output=True, text=True, check=True).stdout
        exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
        assert exported == {
            "PyInit__gather", "_ZN8tarnwick20resolve_thread_countEli",
            "_ZN8tarnwick22copy_multirecord_rangeEPKvPvllPKlS4_S4_lll",
            "tarnwick_resolve_thread_count", "tarnwick_gather_indexed", "tarnwick_gather_bytes",
            "tarnwick_max_threads", "tarnwick_bind_threads_to_cpus", "tarnwick_build_flags",
            "tarnwick_copy_multirecord_range", "tarnwick_gather_multirecord",
            "tarnwick_gather_multirecord_bins", "tarnwick_gather_multirecord_withbins",
            "tarnwick_gather_multirecord_withbins_rbase", "tarnwick_gather_multirecord_sorted",
            "tarnwick_gather_multirecord_strided", "tarnwick_gather_multirecord_uniform",
            "tarnwick_gather_multirecord_uniform_bins",
            "tarnwick_gather_multirecord_uniform_withbins", "tarnwick_gather_multirecord_mask"}


def test_type_stub_lists_every_function_as_the_module_defines_it():
    import ast
    import pathlib

    folder = pathlib.Path(_gather.__file__).parent
    assert (folder / "py.typed").exists()
    tree = ast.parse((folder / "_gather.pyi").read_text())
    stubs = {f.name: f for f in tree.body if isinstance(f, ast.FunctionDef)}
    assert list(stubs) == CREATION_ORDER
    for name, f in stubs.items():
        args = f.args.args
        defaults = [None] * (len(args) - len(f.args.defaults)) + f.args.defaults
        params = tuple(a.arg if d is None else f"{a.arg}={ast.literal_eval(d)}"
                       for a, d in zip(args, defaults))
        assert params == SIGNATURES[name], name


def test_rows_take_the_arrays_the_stub_and_the_function_name():
    # Each row-driven function hands its arrays to _run in parameter order,
    # and its row's slots (in slot order) must be those parameters: a row
    # with a missing, extra or misplaced slot would hand the kernel the wrong
    # array.
    import ast
    import pathlib
    import re

    root = pathlib.Path(__file__).resolve().parents[2]
    text = (root / "binding" / "_gather.pyx").read_text()
    slots = re.findall(r"^    (SLOT_\w+)$", text.split("cdef enum:  # the array parameters")[1]
                       .split("N_SLOTS")[0], re.M)
    names = re.findall(r'b"(\w+)"', text.split("SLOT_NAME[:] = [")[1].split("]")[0])
    slot_name = dict(zip(slots, names))
    records = ["SLOT_STARTS_ROWS", "SLOT_STARTS_BYTES", "SLOT_ROWS_PER_RECORD"]
    row_of_name = dict(re.findall(r"^cdef enum (Row\w+):\n    (ROW_\w+)", text, re.M))
    rows = {}
    for name, arrays in re.findall(
            r"if RowName is (Row\w+):\s*return Row\(.*?arrays=([^,]*),\s*one_dim=", text, re.S):
        row = row_of_name[name]
        taken = set()
        for term in arrays.split("|"):
            term = term.strip()
            taken.update(records if term == "RECORDS" else ["SLOT_" + term[2:]])
        rows[row] = [slot_name[s] for s in slots if s in taken]
    stub = ast.parse((root / "python" / "tarnwick" / "_gather.pyi").read_text())
    stub_arrays = {f.name: [a.arg for a in f.args.args
                            if ast.unparse(a.annotation) == "np.ndarray"]
                   for f in stub.body if isinstance(f, ast.FunctionDef)}
    calls = {}
    for block in re.split(r"^def ", text, flags=re.M)[1:]:
        found = re.search(r"^    _run\((ROW_\w+), \(([^)]*)\)", block, re.M)
        if found:
            calls[block.split("(")[0]] = found.groups()
    assert sorted(row for row, _ in calls.values()) == sorted(rows)  # one function each
    for function, (row, given) in calls.items():
        given = [g.strip() for g in given.split(",")]
        assert given == stub_arrays[function] == rows[row], function


def _valid_calls():
    # One valid call of each function that takes arrays, by parameter name,
    # over 4 records of 16 int64 rows, with the rows it selects.
    source = np.arange(100, 164, dtype=np.int64)
    layout = dict(record_starts_rows=np.arange(0, 65, 16, dtype=np.int64),
                  record_starts_bytes=np.arange(0, 512, 128, dtype=np.int64),
                  n_rows_per_record=np.full(4, 16, np.int64))
    uniform = dict(rows_per_record=16, record_stride_bytes=128, first_body_offset=0,
                   n_records=4, last_record_rows=16, col_prefix_bytes=0)
    rows = np.array([1, 20, 63], np.int64)
    mask = np.zeros(64, bool)
    mask[rows] = True
    raw, out = source.view(np.uint8), lambda: np.zeros(3, np.int64)
    bins = lambda: np.array([0, 1, 3], np.int32)  # noqa: E731
    return source, rows, {
        "gather": dict(source=source, indices=rows.copy(), output=out()),
        "gather_bytes": dict(source=raw, byte_offsets=rows * 8, output=out()),
        "gather_multirecord": dict(source=raw, indices=rows.copy(), output=out(), **layout,
                                   col_prefix_bytes=0),
        "gather_multirecord_bins": dict(source=raw, indices=rows.copy(), output=out(),
                                        bins=bins(), **layout, col_prefix_bytes=0),
        "gather_multirecord_withbins": dict(source=raw, indices=rows.copy(), output=out(),
                                            bins=bins(), **layout, col_prefix_bytes=0),
        "gather_multirecord_sorted": dict(source=raw, indices=rows.copy(), output=out(), **layout,
                                          col_prefix_bytes=0),
        "gather_multirecord_strided": dict(source=raw, output=out(), start=1, stop=64, step=21,
                                           **layout, col_prefix_bytes=0),
        "gather_multirecord_uniform": dict(source=raw, indices=rows.copy(), output=out(),
                                           **uniform),
        "gather_multirecord_uniform_bins": dict(source=raw, indices=rows.copy(), output=out(),
                                                bins=bins(), **uniform),
        "gather_multirecord_uniform_withbins": dict(source=raw, indices=rows.copy(),
                                                    output=out(), bins=bins(), **uniform),
        "gather_multirecord_withbins_rbase": dict(source=raw, indices=rows.copy(), output=out(),
                                                  bins=bins(), record_base=np.zeros(4, np.int64)),
        "gather_multirecord_mask": dict(source=raw, mask=mask, output=out(), **layout,
                                        col_prefix_bytes=0),
        "copy_multirecord_range": dict(source=raw, output=out(), start=20, stop=23, **layout,
                                       col_prefix_bytes=0, itemsize=8),
    }


@pytest.mark.parametrize("function", sorted(_valid_calls()[2]))
def test_each_array_is_checked_under_its_own_name(function):
    # Every function reads its arrays by their place among its arguments:
    # each array, in turn not an array or not contiguous, must be refused
    # under its own name, and the call left alone must gather the rows NumPy
    # takes.
    source, rows, calls = _valid_calls()
    f = getattr(_gather, function)
    arguments = calls[function]
    f(**arguments)
    expected = source[{"gather_multirecord_strided": np.arange(1, 64, 21),
                       "copy_multirecord_range": np.arange(20, 23)}.get(function, rows)]
    np.testing.assert_array_equal(arguments["output"], expected)
    arrays = [name for name in SIGNATURES[function] if isinstance(arguments.get(name),
                                                                   np.ndarray)]
    for name in arrays:
        value = arguments[name]
        with pytest.raises(TypeError) as caught:
            f(**{**arguments, name: value.tolist()})
        assert str(caught.value) == (f"Argument '{name}' has incorrect type (expected "
                                     "numpy.ndarray, got list)")
        strided = np.repeat(value, 2)[::2]
        with pytest.raises(ValueError) as caught:
            f(**{**arguments, name: strided})
        assert str(caught.value) == (f"{name} must be C-contiguous; pass "
                                     f"np.ascontiguousarray({name}).")
