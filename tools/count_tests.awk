# awk -v status=S -f count_tests.awk LOG: prints "PASSED FAILED", the sums of
# the CTest, pytest and mypy closing lines in a stage's log.  pytest's errors
# count as failures.  A stage whose status S is non-zero without a closing
# line saying that something failed (a build error, a process killed by a
# sanitizer) counts as one failure, so the sum never says 0 failed for a
# failed run.
# CTest: "100% tests passed out of 44", "95% tests passed, 1 tests failed
# out of 20".
/ tests passed(, [0-9]+ tests? failed)? out of [0-9]+/ {
  f = 0
  for (i = 1; i <= NF; i++) {
    if ($i == "out") total = $(i + 2)
    if ($(i + 1) ~ /^tests?$/ && $(i + 2) == "failed") f = $i
  }
  passed += total - f
  failed += f
}
/^(=+ )?[0-9]+ (passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?)(,.*)? in [0-9.]+s/ {
  line = $0
  sub(/ in [0-9.]+s.*/, "", line)
  gsub(/=/, "", line)
  n = split(line, parts, ",")
  for (i = 1; i <= n; i++) {
    split(parts[i], w, " ")
    if (w[2] == "passed") passed += w[1]
    if (w[2] == "failed" || w[2] == "error" || w[2] == "errors") failed += w[1]
  }
}
# mypy: "Success: no issues found in 4 source files", "Found 3 errors in 2
# files (checked 4 source files)": each module checked counts as a test,
# failed when it has an error.
/^Success: no issues found in [0-9]+ source files?$/ { passed += $(NF - 2) }
/^Found [0-9]+ errors? in [0-9]+ files? \(checked [0-9]+ source files?\)$/ {
  failed += $5
  passed += $(NF - 2) - $5
}
END {
  if (status != 0 && failed == 0) failed = 1
  printf "%d %d\n", passed, failed
}
