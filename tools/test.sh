#!/usr/bin/env bash
# Runs every test: installs what it needs, builds and runs the native
# GoogleTest suite through CTest, installs the module and runs pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -e /usr/include/gtest/gtest.h ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && apt-get install -y -qq libgtest-dev > /dev/null
  else
    sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev > /dev/null
  fi
fi
python3 -m pip install -q cmake ninja

echo "== native tests"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON > /dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure

echo "== module tests"
python3 -m pip install -q ".[test]"
# Run from the tests folder so the installed package is the one imported.
(cd tests/python && python3 -m pytest -q -p no:cacheprovider)

echo "== sanitizer build: native tests and the fuzz, adversarial and concurrency suites"
bash tools/sanitize.sh
