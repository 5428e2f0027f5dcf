# shellcheck shell=bash
# Sourced by the scripts that run the Windows updater under Wine and need it to start the
# client (shellstandin.c says why a stand-in shell is needed there).
#
#   start_shell_standin EXE OUTPUT
#
# starts the stand-in shell EXE with the caller's `wine` (Wine's 64-bit loader first on PATH),
# WINEPREFIX and display, its output in OUTPUT, and returns once its window is declared, with
# its process id in shell_pid; the caller ends it. Fails, with the stand-in's output and
# nothing left running, when it ends or has not declared its window within 60 s.
start_shell_standin() {
    local exe=$1 output=$2 _
    wine "$exe" >"$output" 2>&1 &
    shell_pid=$!
    for _ in $(seq 600); do
        grep -q '^shell window declared' "$output" && return 0
        kill -0 "$shell_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$shell_pid" 2>/dev/null || true
    wait "$shell_pid" 2>/dev/null || true
    cat "$output" >&2
    return 1
}
