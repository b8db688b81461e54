"""Hostile calls of the dictionary code remap (tarnwick._columns.remap_codes):
codes of either byte order map as NumPy's fancy index maps them, and a
bitmap offset past the bitmap is refused, never read (a child process, as
the read crashed the process)."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tarnwick import _columns

ROWS = np.array([0, 1, 2, 3], np.int64)
STARTS = np.array([0, 2, 4], np.int64)
BASE = np.array([0, 3], np.int64)
SIZE = np.array([3, 2], np.int64)


@pytest.mark.parametrize("dtype", ["<i2", ">i2", ">u4", ">i8", "<u1"])
def test_remap_codes_of_either_byte_order(dtype):
    codes = np.array([2, 0, 1, 0], dtype)
    table = np.array([10, 11, 12, 20, 21], codes.dtype.newbyteorder("="))
    got = _columns.remap_codes(codes, None, 0, ROWS, STARTS, None, 0, BASE, SIZE, table, "d")
    batch = np.searchsorted(STARTS, ROWS, side="right") - 1
    want = table[BASE[batch] + codes.astype(np.int64)]
    assert got.tolist() == want.tolist()


@pytest.mark.parametrize("offset", [2**63 - 1, 2**63 - 3, 2**62, 9])
def test_remap_codes_refuses_an_offset_past_the_bitmap(offset):
    code = textwrap.dedent(f"""
        import numpy as np
        from tarnwick import _columns
        try:
            _columns.remap_codes(np.zeros(4, np.int32), np.full(1, 255, np.uint8), {offset},
                                 np.array([0, 1, 2, 3]), np.array([0, 2, 4]), None, 0,
                                 np.array([0, 3]), np.array([3, 2]),
                                 np.arange(5, dtype=np.int32), "d")
        except ValueError as e:
            print("refused", e)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("refused")
