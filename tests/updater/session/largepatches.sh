#!/usr/bin/env bash
# The shipped 32-bit updater applies three large patches at once: each worker maps the old
# file, the patch and the new file, and three such sets do not all fit in a 32-bit process's
# 2 GiB beside everything else there. Each file must come out whole, by its patch or by the
# fallback to the whole file, never a crash or a failed allocation; then the 32-bit updater
# starts the 64-bit client as the desktop user, across WOW64.
#
# The release is served by Debian's nginx (the test process itself is a 32-bit one, which
# could not hold the files it would serve); patches are made with zstd's own command line,
# whose --patch-from is the format the updater applies.
#
#   largepatches.sh UPDATE_EXE CA_DIR PORT CLIENT_EXE SHELL_EXE
#
# CA_DIR holds the CA (ca.pem, ca.key) that UPDATE_EXE trusts, PORT is where it looks for its
# server, CLIENT_EXE the client to install, SHELL_EXE the stand-in shell that declares the
# desktop's shell window for the run (Wine's explorer.exe declares none, and without one the
# updater refuses to start the client). LARGEPATCHES_MIB (300) sizes the files.
set -euo pipefail
[[ $# == 5 ]] || { echo "usage: $0 UPDATE_EXE CA_DIR PORT CLIENT_EXE SHELL_EXE" >&2; exit 2; }
updater=$1 ca=$2 port=$3 client=$4 shell=$5
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
mib=${LARGEPATCHES_MIB:-300}
: "${WINEPREFIX:?names the prefix of the tree}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$root/cmake/wine64:$PATH"
. "$root/tests/support/shellstandin/shellstandin.sh"

if ! how=$("$root/scripts/wow64.sh" check); then
    echo "skipped: $how"
    exit 77
fi
echo "$how"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx" zstd openssl curl md5sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

work=${TMPDIR:?}/largepatches
install="$WINEPREFIX/drive_c/Program Files (x86)/Vantor Large Patches"
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    # Gigabytes: gone whatever the outcome.
    rm -rf "$work/www" "$work/old" "$install"
}
trap cleanup EXIT
rm -rf "$work" "$install"
mkdir -p "$work/www/release/data" "$work/www/release/patches" "$work/www/vtr/app" "$work/old" \
    "$work/ca" "$work/nginx-tmp" "$install/data"

md5() { md5sum <"$1" | cut -c1-32; }
size() { stat -c %s "$1"; }

# --- the release: three files that differ from the installed ones in a few places ----------
names=(large1.bin large2.bin large3.bin)
entries=()
for name in "${names[@]}"; do
    old=$work/old/$name new=$work/www/release/data/$name patch=$work/www/release/patches/$name.zst
    head -c "${mib}M" /dev/urandom >"$old"
    cp "$old" "$new"
    for at in 1 $((mib / 3)) $((mib / 2)) $((mib - 2)); do
        head -c 1M /dev/urandom | dd of="$new" bs=1M seek="$at" conv=notrunc status=none
    done
    head -c 1M /dev/urandom >>"$new"
    zstd -q -f --patch-from="$old" "$new" -o "$patch"
    cp "$old" "$install/data/$name"
    printf -v entry '{"Path":"/data/%s","Hash":"%s","Size":%s,"Patches":[{"From":"%s","Path":"/patches/%s.zst","Hash":"%s","Size":%s}]}' \
        "$name" "$(md5 "$new")" "$(size "$new")" "$(md5 "$old")" "$name" "$(md5 "$patch")" "$(size "$patch")"
    entries+=("$entry")
    echo "$name: $(size "$new") bytes, patch $(size "$patch") bytes"
done
# The updater and the client as installed: current, so that only the files above change.
cp "$updater" "$install/Update.exe"
cp "$client" "$install/Vantor.exe"
for f in Update.exe Vantor.exe; do
    cp "$install/$f" "$work/www/release/$f"
    printf -v entry '{"Path":"/%s","Hash":"%s","Size":%s}' "$f" "$(md5 "$install/$f")" "$(size "$install/$f")"
    entries+=("$entry")
done
(IFS=,; printf '{"root":"https://127.0.0.1:%s/release","files":[%s]}' "$port" "${entries[*]}") \
    >"$work/www/vtr/app/Update.json"

# --- serve ---------------------------------------------------------------------------------
sh "$root/scripts/certificates.sh" server "$ca" "$work/ca/server" >/dev/null
sed -e "s#@RUN@#$work#g" -e "s#@PORT@#$port#g" -e "s#@RATE@#0#g" \
    "$root/demo/nginx.conf.in" >"$work/nginx.conf"
"$nginx" -c "$work/nginx.conf" -p "$work" 2>"$work/nginx-start.log" &
children+=($!)
for _ in $(seq 100); do
    curl -s --cacert "$ca/ca.pem" -o /dev/null "https://127.0.0.1:$port/vtr/app/Update.json" && break
    sleep 0.1
done
curl -s --cacert "$ca/ca.pem" -o /dev/null "https://127.0.0.1:$port/vtr/app/Update.json" ||
    { cat "$work/nginx-start.log" "$work/nginx-error.log" 2>/dev/null; echo "nginx does not serve"; exit 1; }

# --- update --------------------------------------------------------------------------------
start_shell_standin "$shell" "$work/shell-output.log" || { echo "no shell window for the run"; exit 1; }
children+=("$shell_pid")
log_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Tessaron/Vantor/Log"
log_lines() { { cat "$log_dir"/vtr_*.log 2>/dev/null || true; } | tr -d '\r'; }
log_start=$(log_lines | wc -l)
start=$SECONDS
# The 64-bit loader starts the 32-bit program through Wine's 32-bit one, as the Windows
# shell would.
"$root/cmake/wine64/wine" "$install/Update.exe" >"$work/updater-output.log" 2>&1 &
updater_pid=$!
children+=($updater_pid)
ended=0
for _ in $(seq 900); do
    if ! kill -0 "$updater_pid" 2>/dev/null && ! pgrep -f '[/\\]Update\.exe( |$)' >/dev/null; then
        ended=1
        break
    fi
    sleep 1
done
for _ in $(seq 120); do [[ -s $install/Vantor.exe.started ]] && break; sleep 1; done
log=$(log_lines | tail -n +"$((log_start + 1))")
echo "the updater ran for $((SECONDS - start)) s; its log:"
sed 's/^/  /' <<<"$log"

status=0
fail() { echo "FAILED: $*"; status=1; }
# A pass with files failed for good would end in a box, which nobody answers here.
((ended)) || fail "the updater did not end within 900 s"
for name in "${names[@]}"; do
    [[ $(md5 "$install/data/$name") == "$(md5 "$work/www/release/data/$name")" ]] ||
        fail "data/$name is not the release's"
    if grep -qF "已用补丁更新: /data/$name" <<<"$log"; then
        echo "data/$name: patched"
    elif grep -qF "补丁未采用，改用完整文件: /data/$name" <<<"$log"; then
        echo "data/$name: the patch did not fit or failed, the whole file came instead"
    else
        fail "the log says neither how data/$name came nor that its patch was dropped"
    fi
done
[[ -s $install/Vantor.exe.started ]] || fail "the 64-bit client was not started"
((status)) || echo "passed: every file whole, the client started"
exit "$status"
