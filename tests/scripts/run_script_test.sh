#!/usr/bin/env bash
# scripts/run on a fresh tree says it is building, shows the compiler's
# error and fails when the build breaks; once the error is mended it builds,
# says so and starts the program with the arguments given. A copy of the
# script drives a tiny project with a "vellox" target of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/scripts"
cp "$root/scripts/run" "$scratch/scripts/run"
cat > "$scratch/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(tiny CXX)
add_executable(vellox main.cpp)
CMAKE
printf 'int main() { return undeclared_name; }\n' > "$scratch/main.cpp"

if "$scratch/scripts/run" --version > "$scratch/out" 2> "$scratch/err"; then
  echo "FAIL: a broken build was reported as success"; exit 1
fi
for expected in "scripts/run: configuring" "scripts/run: building Vellox" "undeclared_name" "error" \
                "scripts/run: the build failed"; do
  grep -q -- "$expected" "$scratch/err" || { echo "FAIL: stderr lacks '$expected':"; cat "$scratch/err"; exit 1; }
done

printf '#include <cstdio>\nint main(int argc, char** argv) { std::puts(argc > 1 ? argv[1] : "none"); }\n' > "$scratch/main.cpp"
"$scratch/scripts/run" hello > "$scratch/out" 2> "$scratch/err" || { echo "FAIL: the mended build failed:"; cat "$scratch/err"; exit 1; }
grep -q "scripts/run: building Vellox" "$scratch/err" || { echo "FAIL: the rebuild was not announced"; exit 1; }
[ "$(cat "$scratch/out")" = "hello" ] || { echo "FAIL: the program's output was '$(cat "$scratch/out")'"; exit 1; }

# Built already: nothing is said, the program just starts.
"$scratch/scripts/run" again > "$scratch/out" 2> "$scratch/err"
[ ! -s "$scratch/err" ] || { echo "FAIL: an up-to-date start said:"; cat "$scratch/err"; exit 1; }
[ "$(cat "$scratch/out")" = "again" ] || { echo "FAIL: second start printed '$(cat "$scratch/out")'"; exit 1; }
echo "ok"
