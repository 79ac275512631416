# shellcheck shell=bash
# The sanitizer tree's tests as CI runs them, shared by scripts/test and scripts/stress-tests:
# sourced, it sets the sanitizers' options and defines the functions below. Paths are relative to
# the repository's root, which the sourcing script has made the working folder.

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/sanitizers/ubsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
# These end with runtime tasks still suspended in reference cycles (the client's requests, the
# start-up's detached tasks, the program's exit), or run the whole program, whose D-Bus and GLib
# libraries keep allocations they never free (no frame of ours to suppress them by): they are
# checked for memory faults and undefined behaviour but not for leaks.
sanitizer_leaky='^test_(api|app_startup|shell_e2e|shell_e2e_session_bus|shell_instance_e2e|expired_login_e2e|program_e2e|engine_e2e|developer_day_e2e|real_user_e2e|updater_e2e|sign_in_e2e|pages_e2e|reporting_e2e)(\.[0-9]+)?$'

# ASAN_OPTIONS for the test binary named $1: leaks are looked for unless it is one of the above.
sanitizer_asan_options() {
  if [[ $1 =~ $sanitizer_leaky ]]; then echo "detect_leaks=0"; else echo "detect_leaks=1"; fi
}

# Prints, of each failed test in the ctest logs given (a block runs from its result line to the
# next one), its assertion failures and sanitizer reports with the lines after them, then its last
# lines. A log's name without .log names its tree in the output.
sanitizer_failed_tests() {
  local log
  for log in "$@"; do
    [ -f "$log" ] || continue
    awk -v tree="$(basename "$log" .log)" '
      function flush() {
        if (keep) {
          for (j = 0; j < m; j++) print hits[j]
          print "-- last lines:"
          for (i = (n > 15 ? n - 15 : 0); i < n; i++) print buf[i % 15]
        }
        n = 0; m = 0; after = 0; keep = 0
      }
      /^ *[0-9]+\/[0-9]+ Test +#/ { flush(); keep = ($0 ~ /\*\*\*|Failed|Not Run/); if (keep) print "== " tree ": " $0; next }
      /^ *Start +[0-9]+:/ || /^[0-9]+% tests passed/ { flush(); next }
      !keep { next }
      /: Failure$|^\[  FAILED  \]|ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|runtime error:|SUMMARY: / { after = 8 }
      after > 0 && m < 120 && $0 !~ /^\{"timestamp"/ { hits[m++] = $0; after-- }
      { buf[n++ % 15] = $0 }
      END { flush() }
    ' "$log"
  done
}
