"""Every Python code block of README.md and docs/*.md runs as written.

Each block runs on its own as a script in a fresh interpreter in an empty
folder, as a reader would paste it into a file; a block that needs data makes
it, and one that starts processes does so under `if __name__ == "__main__":`.
"""
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```python[^\n]*\n(.*?)^```", re.S | re.M)


def _blocks():
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = doc.read_text()
        for m in FENCE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield pytest.param(m.group(1), id=f"{doc.relative_to(ROOT)}:{line}")


BLOCKS = list(_blocks())


def test_the_docs_hold_examples():
    assert len(BLOCKS) >= 5


@pytest.mark.parametrize("code", BLOCKS)
def test_a_code_block_runs_verbatim(code, tmp_path):
    if "import torch" in code or "tarnwick.torch" in code:
        pytest.importorskip("torch")
    if "tarnwick.dask" in code:
        pytest.importorskip("distributed")
    (tmp_path / "example.py").write_text(code)
    r = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=240)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-4000:]
