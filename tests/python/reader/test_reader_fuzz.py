"""The corrupted-file fuzz runs in a child process: a crash fails the test
instead of the test run."""
import os
import subprocess
import sys

import pytest

pytest.importorskip("pyarrow")

CASES = int(os.environ.get("TARNWICK_FUZZ_EXAMPLES", "400"))


@pytest.mark.parametrize("seed,kind", [(1, "file"), (2, "file"), (3, "stream"), (4, "lz4"),
                                       (5, "zstd-stream")])
def test_corrupted_files_never_crash(seed, kind):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [here] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    run = subprocess.run([sys.executable, os.path.join(here, "reader_fuzz.py"), str(seed),
                          str(CASES), kind], capture_output=True, text=True, env=env,
                         timeout=1200)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-4000:]
