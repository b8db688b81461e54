#!/usr/bin/env bash
# Runs every test, in stages: set-up (GoogleTest, a virtual environment of
# its own under build/ with the build and test tools), the native GoogleTest
# suite through CTest, the package installed and pytest, the public
# modules' types checked by mypy, the differential suites again with thread
# teams of 3 and 5, and the native tests with the fuzz, adversarial,
# memory-safety, concurrency and reader suites under the sanitizers.  Every
# stage runs even when one before it failed; the verdict at the end gives
# each stage's result and time and, alone on a line, the sum of the stages'
# counts as `N passed, M failed`.  The exit status is
# non-zero when any stage failed.
#
# Everything Python runs in the virtual environment, so nothing installed by
# hand (and no distribution's externally managed Python) takes part: what
# passes here passes on a fresh machine.
set -uo pipefail
cd "$(dirname "$0")/.."

venv=build/venv
logs=build/test-logs
mkdir -p "$logs"
export PATH="$PWD/$venv/bin:$PATH"
export TARNWICK_PYTHON="$PWD/$venv/bin/python"
pytest_q=(python -m pytest -q -p no:cacheprovider)

stage_setup() {
  if [ ! -e /usr/include/gtest/gtest.h ]; then
    echo "installing GoogleTest (apt-get)"
    local sudo=()
    [ "$(id -u)" = 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq || return 1
    "${sudo[@]}" apt-get install -y -qq libgtest-dev > /dev/null || return 1
  fi
  if [ ! -x "$venv/bin/python" ]; then
    echo "making the virtual environment $venv"
    python3 -m venv "$venv" || return 1
  fi
  # The build tools the sanitizer build calls directly and the wheel build
  # uses (without build isolation, so that its build tree stays valid).
  echo "installing the build tools"
  python -m pip install -q --disable-pip-version-check \
    cmake ninja "cython>=3.0" "numpy>=2.0" "scikit-build-core>=0.8"
}

stage_native() {
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON \
    > /dev/null || return 1
  cmake --build build/native || return 1
  ctest --test-dir build/native --output-on-failure
}

stage_module() {
  # torch pinned first: the CPU build that the package cache holds, where a
  # bare requirement would pull a multi-GB CUDA build.
  echo "installing torch==2.13.0 (CPU build)"
  python -m pip install -q --disable-pip-version-check torch==2.13.0 || return 1
  echo "building and installing the package with its test extras (log: $logs/pip.log)"
  bash tools/pip_install.sh "$logs/pip.log" python --no-build-isolation ".[test,torch]" || return 1
  # Run from the tests folder so the installed package is the one imported.
  (cd tests/python && "${pytest_q[@]}")
}

# The public modules' annotations, checked strictly (pyproject.toml's
# [tool.mypy] lists them) against the libraries the module stage installed.
stage_types() {
  python -m mypy --cache-dir build/mypy-cache
}

# CI has two cores, so the runs above never split a call among more than two
# threads.  The differential suites again with wider teams (oversubscribed):
# other share sizes, other boundaries between shares.
stage_teams() {
  (cd tests/python && OMP_NUM_THREADS=$1 "${pytest_q[@]}" \
    test_teams.py test_single_record.py test_multirecord.py test_walks_uniform.py \
    test_mask.py test_fuzz.py test_adversarial.py)
}

stage_sanitize() {
  bash tools/sanitize.sh
}

stages=(
  "set-up:stage_setup"
  "native tests (CTest):stage_native"
  "module tests (pytest):stage_module"
  "public API types (mypy --strict):stage_types"
  "differential suites, OMP_NUM_THREADS=3:stage_teams 3"
  "differential suites, OMP_NUM_THREADS=5:stage_teams 5"
  "sanitizer build and suites:stage_sanitize"
)

t_all=$SECONDS
n=${#stages[@]}
results=()
total_passed=0
total_failed=0
for i in "${!stages[@]}"; do
  name=${stages[$i]%%:*}
  cmd=${stages[$i]#*:}
  k=$((i + 1))
  log="$logs/stage-$k.log"
  echo
  echo "== stage $k of $n: $name (log: $log)"
  t0=$SECONDS
  $cmd 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  seconds=$((SECONDS - t0))
  # The counts from CTest's and pytest's closing lines in the stage's log.
  read -r passed failed < <(awk -v status="$status" -f tools/count_tests.awk "$log")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  verdict=ok
  [ "$status" = 0 ] || verdict=FAILED
  results+=("$(printf 'stage %d of %d  %-40s %-6s %4d s  %d passed, %d failed' \
    "$k" "$n" "$name" "$verdict" "$seconds" "$passed" "$failed")")
  echo "== stage $k of $n: $name: $verdict in $seconds s"
done

elapsed=$((SECONDS - t_all))
echo
echo "== verdict ($((elapsed / 60)) min $((elapsed % 60)) s in all)"
printf '%s\n' "${results[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" = 0 ]
