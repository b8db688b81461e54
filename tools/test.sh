#!/usr/bin/env bash
# Runs every test: builds and runs the native GoogleTest suite through CTest,
# installs the package and runs pytest, runs the differential suites again
# with thread teams of 3 and 5, then repeats the native tests and the fuzz,
# adversarial, memory-safety and concurrency suites under the sanitizers.
#
# Everything Python runs in a virtual environment of its own under build/, so
# nothing installed by hand (and no distribution's externally managed Python)
# takes part: what passes here passes on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -e /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq libgtest-dev > /dev/null
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev > /dev/null
  fi
fi

venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv"
fi
export PATH="$PWD/$venv/bin:$PATH"
export TARNWICK_PYTHON="$PWD/$venv/bin/python"
# The build tools the sanitizer build calls directly (the wheel build gets its
# own through pyproject.toml), and the test tools.
python -m pip install -q --disable-pip-version-check \
  cmake ninja "cython>=3.0" "numpy>=2.0" "scikit-build-core>=0.8"

echo "== native tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON > /dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure

echo "== module tests"
# torch pinned first: the CPU build that the package cache holds, where a
# bare requirement would pull a multi-GB CUDA build.
python -m pip install -q --disable-pip-version-check torch==2.13.0
python -m pip install -q --disable-pip-version-check ".[test,torch]"
# Run from the tests folder so the installed package is the one imported.
(cd tests/python && python -m pytest -q -p no:cacheprovider)

# CI has two cores, so the runs above never split a call among more than two
# threads.  The differential suites again with wider teams (oversubscribed):
# other share sizes, other boundaries between shares.
for threads in 3 5; do
  echo "== differential suites, OMP_NUM_THREADS=$threads"
  (cd tests/python && OMP_NUM_THREADS=$threads python -m pytest -q -p no:cacheprovider \
    test_teams.py test_single_record.py test_multirecord.py test_walks_uniform.py \
    test_mask.py test_fuzz.py test_adversarial.py)
done

echo "== sanitizer build: native tests and the fuzz, adversarial, memory-safety and concurrency suites"
bash tools/sanitize.sh
