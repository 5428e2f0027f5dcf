#!/bin/sh
# cmake/wine32-run.sh under QEMU: a program that outlives the test does not hold the test's
# output (and with it CTest) open, and a program that dies of an illegal instruction is run
# once more, then reported as it failed.
#   check.sh <wine32-run.sh> <fault.exe> <orphan.exe>
run=$1
fault=$2
orphan=$3
if ! reason=$("$(dirname "$run")/../scripts/wow64.sh" check); then
    echo "skipped: $reason"
    exit 77
fi
case $reason in
*QEMU*) ;;
*) echo "skipped: 32-bit programs run without QEMU here, and the wrapper runs them directly"; exit 77 ;;
esac
failed=0

output=$("$run" "$orphan" 2>&1)
status=$?
if [ "$status" -ne 3 ]; then
    echo "FAIL: the orphan's parent ended with $status, not its own 3"; failed=1
fi
# ping prints its statistics after 30 s: they reach the wrapper's output only if the wrapper
# waited for the program that outlived the test.
if printf '%s\n' "$output" | grep -q "Ping statistics"; then
    echo "FAIL: the wrapper waited for the program that outlived the test"; failed=1
fi

output=$("$run" "$fault" 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
    echo "FAIL: a program that died of an illegal instruction passed"; failed=1
fi
runs=$(printf '%s\n' "$output" | grep -c "^fault: before")
if [ "$runs" -ne 2 ]; then
    echo "FAIL: the faulting program ran $runs time(s), not twice"; failed=1
fi
if ! printf '%s\n' "$output" | grep -q "running the program once more"; then
    echo "FAIL: the second run was not announced"; failed=1
fi
[ "$failed" -eq 0 ] && echo "wine32-run: orphans released, emulator faults retried once"
exit "$failed"
