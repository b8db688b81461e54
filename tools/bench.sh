#!/usr/bin/env bash
# The main job: builds and installs the package with its benchmark peers
# (pyarrow, polars, matplotlib) into a virtual environment of its own under
# build/, then runs the benchmark on generated data.  Arguments go to
# `python -m tarnwick.bench` (e.g. --regimes, --dask, --only reader).
set -euo pipefail
cd "$(dirname "$0")/.."

venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
extras=bench
case " $* " in *" --dask "*) extras=bench,dask ;; esac
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[$extras]"
exec "$venv/bin/python" -m tarnwick.bench "$@"
