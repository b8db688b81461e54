"""The refusal reasons as the kernels, the declarations and the messages name
them: each C++ enum, the Cython declaration of it and the code that turns a
refusal into its exception must agree, or a reason would reach Python as the
wrong message (or none)."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def cpp_enum(header, name):
    text = (ROOT / header).read_text()
    body = re.search(r"enum %s : int32_t \{(.*?)\};" % name, text, re.S).group(1)
    body = re.sub(r"//[^\n]*", "", body)
    return [(m.group(1), int(m.group(2))) for m in re.finditer(r"(k\w+) = (\d+)", body)]


def cython_enum(pxd, name):
    text = (ROOT / pxd).read_text()
    body = re.search(r"cdef enum %s:\n((?:        \w+\n)+)" % name, text).group(1)
    return body.split()


def handled(source):
    return set(re.findall(r"r\.reason == (?:checked|columns)\.(k\w+)", (ROOT / source).read_text()))


# (header, enum, declaration, converter, reasons the converter's last branch
# takes without naming them)
ENUMS = [
    ("include/tarnwick/internal/frame.h", "Reason", "binding/tarnwick_checked.pxd",
     "binding/_gather.pyx", set()),
    ("include/tarnwick/internal/columns.h", "ColumnReason", "binding/tarnwick_columns.pxd",
     "binding/_columns.pyx", {"kOutputMismatch"}),
]


@pytest.mark.parametrize("header,name,pxd,converter,fallthrough", ENUMS,
                         ids=[e[1] for e in ENUMS])
def test_reasons_agree_across_cpp_and_cython(header, name, pxd, converter, fallthrough):
    if not (ROOT / header).exists():
        pytest.skip("run from a source checkout")
    reasons = cpp_enum(header, name)
    assert [v for _, v in reasons] == list(range(len(reasons)))
    names = [n for n, _ in reasons]
    assert names[0] == "kNoReason"
    assert cython_enum(pxd, name) == names
    assert handled(converter) | fallthrough | {"kNoReason"} == set(names)
