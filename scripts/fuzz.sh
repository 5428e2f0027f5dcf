#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UBSan on) in
# build/fuzz and fuzzes each for a fixed time, starting from its seed corpus in tests/fuzz.
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# New inputs found on the way go to build/fuzz/corpus-<target>, never into the repository;
# a crashing input is kept as build/fuzz/crash-<target>-*. Exits non-zero on any finding.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(manifestcheck manifestsignature peversion authenticode partialrecord bsdpatch)
out="$root/build/fuzz"
mkdir -p "$out"

cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Wall -Wextra)

build() {
    local name=$1
    case $name in
    manifestcheck)
        # Qt's own library is not instrumented; only our code is.
        "$cxx" "${flags[@]}" -fPIC -I"$root/updater/planning" $(pkg-config --cflags Qt5Core) \
            "$root/tests/fuzz/fuzz_manifestcheck.cpp" "$root/updater/planning/manifestcheck.cpp" \
            $(pkg-config --libs Qt5Core) -o "$out/fuzz_$name"
        ;;
    manifestsignature)
        "$cxx" "${flags[@]}" -fPIC -I"$root/updater/planning" $(pkg-config --cflags Qt5Core) \
            "$root/tests/fuzz/fuzz_manifestsignature.cpp" \
            "$root/updater/planning/manifestsignature.cpp" "$root/updater/planning/manifestcheck.cpp" \
            $(pkg-config --libs Qt5Core libcrypto) -o "$out/fuzz_$name"
        ;;
    partialrecord)
        "$cxx" "${flags[@]}" -fPIC -I"$root/updater/download" $(pkg-config --cflags Qt5Core) \
            "$root/tests/fuzz/fuzz_partialrecord.cpp" "$root/updater/download/partialdownload.cpp" \
            $(pkg-config --libs Qt5Core) -o "$out/fuzz_$name"
        ;;
    peversion)
        "$cxx" "${flags[@]}" -I"$root/updater/winsys" \
            "$root/tests/fuzz/fuzz_peversion.cpp" "$root/updater/winsys/peversion.cpp" \
            "$root/updater/winsys/peimage.cpp" -o "$out/fuzz_$name"
        ;;
    authenticode)
        "$cxx" "${flags[@]}" -I"$root/updater/winsys" \
            "$root/tests/fuzz/fuzz_authenticode.cpp" "$root/updater/winsys/peimage.cpp" \
            "$root/updater/winsys/peauthenticode.cpp" -o "$out/fuzz_$name"
        ;;
    bsdpatch)
        "$cxx" "${flags[@]}" -I"$root/updater/download" \
            "$root/tests/fuzz/fuzz_bsdpatch.cpp" "$root/updater/download/bsdpatch.cpp" \
            $(pkg-config --libs libzstd) -o "$out/fuzz_$name"
        ;;
    *)
        echo "fuzz: unknown target $name" >&2
        return 2
        ;;
    esac
}

fuzz() { # name: builds and fuzzes one target; its report on stdout
    local name=$1
    echo "== fuzz $name: build"
    build "$name" || return 1
    mkdir -p "$out/corpus-$name"
    echo "== fuzz $name: ${seconds} s"
    # The leak checker would report Qt's process-lifetime caches; leaks are the asan tree's job.
    if (cd "$out" && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
        "./fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$out/crash-$name-" -print_final_stats=1 \
        "$out/corpus-$name" "$root/tests/fuzz/corpus/$name" 2>"$out/$name.log"); then
        grep -E '^(stat::number_of_executed_units|Done )' "$out/$name.log" || tail -2 "$out/$name.log"
    else
        tail -60 "$out/$name.log"
        echo "fuzz: $name found a fault; the input is in $out/crash-$name-*"
        return 1
    fi
}

# One target per core at a time, each reported whole when it ends.
status=0
pids=()
for name in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= $(nproc))); do
        wait -n || true
    done
    fuzz "$name" >"$out/$name.report" 2>&1 &
    pids+=($!)
done
for i in "${!targets[@]}"; do
    wait "${pids[$i]}" || status=1
    cat "$out/${targets[$i]}.report"
done
exit "$status"
