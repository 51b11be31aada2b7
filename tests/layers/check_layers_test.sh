#!/usr/bin/env bash
# The layer checker passes on the source tree as it is and fails, naming the
# file, when a wrong include is planted in a copy: a lower folder including a
# higher one, a sibling including a sibling, and an unknown folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="$root/scripts/check-layers"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

"$check" "$root" || { echo "FAIL: the source tree breaks the layer order"; exit 1; }

plant() {  # label, file (relative to src), include line, expected text
  local label="$1" file="$2" line="$3" expected="$4"
  rm -rf "$scratch/tree" && mkdir -p "$scratch/tree" && cp -r "$root/src" "$scratch/tree/src"
  mkdir -p "$(dirname "$scratch/tree/src/$file")"
  printf '%s\n' "$line" >> "$scratch/tree/src/$file"
  if "$check" "$scratch/tree" 2> "$scratch/out"; then
    echo "FAIL ($label): a planted wrong include passed"
    exit 1
  fi
  grep -q -- "$expected" "$scratch/out" || { echo "FAIL ($label): report lacks '$expected'"; cat "$scratch/out"; exit 1; }
}

plant "base includes app" base/planted.cpp '#include "app/program.h"' 'src/base/planted.cpp:1: base includes a higher folder'
plant "net includes engine" net/rate_limiter.h '#include "engine/torrent.h"' 'src/net/rate_limiter.h:'
plant "web includes dht" web/planted.h '#include "dht/node.h"' 'web includes a sibling folder'
plant "unknown folder" planted/x.cpp '#include "base/log.h"' "folder 'planted' has no place"
echo "check-layers: passes on the tree, fails on every planted include"
