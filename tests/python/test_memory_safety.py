"""Arrays that share memory, ndarray subclasses whose attributes lie, and
rebound module names: every call is refused with a clear exception before
anything is written, or runs on exactly the arrays it checked.

Without the refusals these inputs corrupt memory, so each group of cases runs
in a child interpreter that reports every case's outcome; a crash fails the
group with the child's output."""
import json
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

from tarnwick import _gather

from conftest import SMALL_ROWS, make_store

HERE = Path(__file__).resolve().parent


# -- one valid call of every function that writes an array --------------------------

def _calls():
    """{function: (parameters, the parameters it writes)}, on a small store."""
    s = make_store(np.random.default_rng(5), SMALL_ROWS, ["u1", "i4"])
    rsr, rsb, nrr, prefix = s.layout(1)
    layout = dict(record_starts_rows=rsr, record_starts_bytes=rsb, n_rows_per_record=nrr,
                  col_prefix_bytes=prefix)
    idx = np.array([0, 4, 8], np.int64)
    out = np.zeros(3, np.int32)
    bins = s.record_of(idx).astype(np.int32)
    # Four records of three int32 rows, 12 bytes apart.
    uniform = dict(rows_per_record=3, record_stride_bytes=12, first_body_offset=0,
                   n_records=4, last_record_rows=3, col_prefix_bytes=0)
    usrc = np.arange(12, dtype=np.int32).view(np.uint8)
    ubins = (idx // 3).astype(np.int32)
    rows = dict(source=s.source, indices=idx, output=out, **layout)
    with_bins = dict(source=s.source, indices=idx, output=out, bins=bins, **layout)
    return {
        "gather": (dict(source=np.arange(20, dtype=np.int32), indices=idx, output=out),
                   {"output"}),
        "gather_bytes": (dict(source=np.arange(20, dtype=np.int32), byte_offsets=idx * 4,
                              output=out), {"output"}),
        "gather_multirecord": (rows, {"output"}),
        "gather_multirecord_sorted": (rows, {"output"}),
        "gather_multirecord_bins": (with_bins, {"output", "bins"}),
        "gather_multirecord_withbins": (with_bins, {"output"}),
        "gather_multirecord_withbins_rbase": (
            dict(source=s.source, indices=idx, output=out, bins=bins,
                 record_base=s.record_base(1)), {"output"}),
        "gather_multirecord_strided": (
            dict(source=s.source, output=out, start=0, stop=9, step=4, **layout), {"output"}),
        "gather_multirecord_uniform": (dict(source=usrc, indices=idx, output=out, **uniform),
                                       {"output"}),
        "gather_multirecord_uniform_bins": (
            dict(source=usrc, indices=idx, output=out, bins=ubins, **uniform),
            {"output", "bins"}),
        "gather_multirecord_uniform_withbins": (
            dict(source=usrc, indices=idx, output=out, bins=ubins, **uniform), {"output"}),
        "gather_multirecord_mask": (
            dict(source=s.source, mask=np.isin(np.arange(s.total), idx), output=out, **layout),
            {"output"}),
        "copy_multirecord_range": (
            dict(source=s.source, output=np.zeros(5, np.int32), start=4, stop=9, **layout,
                 itemsize=4), {"output"}),
    }


def _in_arena(params, written, onto=None):
    """Copies every array of params into one byte buffer, each at its own
    8-aligned offset in parameter order (neighbours touch where sizes allow),
    or the array named onto[0] onto the first byte of onto[1]."""
    arrays = [k for k, v in params.items() if isinstance(v, np.ndarray)]
    offsets, end = {}, 0
    for k in arrays:
        offsets[k] = end
        end += -(-params[k].nbytes // 8) * 8
    if onto:
        offsets[onto[0]] = offsets[onto[1]]
    arena = np.zeros(end + 64, np.uint8)
    placed = dict(params)
    # Written arrays first, so that what they cover holds the valid input.
    for k in sorted(arrays, key=lambda k: k not in written):
        v = params[k]
        placed[k] = arena[offsets[k]:offsets[k] + v.nbytes].view(v.dtype)
        placed[k][...] = v
    return arena, placed


def _overlap_cases():
    """(case, the call, the arena it runs in)."""
    cases = []
    for name, (params, written) in _calls().items():
        fn = getattr(_gather, name)
        arrays = [k for k, v in params.items() if isinstance(v, np.ndarray)]
        arena, placed = _in_arena(params, written)
        cases.append((f"{name}: side by side", lambda fn=fn, p=placed: fn(**p), arena))
        for w in sorted(written):
            for other in arrays:
                if other != w:
                    arena, placed = _in_arena(params, written, (w, other))
                    cases.append((f"{name}: {w} onto {other}",
                                  lambda fn=fn, p=placed: fn(**p), arena))
    buf = np.arange(11, dtype=np.int64)
    idx = np.zeros(10, np.int64)
    # One element apart, and exactly touching.
    cases.append(("gather: output one element past source",
                  lambda: _gather.gather(buf[:10], idx, buf[1:]), buf))
    cases.append(("gather: output from source's last element",
                  lambda: _gather.gather(buf[:6], idx[:5], buf[5:10]), buf))
    return cases


def _expected_overlap(name, written, params):
    """The message of an overlap case: the written array first; of two written
    arrays, the earlier parameter."""
    w, other = name.split(": ")[1].split(" onto ")
    if other in written:
        order = list(params)
        w, other = sorted((w, other), key=order.index)
    return f"{w} overlaps {other} in memory"


# -- ndarray subclasses whose attributes say something else -------------------------

def claiming(arr, **claims):
    """arr, viewed as a subclass whose Python attributes return the claims."""
    attrs = {k: property(lambda self, v=v: v) for k, v in claims.items()}
    return arr.view(type("Claiming", (np.ndarray,), attrs))


PLAIN = types.SimpleNamespace(c_contiguous=True, writeable=True)


class ReshapedOnRead(np.ndarray):
    """Its dtype attribute turns it 2-D."""

    @property
    def dtype(self):
        np.ndarray.shape.__set__(self, (1, self.size))
        return np.ndarray.dtype.__get__(self)


class RetypedOnRead(np.ndarray):
    """Its dtype attribute reinterprets its bytes in place as int8 and
    answers the dtype it had."""

    @property
    def dtype(self):
        had = np.ndarray.dtype.__get__(self)
        np.ndarray.dtype.__set__(self, np.dtype(np.int8))
        return had


def _store():
    s = make_store(np.random.default_rng(5), SMALL_ROWS, ["u1", "i4"])
    return s, s.layout(1)


def _subclass_cases():
    """(case, call, exception, message)."""
    s, lay = _store()
    idx = np.array([0, 4, 8], np.int64)
    rows = lambda out, i=idx: _gather.gather_multirecord(s.source, i, out, *lay)
    src = np.arange(10, dtype=np.int64)
    read_only = np.zeros(3, np.int32)
    read_only.flags.writeable = False
    bins = s.record_of(idx).astype(np.int16)
    return [
        ("reversed output claiming contiguity",
         lambda: rows(claiming(np.zeros(6, np.int32)[::-2], flags=PLAIN)),
         ValueError, "output must be C-contiguous"),
        ("read-only output claiming writeable",
         lambda: rows(claiming(read_only, flags=PLAIN)), ValueError, "output is read-only"),
        ("int8 output claiming int32",
         lambda: rows(claiming(np.zeros(3, np.int8), dtype=np.dtype(np.int32))),
         TypeError, "output holds elements of 1 bytes"),
        ("int8 output claiming the source's int64",
         lambda: _gather.gather(src, idx, claiming(np.zeros(3, np.int8),
                                                   dtype=np.dtype(np.int64))),
         TypeError, "source dtype int64 does not match output dtype int8."),
        ("int32 indices claiming int64",
         lambda: _gather.gather(src, claiming(np.array([0, 1, 2], np.int32),
                                              dtype=np.dtype(np.int64)), np.zeros(3, np.int64)),
         TypeError, "indices must be int64; got int32."),
        ("object arrays claiming int64",
         lambda: _gather.gather(claiming(np.array([object()] * 10), dtype=np.dtype(np.int64)),
                                idx, claiming(np.empty(3, object), dtype=np.dtype(np.int64))),
         TypeError, "source dtype object holds object references"),
        ("int32 record array claiming int64",
         lambda: _gather.gather_multirecord(s.source, idx, np.zeros(3, np.int32),
                                            claiming(lay[0].astype(np.int32),
                                                     dtype=np.dtype(np.int64)), *lay[1:]),
         TypeError, "record index arrays must be int64."),
        ("int16 bins claiming int32",
         lambda: _gather.gather_multirecord_withbins(
             s.source, idx, np.zeros(3, np.int32), claiming(bins, dtype=np.dtype(np.int32)),
             *lay),
         TypeError, "bins must be int32; got int16."),
        ("uint8 mask claiming bool",
         lambda: _gather.gather_multirecord_mask(
             s.source, claiming(np.isin(np.arange(s.total), idx).astype(np.uint8),
                                dtype=np.dtype(bool)), np.zeros(3, np.int32), *lay),
         TypeError, "mask must be bool; got uint8."),
        ("output reshaped by its own dtype attribute",
         lambda: rows(np.zeros(3, np.int32).view(ReshapedOnRead)),
         ValueError, "output changed shape during the call"),
        ("output retyped by its own dtype attribute",
         lambda: rows(np.zeros(3, np.int32).view(RetypedOnRead)),
         TypeError, "output holds elements of 1 bytes"),
    ]


# -- module names rebound by the caller ----------------------------------------------

def _rebinding_cases():
    """(case, call, exception, message); each call rebinds and restores."""
    s, lay = _store()
    idx = np.array([0, 4, 8], np.int64)
    mask = np.isin(np.arange(s.total), idx)

    def rebound(attr, value, call):
        def run():
            saved = getattr(_gather, attr)
            setattr(_gather, attr, value)
            try:
                call()
            finally:
                setattr(_gather, attr, saved)
        return run

    def flatten_indices(pairs):
        for name, arr in pairs:
            if name == "indices":
                np.ndarray.shape.__set__(arr, (1, arr.size))

    def lax(**names):  # numpy, but for the names given
        return types.SimpleNamespace(**{**vars(np), **names})
    return [
        ("contiguity check that checks nothing",
         rebound("_require_c_contiguous", lambda pairs: None,
                 lambda: _gather.gather_multirecord(s.source, idx, np.zeros(6, np.int32)[::2],
                                                    *lay)),
         ValueError, "output must be C-contiguous"),
        ("contiguity check that reshapes the indices",
         rebound("_require_c_contiguous", flatten_indices,
                 lambda: _gather.gather_multirecord(s.source, idx.copy(),
                                                    np.zeros(3, np.int32), *lay)),
         ValueError, "indices changed shape during the call"),
        ("np whose int64 is int32",
         rebound("np", lax(int64=np.int32),
                 lambda: _gather.gather(np.arange(10), idx.astype(np.int32),
                                        np.zeros(3, np.int64))),
         TypeError, "indices must be int64; got int32."),
        ("np whose bool_ is uint8",
         rebound("np", lax(bool_=np.uint8),
                 lambda: _gather.gather_multirecord_mask(s.source, mask.astype(np.uint8),
                                                         np.zeros(3, np.int32), *lay)),
         TypeError, "mask must be bool; got uint8."),
        ("np whose conversion returns a reversed view",
         rebound("np", lax(ascontiguousarray=lambda a, dtype=None: a[::-1]),
                 lambda: _gather.bind_threads_to_cpus(np.array([-1, -1], np.intc))),
         ValueError, "cpus must be C-contiguous"),
    ]


# -- the child's side: run a group, report every outcome ----------------------------

GROUPS = {"subclasses": _subclass_cases, "rebinding": _rebinding_cases}


def _outcome(call):
    try:
        call()
    except Exception as e:  # every outcome is reported to the parent
        return [type(e).__name__, str(e)]
    return ["ok", ""]


def outcomes(group):
    if group == "overlap":
        return {name: _outcome(call) + [arena.tobytes().hex()]
                for name, call, arena in _overlap_cases()}
    return {case[0]: _outcome(case[1]) for case in GROUPS[group]()}


def _in_child(group):
    code = "import json, test_memory_safety as t; print(json.dumps(t.outcomes(%r)))" % group
    child = subprocess.run([sys.executable, "-c", code], cwd=HERE, capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, f"child exited with {child.returncode}:\n{child.stderr[-4000:]}"
    return json.loads(child.stdout.splitlines()[-1])


# -- the tests ---------------------------------------------------------------------

def test_outputs_and_bins_overlapping_an_input_are_refused_before_writing():
    got = _in_child("overlap")
    calls = _calls()
    for name, call, arena in _overlap_cases():
        kind, message, after = got[name]
        function = name.split(": ")[0]
        if name.endswith("side by side"):
            assert kind == "ok", (name, message)
            continue
        if function == "gather" and "onto" not in name:
            assert kind == "ValueError" and "output overlaps source in memory" in message, name
        else:
            params, written = calls[function]
            assert kind == "ValueError", (name, kind, message)
            assert message.startswith(_expected_overlap(name, written, params)), (name, message)
        assert after == arena.tobytes().hex(), f"{name}: memory written before the refusal"


def test_side_by_side_arrays_give_the_separate_arrays_result():
    for name, (params, written) in _calls().items():
        fn = getattr(_gather, name)
        fresh = {k: v.copy() if isinstance(v, np.ndarray) else v for k, v in params.items()}
        fn(**fresh)
        arena, placed = _in_arena(params, written)
        fn(**placed)
        for w in written:
            assert placed[w].tobytes() == fresh[w].tobytes(), (name, w)


@pytest.mark.parametrize("group", ["subclasses", "rebinding"])
def test_lying_attributes_change_a_message_never_what_the_kernel_touches(group):
    got = _in_child(group)
    for name, _call, exc, message in GROUPS[group]():
        kind, text = got[name]
        assert (kind, message in text) == (exc.__name__, True), (name, kind, text)


@pytest.mark.parametrize("function", [f for f in _calls() if f != "copy_multirecord_range"])
def test_added_checks_come_in_one_order_in_every_family(function):
    # An unsupported element size in a read-only output (over the source, for
    # gather): the element size is refused first in every family.
    params, written = _calls()[function]
    params = dict(params)
    n = len(params["output"])
    wide = np.zeros(n + 2, np.complex128)
    wide.flags.writeable = False
    params["output"] = wide[:n]
    if function == "gather":
        params["source"] = wide
    with pytest.raises(TypeError, match="nsupported (element size: |itemsize )16"):
        getattr(_gather, function)(**params)
