#!/usr/bin/env bash
# The main job: builds and installs the package with its benchmark peers
# (pyarrow, polars, datasets, matplotlib, tqdm) into a virtual environment of
# its own under build/, then runs the benchmark on generated data.  Arguments
# go to `python -m tarnwick.bench` (e.g. --full, --regimes, --dask,
# --only take).  Progress goes to stderr, results to stdout and
# bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "[bench.sh] $*" >&2; }

venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  say "making the virtual environment $venv"
  python3 -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install --disable-pip-version-check)

say "step 1/3: installing the build tools (log: build/bench-tools.log)"
bash tools/pip_install.sh build/bench-tools.log "$venv/bin/python" \
    cmake ninja "cython>=3.0" "numpy>=2.0" "scikit-build-core>=0.8"

# Without build isolation the build tree under build/ stays valid between
# runs, so a second run recompiles nothing.
log=build/bench-build.log
say "step 2/3: building tarnwick and installing it with the benchmark's peers" \
    "(a first build compiles the C++ kernels for a few minutes; log: $log)"
bash tools/pip_install.sh "$log" "$venv/bin/python" --no-build-isolation ".[bench]"

# Sections that need more than the bench extra (the distributed one: dask)
# name their extra; the package's metadata says what it holds.
extra=()
case " $* " in
  *" -h "* | *" --help "*) ;;
  *) mapfile -t extra < <("$venv/bin/python" -m tarnwick.bench --requirements "$@") ;;
esac
if [ "${#extra[@]}" -gt 0 ]; then
  # torch pinned first: the CPU build that the package cache holds, where a
  # bare requirement would pull a multi-GB CUDA build.
  case " ${extra[*]} " in
    *" torch"*) say "installing torch==2.13.0 (CPU build)"; "${pip[@]}" -q torch==2.13.0 ;;
  esac
  "${pip[@]}" -q "${extra[@]}"
fi

say "step 3/3: running python -m tarnwick.bench $*"
exec "$venv/bin/python" -m tarnwick.bench "$@"
