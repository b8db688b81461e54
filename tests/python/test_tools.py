"""The test command's verdict: the counts it reads from each stage's log."""
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "count_tests.awk"

CTEST_OK = "100% tests passed out of 44\n"
CTEST_OK_OLDER = "100% tests passed, 0 tests failed out of 12\n"
CTEST_BAD = "95% tests passed, 1 tests failed out of 20\n"
PYTEST_OK = "....  [100%]\n7 passed, 2 warnings in 8.07s\n"
PYTEST_BAD = "F..E [100%]\n1 failed, 6 passed, 1 error in 3.21s\n"
PYTEST_VERBOSE = "==== 3 passed, 1 skipped in 1.00s ====\n"
MYPY_OK = "Success: no issues found in 4 source files\n"
MYPY_BAD = "a.py:3: error: Missing return  [return]\nFound 3 errors in 2 files (checked 4 source files)\n"
MYPY_ONE = "Found 1 error in 1 file (checked 1 source file)\n"


@pytest.mark.skipif(shutil.which("awk") is None, reason="no awk")
@pytest.mark.parametrize("log, status, want", [
    (CTEST_OK + CTEST_OK_OLDER + PYTEST_OK + PYTEST_VERBOSE, 0, "66 0"),
    (CTEST_BAD + PYTEST_BAD, 1, "25 3"),
    # A test that prints a count-like line is not a closing line.
    ("the log says 5 passed at step 2\n" + PYTEST_OK, 0, "7 0"),
    # A failed build or a killed process leaves no closing line.
    ("[3/17] Building CXX object\nerror: no member\n", 1, "0 1"),
    (PYTEST_OK + "AddressSanitizer: heap-buffer-overflow\n", 134, "7 1"),
    ("", 0, "0 0"),
    # mypy: each module checked, failed when it has an error.
    (MYPY_OK, 0, "4 0"),
    (MYPY_BAD, 1, "2 2"),
    (MYPY_ONE, 1, "0 1"),
    ("note: Found 2 errors in a test's name\n" + MYPY_OK, 0, "4 0"),
])
def test_stage_counts(tmp_path, log, status, want):
    path = tmp_path / "stage.log"
    path.write_text(log)
    got = subprocess.run(["awk", "-v", f"status={status}", "-f", str(SCRIPT), str(path)],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert got == want
