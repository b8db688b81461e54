#!/usr/bin/env bash
# pip_install.sh LOG PYTHON PIP-ARGS...: `PYTHON -m pip install -v PIP-ARGS`
# with pip's whole output in LOG and, on stderr, only what tells a person
# where a long install is: the packages it fetches and the compile steps of
# the C++ build.  On failure the log's tail follows and the status is pip's.
set -euo pipefail
log=$1 python=$2
shift 2
mkdir -p "$(dirname "$log")"
if ! "$python" -m pip install -v --disable-pip-version-check "$@" 2>&1 | tee "$log" | awk '
    /^Collecting / { print "    fetching " $2 > "/dev/stderr"; fflush("/dev/stderr") }
    match($0, /^ *\[[0-9]+\/[0-9]+\] /) {
      step = substr($0, RSTART, RLENGTH); gsub(/ /, "", step)
      print "    compiling " step > "/dev/stderr"; fflush("/dev/stderr") }'; then
  tail -n 40 "$log" >&2
  echo "pip install failed; the whole log is in $log" >&2
  exit 1
fi
