#!/usr/bin/env bash
# Sets up the machine, builds every configuration once and runs every test:
#   build/native  the updater and its tests on this machine
#   build/asan    the same under AddressSanitizer and UBSan (all but the slow end-to-end suites)
#   build/tsan    the threaded tests under ThreadSanitizer
#   build/win32   the deliverables, cross-built for i686 as they ship (with the helper's
#                 x86-64 twin); every Windows test runs on them under Wine's WOW64 (Wine's
#                 32-bit half, emulated where the kernel cannot run 32-bit programs)
#   build/fuzz    the fuzz targets (clang, libFuzzer), each fuzzed for VANTOR_FUZZ_SECONDS (60)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Each stage's time, printed as it ends and again at the end.
stage_name=
stage_start=$SECONDS
stage_times=()
stage() { # the next stage's name, or nothing at the end
    if [[ -n $stage_name ]]; then
        local took=$((SECONDS - stage_start))
        echo "-- $stage_name: $took s"
        stage_times+=("$(printf '%6d s  %s' "$took" "$stage_name")")
    fi
    stage_name=$1
    stage_start=$SECONDS
    if [[ -n $1 ]]; then echo "== $1"; fi
}

stage "Debian's packages"
"$root/scripts/setup.sh" || exit 1

# The Windows libraries are built once per machine, for most of an hour of two cores: when the
# cache lacks them they build in the background while the native trees build and test, and
# the Windows stage waits for them. They are the run's longest path: they keep the normal
# priority, and everything else here runs below it, on what they leave idle.
mkdir -p "$root/build"
deps_log=$root/build/windows-deps.log
deps_pid=
if ! "$root/scripts/windows-deps.sh" --print-prefix >/dev/null 2>&1; then
    echo "The Windows libraries are not in the cache yet: building them in the background" \
        "(log: build/windows-deps.log)"
    "$root/scripts/windows-deps.sh" >"$deps_log" 2>&1 &
    deps_pid=$!
    renice -n 10 -p $$ >/dev/null
fi

# 32-bit programs (Wine's 32-bit half) run for the whole run: natively, or through QEMU's
# emulator registered now and removed at the end (a registration left behind would route every
# later start of a 32-bit program on the machine through it). Without either, the Windows
# stage is skipped, never passed.
if wow64_how=$("$root/scripts/wow64.sh" enable); then
    trap '"$root/scripts/wow64.sh" disable >/dev/null' EXIT
    wow64=1
else
    wow64=0
fi
echo "$wow64_how"

jobs=$(nproc)
status=0
passed=0
failed=0
skipped=0
failures=() # what failed, listed again at the end where a truncated log still shows it

# Every tree compiles through ccache: a run compiles only what changed since the last one on
# this machine, from whatever checkout. Its cache lies outside the checkout (ccache's own
# default folder); paths inside the checkout are hashed relative to it.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure_and_build() {
    local dir=$1
    shift
    cmake -S "$root" -B "$root/build/$dir" -G Ninja "${launcher[@]}" "$@" \
        >"$root/build/$dir.configure.log" 2>&1 ||
        { cat "$root/build/$dir.configure.log"; failures+=("configuring build/$dir"); return 1; }
    cmake --build "$root/build/$dir" --parallel "$jobs" || { failures+=("building build/$dir"); return 1; }
}

run_tests() {
    local dir=$1
    shift
    local log="$root/build/$dir.ctest.log"
    (cd "$root/build/$dir" && ctest --parallel "$jobs" --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local summary
    summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [[ -n $summary ]]; then
        local f t s
        f=$(awk '{print $1}' <<<"$summary")
        t=$(awk '{print $6}' <<<"$summary")
        # CTest counts a skipped test among the passed ones; here it counts as skipped.
        s=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
        failed=$((failed + f))
        skipped=$((skipped + s))
        local line
        while IFS= read -r line; do
            failures+=("$dir: $line")
        done < <(sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" |
            grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+[0-9]+ - //')
        passed=$((passed + t - f - s))
    fi
    return "$rc"
}

mkdir -p build
stage "native build and tests"
if configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    run_tests native || status=1
else
    status=1
fi

# The README's main command, headless as a new user without a display runs it: each scenario
# must end by itself with its exit status and its result line.
demo_scenario() { # name expected-status expected-text [args...]
    local name=$1 expected=$2 text=$3
    shift 3
    local log="$root/build/demo-$name.log" rc
    echo "-- demo: $name"
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 900 "$root/scripts/demo.sh" "$@" >"$log" 2>&1
    rc=$?
    if [[ $expected == 0 && $rc != 0 || $expected != 0 && ($rc == 0 || $rc == 124) ]] ||
        ! grep -qF -- "$text" "$log"; then
        cat "$log"
        echo "demo scenario $name: FAILED (exit $rc, expected $expected, and \"$text\")"
        failures+=("demo scenario $name (exit $rc)")
        failed=$((failed + 1))
        status=1
    else
        echo "demo scenario $name: passed (exit $rc)"
        passed=$((passed + 1))
    fi
}
stage "the demo (scripts/run.sh), headless"
if [[ -x $root/build/native/demo/Update-demo ]]; then
    DEMO_NGINX=/nonexistent/nginx demo_scenario missing-nginx 1 "install Debian's package nginx"
    demo_scenario update 0 "result: the installation matches the release"
    demo_scenario again 0 "(nginx's log: 2 requests)" --again
    demo_scenario broken 1 "result: the update did not complete, as a broken release must" --broken
    demo_scenario tampered 1 "result: the tampered manifest was refused" --broken=tampered
    demo_scenario recovery 0 "result: the installation is untouched and the verified installer runs" --recovery
else
    echo "the demo's updater was not built"
    failures+=("the demo's updater was not built")
    failed=$((failed + 1))
    status=1
fi

# The sanitizers fail a test on the first report. Their suppression files name third-party
# libraries only (Debian's Qt is not built with them).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:ignore_noninstrumented_modules=1:halt_on_error=0"

stage "AddressSanitizer and UBSan build and tests"
if configure_and_build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_SANITIZE=address,undefined; then
    run_tests asan -LE e2e || status=1
else
    status=1
fi

stage "ThreadSanitizer build and threaded tests"
if cmake -S "$root" -B "$root/build/tsan" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTOR_SANITIZE=thread >"$root/build/tsan.configure.log" 2>&1 &&
    cmake --build "$root/build/tsan" --parallel "$jobs" --target threaded_tests; then
    run_tests tsan -L threaded || status=1
else
    status=1
fi
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
# The native tests start Windows programs (the test client) under Wine, too.
for tree in native asan; do
    WINEPREFIX="$root/build/$tree/wineprefix" wineserver -k 2>/dev/null || true
done

stage "the Windows libraries: static Qt, libcurl, OpenSSL and zstd from Debian's sources"
# The folder of the libraries in deps_result, once the background build (if any) has made
# them; its log shown as it goes.
deps_shown=0
show_deps_log() {
    [[ -f $deps_log ]] || return 0
    local n
    n=$(wc -l <"$deps_log")
    if ((n > deps_shown)); then sed -n "$((deps_shown + 1)),${n}p" "$deps_log"; fi
    deps_shown=$n
}
deps_folder() {
    until deps_result=$("$root/scripts/windows-deps.sh" --print-prefix 2>/dev/null); do
        show_deps_log
        if [[ -z $deps_pid ]] || ! kill -0 "$deps_pid" 2>/dev/null; then
            show_deps_log
            # Once more, now that no build runs: it says what is missing.
            deps_result=$("$root/scripts/windows-deps.sh" --print-prefix)
            return
        fi
        sleep 10
    done
    show_deps_log
}
[[ -z $deps_pid ]] || echo "waiting for their build, started with the run"
deps_folder && deps32=$deps_result || status=1
if [[ -n $deps_pid ]]; then wait "$deps_pid" || status=1; fi
echo "i686: ${deps32:-missing}"

# A check of a Windows program that does not run it, counted with the tests.
check() { # what command...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failures+=("$what")
        failed=$((failed + 1))
        status=1
    fi
}
check_exe() {
    check "check of ${1#"$root/"}" sh "$root/cmake/check-windows-exe.sh" "$@"
}
# Every environment variable a shipped program reads (its own code's and its libraries', at the
# versions built) is in the README's table, which says what each may steer.
check_environment() { # program sources...
    check "environment table for ${1#"$root/"}" python3 "$root/scripts/environment-names.py" \
        "$@" --table "$root/README.md"
}

stage "Windows i686 cross build: the deliverables, their tests under WOW64, the Windows demo"
if configure_and_build win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVANTOR_WINDOWS_DEPS="${deps32:-}" -DVANTOR_QT_TESTS=ON; then
    # What Update.exe must carry: its plugins, its manifest and its version resource.
    export OBJDUMP=i686-w64-mingw32-objdump
    check_exe "$root/build/win32/updater/Update.exe" --contains QWindowsIntegrationPlugin \
        --contains QWindowsVistaStylePlugin --contains QSvgIconPlugin --contains QGifPlugin \
        --contains QICOPlugin --contains QJpegPlugin --contains QSvgPlugin \
        --contains requireAdministrator --contains "Vantor Updater"
    check_exe "$root/build/win32/driverhelper/Vantor-Driver-Helper.exe"
    deps_sources=$("$root/scripts/windows-deps.sh" --print-sources)
    check_environment "$root/build/win32/updater/Update.exe" "$root/updater" \
        "$deps_sources"/{openssl,curl,qtbase-opensource-src,qtsvg-opensource-src,libzstd}-*/
    check_environment "$root/build/win32/driverhelper/Vantor-Driver-Helper.exe" \
        "$root/driverhelper"
    export OBJDUMP=x86_64-w64-mingw32-objdump
    check_exe "$root/build/win32/driverhelper/x64/driverhelper/Vantor-Driver-Helper-x64.exe"
    unset OBJDUMP
    if (cd "$root/build/win32/release" && sha256sum -c SHA256SUMS); then
        passed=$((passed + 1))
    else
        echo "the release folder build/win32/release is incomplete"
        failures+=("the release folder build/win32/release")
        failed=$((failed + 1))
        status=1
    fi
    if ((wow64)); then
        # Some Windows tests need real windows (Windows asks a program to end by closing
        # them): Wine draws them on a virtual display of their own.
        display_file=$(mktemp)
        # -noreset: else the server starts afresh whenever its last client leaves, refusing
        # whoever connects just then.
        Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$display_file" \
            2>/dev/null &
        xvfb=$!
        for _ in $(seq 100); do [[ -s $display_file ]] && break; sleep 0.1; done
        tests_start=$SECONDS
        DISPLAY=:$(cat "$display_file") run_tests win32 || status=1
        echo "-- the Windows tests under WOW64: $((SECONDS - tests_start)) s ($wow64_how)"
        kill "$xvfb" 2>/dev/null
        rm -f "$display_file"
        WINEPREFIX="$root/build/win32/wineprefix" wineserver -k 2>/dev/null || true
        # The shipped Update.exe end to end under Wine: the demo on an installation in Wine's
        # C: drive (the hand-over to its new copy, then the update and the client's start),
        # and a file that fails after its retries, its box answered as a user would.
        demo_scenario windows-update 0 "result: the installation matches the release" --windows
        demo_scenario windows-broken 1 "result: the update did not complete, as a broken release must" \
            --windows --broken
    else
        echo "skipped: the Windows tests and the Windows demo, as 32-bit programs cannot run here"
        skipped=$((skipped + 1))
    fi
else
    status=1
fi

stage "fuzzing, ${VANTOR_FUZZ_SECONDS:-60} s per target"
"$root/scripts/fuzz.sh" "${VANTOR_FUZZ_SECONDS:-60}" || { status=1; failures+=("fuzzing"); }

stage ""
echo "== time per stage"
printf '%s\n' "${stage_times[@]}"
echo "$(printf '%6d s' "$SECONDS")  in all"
if ((skipped)); then
    echo "$passed passed, $failed failed, $skipped skipped"
else
    echo "$passed passed, $failed failed"
fi
if ((${#failures[@]})); then
    echo "failed:"
    printf '  %s\n' "${failures[@]}"
fi
exit "$status"
