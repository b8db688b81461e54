#!/usr/bin/env bash
# Builds the kernels, the native tests and the _gather module with
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs the native tests
# and the fuzz, adversarial, memory-safety and concurrency suites under them.
# Any report aborts the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/sanitize
# The interpreter that builds and runs the module: tools/test.sh passes its
# virtual environment's; on its own this script uses the one on PATH.
python="${TARNWICK_PYTHON:-$(command -v python3)}"
say() { echo "-- sanitizers, step $1 of 4: $2"; }
say 1 "building the kernels, the native tests and the module with ASan and UBSan"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython_EXECUTABLE="$python" \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_MODULE=ON -DTARNWICK_BUILD_TESTS=ON > /dev/null
cmake --build "$build"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
say 2 "native tests"
ctest --test-dir "$build" --output-on-failure

# A package folder holding the instrumented module, ahead of any installed one.
pkg="$build/pkg/tarnwick"
mkdir -p "$pkg"
cp python/tarnwick/*.py "$pkg/"
cp "$build"/_gather*.so "$pkg/"
cp -r python/tarnwick/reader python/tarnwick/bench "$pkg/"
cp "$build"/_columns*.so "$build"/_pageio*.so "$pkg/"
runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
cd tests/python
say 3 "fuzz, adversarial, concurrency, multi-record, mask and memory-safety suites"
LD_PRELOAD="$runtime" PYTHONPATH="$(cd ../.. && pwd)/$build/pkg" \
  "$python" -m pytest -q -p no:cacheprovider \
  test_fuzz.py test_adversarial.py test_concurrency.py test_multirecord.py test_mask.py \
  test_memory_safety.py

# The reader's differential suite and its corrupted-file fuzz, with pyarrow
# loaded into the instrumented process.  pyarrow allocates through its own
# jemalloc/mimalloc pools, which ASan does not see, and the sanitizer
# runtime must come first in the link order of the process.  Capturing only
# Python's streams lets a sanitizer's or the OpenMP runtime's report reach
# the log even when it ends the process.
if "$python" -c "import pyarrow" 2> /dev/null; then
  say 4 "the reader's differential, fuzz, error and binding suites, and its kernels' own"
  LD_PRELOAD="$runtime" PYTHONPATH="$(cd ../.. && pwd)/$build/pkg" \
    ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0" \
    "$python" -m pytest -q -p no:cacheprovider --capture=sys \
    -W ignore::hypothesis.errors.HypothesisWarning \
    reader/test_reader_differential.py reader/test_reader_fuzz.py reader/test_reader_errors.py \
    reader/test_reader_binding.py reader/test_reader_damaged.py reader/test_reader_runs.py \
    reader/test_reader_dense.py reader/test_reader_fixed_lists.py reader/test_reader_views.py \
    reader/test_reader_codes.py
fi
