#!/usr/bin/env bash
# Builds the native tree and runs the benchmarks (scripts/bench.py; --help lists the options,
# e.g. --runs 5 --scale 4 --only a,b). Results: docs/benchmarks.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/native" --parallel 2 --target benchpass benchcompare benchgauge benchflush benchdigest benchswitch \
    update-manifest
exec python3 "$root/scripts/bench.py" --build "$root/build/native" "$@"
