#!/usr/bin/env bash
# Plants includes into a copy of the layer table and checks which ones scripts/check-includes
# reports, with file and line, and that it fails exactly when one points up.
set -uo pipefail
repo=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/docs"
cp "$repo/docs/architecture.md" "$tree/docs/"

plant() {  # FILE LINE...: writes the lines into FILE of the planted tree
  local f=$tree/$1; shift
  mkdir -p "$(dirname "$f")"
  printf '%s\n' "$@" > "$f"
}
failures=0
expect() {  # 'reported'|'clean' WHAT: whether the check's output names WHAT
  local out
  out=$(cat "$tree/out")
  case $1 in
    reported) grep -qF -- "$2" <<<"$out" || { echo "not reported: $2"; failures=$((failures + 1)); } ;;
    clean) ! grep -qF -- "$2" <<<"$out" || { echo "reported wrongly: $2"; failures=$((failures + 1)); } ;;
  esac
}

# Only includes that point down or stay on one row: the check passes.
plant src/app/run.cpp '#include "base/log.hpp"' '#include "platform/shell/tray_platform.hpp"'
plant src/state/a.cpp '#include "bugsnag/x.hpp"' '#include <app/not_ours.hpp>' '#include "local.hpp"'
plant src/placeholders/h.cpp '#include "sync/x.hpp"' '#include "cloud_filter/provider/y.hpp"' '#include "stored/z.hpp"'
plant src/cloud_filter/provider/i.cpp '#include "local/tree.hpp"' '#include "cloud_filter/names.hpp"'
plant src/quilta/api/b.cpp '#include "quilta/storage/y.hpp"' '#include "db/sql.hpp"'
plant platform/shell/c.cpp '#include "ipc/dispatcher.hpp"' '#include "context/assets.hpp"'
bash "$repo/scripts/check-includes" "$tree" > "$tree/out" 2>&1
status=$?
[ $status -eq 0 ] || { echo "a clean tree failed ($status):"; cat "$tree/out"; failures=$((failures + 1)); }

# Then one of each fault.
plant src/base/planted.hpp '#pragma once' '' '#include "app/app_run.hpp"'
plant platform/cloudfiles/fuse/d.cpp '#include "runtime/error.hpp"' '  #  include "skyvane/binding.hpp"'
plant src/ipc/e.cpp '#include "platform/shell/shell.hpp"'
plant src/newarea/f.cpp '#include "base/log.hpp"'
plant src/json/g.cpp '#include "nowhere/h.hpp"'
plant src/stored/planted.cpp '#include "state/app_state.hpp"' '#include "upload/state.hpp"'
plant src/cloud_filter/j.cpp '#include "cloud_filter/provider/enumeration.hpp"'
bash "$repo/scripts/check-includes" "$tree" > "$tree/out" 2>&1
status=$?
[ $status -eq 1 ] || { echo "expected exit 1, got $status"; failures=$((failures + 1)); }
expect reported 'src/base/planted.hpp:3: includes "app/app_run.hpp": src/app (layer assembly) is above src/base (layer base)'
expect reported 'platform/cloudfiles/fuse/d.cpp:2: includes "skyvane/binding.hpp"'
expect reported 'src/ipc/e.cpp:1: includes "platform/shell/shell.hpp"'
expect reported 'src/newarea/f.cpp: its area is not in the layer table'
expect reported 'src/json/g.cpp:1: includes "nowhere/h.hpp", which lies in no area'
expect reported 'src/stored/planted.cpp:2: includes "upload/state.hpp": src/upload (layer upload pipeline) is above src/stored (layer stored tree)'
expect reported 'src/cloud_filter/j.cpp:1: includes "cloud_filter/provider/enumeration.hpp": src/cloud_filter/provider (layer provider callbacks) is above src/cloud_filter (layer provider)'
expect reported 'check-includes: 7 include(s) point up the layers'
for clean in src/app/run.cpp src/state/a.cpp src/quilta/api/b.cpp platform/shell/c.cpp 'd.cpp:1' src/placeholders/h.cpp \
  src/cloud_filter/provider/i.cpp 'planted.cpp:1'; do
  expect clean "$clean"
done

if [ $failures -ne 0 ]; then
  echo "check_includes: $failures expectation(s) failed; the check printed:"
  cat "$tree/out"
  exit 1
fi
echo "check_includes: planted faults reported, clean includes passed"
