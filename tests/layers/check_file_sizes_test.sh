#!/usr/bin/env bash
# Plants program files around the limit into an empty tree and checks that scripts/check-file-sizes
# names each one over it (and only those), and fails exactly then.
set -uo pipefail
repo=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

plant() {  # FILE LINES: writes a file of that many lines into the planted tree
  mkdir -p "$(dirname "$tree/$1")"
  seq "$2" > "$tree/$1"
}
failures=0
expect() {  # 'reported'|'clean' WHAT: whether the check's output names WHAT
  case $1 in
    reported) grep -qF -- "$2" "$tree/out" || { echo "not reported: $2"; failures=$((failures + 1)); } ;;
    clean) ! grep -qF -- "$2" "$tree/out" || { echo "reported wrongly: $2"; failures=$((failures + 1)); } ;;
  esac
}

# At the limit: the check passes.
plant src/sync/at_limit.cpp 800
plant platform/watch/short.h 12
plant tests/sync/long_test.cpp 3000
plant src/context/page.js 5000
bash "$repo/scripts/check-file-sizes" "$tree" > "$tree/out" 2>&1
status=$?
[ $status -eq 0 ] || { echo "a tree within the limit failed ($status):"; cat "$tree/out"; failures=$((failures + 1)); }
for clean in at_limit.cpp short.h long_test.cpp page.js 'over the limit'; do expect clean "$clean"; done

# One line over, in each kind of program file, and one far over.
plant src/mutations/processor.cpp 801
plant platform/cloudfiles/fuse/inodes.hpp 900
plant src/base/old.h 1200
plant src/sync/node_sync/persist.cpp 2000
bash "$repo/scripts/check-file-sizes" "$tree" > "$tree/out" 2>&1
status=$?
[ $status -eq 1 ] || { echo "expected exit 1, got $status"; failures=$((failures + 1)); }
expect reported 'src/mutations/processor.cpp: 801 lines, over the limit of 800'
expect reported 'platform/cloudfiles/fuse/inodes.hpp: 900 lines, over the limit of 800'
expect reported 'src/base/old.h: 1200 lines, over the limit of 800'
expect reported 'src/sync/node_sync/persist.cpp: 2000 lines, over the limit of 800'
expect reported 'check-file-sizes: 4 file(s) over 800 lines'
expect clean 'at_limit.cpp'

if [ $failures -ne 0 ]; then
  echo "check_file_sizes: $failures expectation(s) failed; the check printed:"
  cat "$tree/out"
  exit 1
fi
echo "check_file_sizes: files over the limit reported, the rest passed"
