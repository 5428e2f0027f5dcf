#!/usr/bin/env bash
# Sets up the machine, builds every configuration once and runs every test:
#   build/native  the updater and its tests on this machine
#   build/win64   the Windows code, cross-built for x86-64, its tests run under Wine
#   build/win32   the i686 Windows deliverables, cross-built (not run: Wine here is 64-bit)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" || exit 1

jobs=$(nproc)
status=0
passed=0
failed=0

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$root/build/$dir" -G Ninja "$@" >"$root/build/$dir.configure.log" 2>&1 ||
        { cat "$root/build/$dir.configure.log"; return 1; }
    cmake --build "$root/build/$dir" --parallel "$jobs"
}

run_tests() {
    local dir=$1
    local log="$root/build/$dir.ctest.log"
    (cd "$root/build/$dir" && ctest --parallel "$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local summary
    summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [[ -n $summary ]]; then
        local f t
        f=$(awk '{print $1}' <<<"$summary")
        t=$(awk '{print $6}' <<<"$summary")
        failed=$((failed + f))
        passed=$((passed + t - f))
    fi
    return "$rc"
}

mkdir -p build
echo "== native build and tests"
if configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    run_tests native || status=1
else
    status=1
fi

echo "== Windows x86-64 cross build, tests under Wine"
if configure_and_build win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release; then
    run_tests win64 || status=1
    wineserver -k 2>/dev/null || true
else
    status=1
fi

echo "== Windows i686 cross build (deliverables)"
configure_and_build win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF || status=1
for deliverable in driverhelper/Vantor-Driver-Helper.exe; do
    [[ -f $root/build/win32/$deliverable ]] || { echo "missing i686 deliverable $deliverable"; status=1; }
done

echo "$passed passed, $failed failed"
exit "$status"
