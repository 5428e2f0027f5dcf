#!/usr/bin/env bash
# A real update on this machine, in the real window:
#   - builds the updater for a local download server (target Update-demo of build/native),
#     with the tree's demo CA and the demo's manifest key compiled in;
#   - makes a sample release of the client and an older installation of it, and signs the
#     release's manifest with the demo's own key (made once per demo folder, kept there);
#   - serves the release over HTTPS from Debian's nginx on 127.0.0.1, at the rate of a real
#     line, so that the download takes some seconds and can be watched;
#   - runs the updater from the installation. Without a display it runs on a virtual one
#     (Xvfb): the demo takes pictures of the window (downloading, with its gauge between 10 %
#     and 90 %, and at its end), checks them, and answers the updater's boxes for the user (a
#     picture of each, the log lines of that ending, then its button);
#   - reports what became of each file, how long it took and what crossed the network, and
#     exits 0 only when the installation matches the release and the client was started.
# Everything lives in build/demo-run; the updater runs with its own HOME there, so your own
# folders are not touched.
#
#   scripts/demo.sh              the incremental update
#   scripts/demo.sh --again      run the updater once more on the same installation
#   scripts/demo.sh --recovery   an installation below 1.4.1.0, repaired by the complete
#                                installer: a sample installer signed with the demo CA
#   scripts/demo.sh --broken     a release in which one file never matches its digest: the
#                                update does not complete, and the demo exits non-zero
#   scripts/demo.sh --broken=tampered
#                                the signed manifest with one byte changed on the server: the
#                                updater refuses it before touching anything; exits non-zero
#   scripts/demo.sh --windows    (with any of the above) the real Windows Update.exe, the
#                                i686 build of build/win32 that ships, under Wine's WOW64,
#                                updating an installation in Wine's
#                                C:\Program Files (x86)\Vantor
#
# DEMO_PORT is the server's port (by default one of 32000-32767 that belongs to this checkout,
# so that checkouts demonstrating at once do not meet, and below the ports Linux gives outgoing
# connections, which could hold it), DEMO_RATE (800k) the rate nginx sends each file at (nginx's
# limit_rate: per connection, so the default is a line of about 4 MB/s shared by the updater's
# five connections; at a rate so high that the transfer is over in a moment the demo cannot
# picture the window downloading, and fails), DEMO_NGINX the nginx program (default: nginx on
# PATH, or Debian's /usr/sbin/nginx).
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Wine's 64-bit loader for every Windows program here, the updater's client start included,
# whatever Debian's wine command would prefer with wine32 installed.
export PATH="$root/cmake/wine64:$PATH"
. "$root/tests/support/shellstandin/shellstandin.sh"
port=${DEMO_PORT:-$((32000 + 0x$(printf %s "$root" | md5sum | cut -c1-4) % 768))}
rate=${DEMO_RATE:-800k}
run="$root/build/demo-run"
tree="$root/build/native"
scenario=update
windows=0
for arg in "$@"; do
    case $arg in
    --again) scenario=again ;;
    --recovery) scenario=recovery ;;
    --broken | --broken=file) scenario=broken ;;
    --broken=tampered) scenario=tampered ;;
    --windows) windows=1 ;;
    *)
        echo "usage: scripts/demo.sh [--again | --recovery | --broken[=file|=tampered]] [--windows]" >&2
        exit 2
        ;;
    esac
done

say() { echo "demo: $*"; }
# A step that fails unexpectedly still says where.
trap 'echo "demo: FAILED: unexpected error (exit $?) at line $LINENO of scripts/demo.sh" >&2' ERR
fail() {
    echo "demo: FAILED: $*" >&2
    exit 1
}

"$root/scripts/setup.sh"

# --- the tools, checked before anything starts -------------------------------------------
need() { # program package
    command -v "$1" >/dev/null 2>&1 ||
        fail "$1 is missing: install Debian's package $2 (scripts/setup.sh installs it)"
}
if [[ -n ${DEMO_NGINX:-} ]]; then
    nginx=$DEMO_NGINX
    [[ -x $nginx && ! -d $nginx ]] ||
        fail "DEMO_NGINX names no program ($nginx): install Debian's package nginx, or point DEMO_NGINX at an nginx"
else
    # Debian puts nginx in the system's sbin folder, outside a non-root user's PATH.
    nginx=$(command -v nginx || true)
    for candidate in /usr/sbin/nginx /sbin/nginx; do
        [[ -n $nginx ]] && break
        [[ -x $candidate ]] && nginx=$candidate
    done
    [[ -n $nginx ]] || fail "nginx is missing: install Debian's package nginx (or set DEMO_NGINX)"
fi
need curl curl
need openssl openssl
need osslsigncode osslsigncode
need wine wine
need wineserver wine
need x86_64-w64-mingw32-gcc gcc-mingw-w64-x86-64
need cmake cmake
need ninja ninja-build
headless=1
[[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]] && headless=0
if ((headless)); then
    need Xvfb xvfb
    need xdotool xdotool
fi

mkdir -p "$run"
children=()
cleanup() {
    local pid
    for pid in "${children[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${children[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# --- the publisher's key: made once per demo folder, its public half built in --------------
# A real publisher keeps this key offline; the demo keeps it beside its release.
keys="$run/manifest-key"
if [[ ! -s $keys/manifest.key ]]; then
    mkdir -p "$keys"
    chmod 700 "$keys"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$keys/manifest.key") ||
        fail "openssl could not make the demo's manifest key"
fi
public_key=$(openssl pkey -in "$keys/manifest.key" -pubout -outform DER | tail -c 32 | base64 -w0)
[[ ${#public_key} == 44 ]] || fail "could not read the demo's manifest public key"

# --- the updater, built for this server --------------------------------------------------
say "building the updater for https://127.0.0.1:$port in build/native (the first time takes a few minutes)"
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVANTOR_DEMO_PORT="$port" -DVANTOR_DEMO_MANIFEST_KEYS="$public_key" \
    >"$run/configure.log" 2>&1 ||
    { cat "$run/configure.log"; fail "cmake could not configure build/native"; }
cmake --build "$tree" --parallel "$(nproc)" --target Update-demo update-manifest screengrab windowcheck \
    >"$run/build.log" 2>&1 || { tail -40 "$run/build.log"; fail "the build failed"; }
manifest_tool="$tree/tools/update-manifest/update-manifest"
screengrab="$tree/tools/screengrab/screengrab"
windowcheck="$tree/tools/windowcheck/windowcheck"
updater_build="$tree/demo/Update-demo"
ca="$tree/demo-ca"

# The Windows program: the i686 tree that ships, with its static Qt (built once into a cache
# outside the checkout; the first time takes long, and says so). It runs under WOW64: Wine's
# 32-bit half, natively or through QEMU's emulator (scripts/wow64.sh), registered here for the
# demo's run when nothing runs 32-bit programs yet.
wine_prefix="$run/wineprefix"
if ((windows)); then
    win_tree="$root/build/win32"
    if ! how=$("$root/scripts/wow64.sh" check); then
        how=$("$root/scripts/wow64.sh" enable) || fail "32-bit Windows programs cannot run here: $how"
        trap 'cleanup; "$root/scripts/wow64.sh" disable >/dev/null' EXIT
    fi
    say "$how"
    if ! deps=$("$root/scripts/windows-deps.sh" --print-prefix 2>/dev/null); then
        say "the Windows libraries (static Qt, libcurl, OpenSSL, zstd) are not built yet: building" \
            "them now from Debian's sources, about 40 minutes on two cores"
        "$root/scripts/windows-deps.sh" || fail "the Windows libraries could not be built"
        deps=$("$root/scripts/windows-deps.sh" --print-prefix)
    fi
    say "building the Windows updater in build/win32"
    cmake -S "$root" -B "$win_tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DVANTOR_WINDOWS_DEPS="$deps" -DVANTOR_DEMO_PORT="$port" \
        -DVANTOR_DEMO_MANIFEST_KEYS="$public_key" \
        >"$run/configure-win32.log" 2>&1 ||
        { cat "$run/configure-win32.log"; fail "cmake could not configure build/win32"; }
    cmake --build "$win_tree" --parallel "$(nproc)" --target Update-demo \
        >"$run/build-win32.log" 2>&1 || { tail -40 "$run/build-win32.log"; fail "the build failed"; }
    updater_build="$win_tree/demo/Update-demo.exe"
    ca="$win_tree/demo-ca"
fi

# --- certificates: the server's and a code signer's, from the tree's demo CA -------------
mkdir -p "$run/ca"
if ! openssl verify -CAfile "$ca/ca.pem" "$run/ca/server.pem" >/dev/null 2>&1 ||
    ! openssl verify -CAfile "$ca/ca.pem" -purpose any "$run/ca/signer.pem" >/dev/null 2>&1; then
    (
        sh "$root/scripts/certificates.sh" server "$ca" "$run/ca/server"
        sh "$root/scripts/certificates.sh" codesigner "$ca" "$run/ca/signer" \
            "Tessaron Demo Code Signing"
    ) || fail "openssl could not make the demo's certificates"
fi

# --- the sample client, a small Windows program at a chosen version, built with the updater
client() { # version output
    cp "$tree/demo/clients/$1/Vantor.exe" "$2"
}

# The installation: here a folder of the run; for Windows one on Wine's drive C:.
install="$run/install"
((windows)) && install="$wine_prefix/drive_c/Program Files (x86)/Vantor"
wine_env=(WINEPREFIX="$wine_prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
# The native updater starts the client under Wine in this prefix too, and Wine's 64-bit half
# alone then makes one without the 32-bit half the Windows updater needs.
if ((windows)) && [[ ! -f $wine_prefix/drive_c/windows/syswow64/kernel32.dll ]]; then
    rm -rf "$wine_prefix"
    say "preparing Wine's prefix with both halves (made once into a cache: about a minute emulated)"
    "$root/scripts/wow64.sh" prefix "$wine_prefix" || fail "Wine could not set up its prefix in $wine_prefix"
fi

broken_file=res/media.pak
if [[ $scenario != again || ! -d $install || $(cat "$run/kind" 2>/dev/null) != "$windows" ]]; then
    rm -rf "$run/release" "$install" "$run/www" "$run/home"
    mkdir -p "$run/release/bin" "$run/release/res" "$install/bin" "$install/res"
    echo "$windows" >"$run/kind"
    say "making the release 1.4.2.0 and an installation of $([[ $scenario == recovery ]] && echo 1.4.0.9 || echo 1.4.1.0)"
    cp "$updater_build" "$run/release/Update.exe"
    # The release's updater differs from the installed one (some bytes after the program
    # image, which nothing reads): the updater replaces itself first and hands over to the
    # new copy, which then updates the rest.
    [[ $scenario == update ]] && printf 'Vantor 1.4.2.0' >>"$run/release/Update.exe"
    client 1.4.2.0 "$run/release/Vantor.exe"
    # New in this release, and compressible (text-like bytes, as much of a program is): it
    # comes as its compressed copy.
    head -c 600000 /dev/urandom | base64 -w 0 | head -c 800000 >"$run/release/bin/vtrnet.dll"
    head -c 400000 /dev/urandom >"$run/release/res/strings.pak"

    # The installation: the same updater, the older client and core library, no network
    # library yet, and resources of which one is already current.
    cp "$updater_build" "$install/Update.exe"
    if [[ $scenario == recovery ]]; then
        client 1.4.0.9 "$install/Vantor.exe"
    else
        client 1.4.1.0 "$install/Vantor.exe"
    fi
    head -c 6000000 /dev/urandom >"$install/bin/vtrcore.dll"
    cp "$run/release/res/strings.pak" "$install/res/strings.pak"
    head -c 4000000 /dev/urandom >"$install/res/media.pak"
    # The release's core library and media pack grew from the installed ones: a few stretches
    # changed and some added, as between two real releases. The core library gained most:
    # even patched, the update has some megabytes to fetch, seconds at the demo's rate, so
    # that the window can be seen downloading.
    changed() { # old new added-bytes
        cp "$1" "$2"
        local at
        for at in 100000 900000 1700000; do
            head -c 20000 /dev/urandom | dd of="$2" bs=1 seek=$at conv=notrunc status=none
        done
        head -c "$3" /dev/urandom >>"$2"
    }
    changed "$install/bin/vtrcore.dll" "$run/release/bin/vtrcore.dll" 4500000
    changed "$install/res/media.pak" "$run/release/res/media.pak" 1000000
    # The installed release, from which update-manifest makes the patches.
    rm -rf "$run/previous"
    cp -r "$install" "$run/previous"

    mkdir -p "$run/www/vtr/app/files" "$run/www/download"
    # The complete installer of the recovery path: here the sample client itself, signed
    # with a code-signing certificate of the demo CA, which this build trusts.
    osslsigncode sign -certs "$run/ca/signer-chain.pem" -key "$run/ca/signer.key" -h sha256 \
        -in "$run/release/Vantor.exe" -out "$run/www/download/Vantor_Setup_base.exe" >/dev/null
    "$manifest_tool" make --root "https://127.0.0.1:$port/vtr/app/files/" "$run/release" \
        --installer "$run/www/download/Vantor_Setup_base.exe" -o "$run/www/vtr/app/Update.json" \
        --previous "$run/previous"
    # The files and their patches (release/.patches), as a publisher uploads them.
    cp -r "$run/release/." "$run/www/vtr/app/files/"
    "$manifest_tool" sign --key "$keys/manifest.key" "$run/www/vtr/app/Update.json" >/dev/null ||
        fail "update-manifest could not sign the manifest"
    "$manifest_tool" verify "$run/www/vtr/app/Update.json" --keys "$public_key"
    if [[ $scenario == broken ]]; then
        # Served with the length the manifest names but other bytes: it never verifies.
        head -c "$(stat -c %s "$run/release/$broken_file")" /dev/urandom \
            >"$run/www/vtr/app/files/$broken_file"
        # Its patch is gone too, so the updater falls back to the whole file, in vain.
        rm -rf "$run/www/vtr/app/files/.patches/$broken_file"
        say "the server's $broken_file does not match the manifest's digest"
    fi
    if [[ $scenario == tampered ]]; then
        # One byte after signing, as a hostile server would: a manifest valid for decades.
        cp "$run/www/vtr/app/Update.json" "$run/signed-Update.json"
        sed -i '0,/"expires": 1/s//"expires": 2/' "$run/www/vtr/app/Update.json"
        [[ $(cmp -l "$run/signed-Update.json" "$run/www/vtr/app/Update.json" | wc -l) == 1 ]] ||
            fail "could not change one byte of the manifest"
        say "the server's Update.json has one byte changed after it was signed"
    fi
fi

# --- a virtual display, when there is no real one ----------------------------------------
wait_for() { # seconds what command...
    local limit=$1 what=$2
    shift 2
    local deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
    say "ready: $what"
}

shots="$run/screenshots"
held=
rm -rf "$shots"
mkdir -p "$shots"
if ((headless)); then
    say "waiting up to 10 s for a virtual display (Xvfb)"
    : >"$run/xvfb.display"
    # -noreset: by default the server starts afresh whenever its last client leaves, and a
    # program connecting just then (the updater, right after the check below) is refused.
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$run/xvfb.display" \
        2>"$run/xvfb.log" &
    children+=($!)
    wait_for 10 "virtual display" grep -q '[0-9]' "$run/xvfb.display" ||
        { cat "$run/xvfb.log"; fail "Xvfb did not start"; }
    export DISPLAY=":$(tr -dc 0-9 <"$run/xvfb.display")"
    # Announced is not yet answering: a program that cannot reach the display aborts.
    wait_for 10 "the display answers" xdotool getdisplaygeometry >/dev/null ||
        { cat "$run/xvfb.log"; fail "the virtual display $DISPLAY does not answer"; }
    # Beneath every window, one that never paints: what the updater's window showed last stays
    # on the screen after it has closed, to be pictured then.
    "$screengrab" --hold 2>"$run/screen-hold.log" &
    children+=($!)
    held_screen() { held=$(xdotool search --onlyvisible --name '^screengrab-hold$' 2>/dev/null); }
    wait_for 10 "the screen is held" held_screen ||
        { cat "$run/screen-hold.log"; fail "screengrab --hold showed no window"; }
fi

# --- serve --------------------------------------------------------------------------------
mkdir -p "$run/nginx-tmp"
sed -e "s#@RUN@#$run#g" -e "s#@PORT@#$port#g" -e "s#@RATE@#$rate#g" \
    "$root/demo/nginx.conf.in" >"$run/nginx.conf"
: >"$run/nginx-access.log"
"$nginx" -c "$run/nginx.conf" -p "$run" 2>"$run/nginx-start.log" &
nginx_pid=$!
children+=($nginx_pid)
say "waiting up to 10 s for nginx to serve https://127.0.0.1:$port"
served() {
    kill -0 "$nginx_pid" 2>/dev/null || return 0
    # Marked, so that the count of the updater's requests leaves it out: nginx may log it
    # after curl has ended, when the log has been emptied already.
    curl -s --cacert "$ca/ca.pem" -o /dev/null \
        "https://127.0.0.1:$port/vtr/app/Update.json?readiness-probe"
}
if ! wait_for 10 "nginx" served || ! kill -0 "$nginx_pid" 2>/dev/null; then
    cat "$run/nginx-start.log" "$run/nginx-error.log" 2>/dev/null
    fail "nginx did not serve on 127.0.0.1:$port"
fi
: >"$run/nginx-access.log"

# --- run ----------------------------------------------------------------------------------
# The updater's record of the newest manifest it accepted is its own bookkeeping, not a file
# of the release.
listing() { # folder: "path size md5" per file
    (cd "$1" && find . -type f ! -name '*.started' ! -name Update.json.issued \
        ! -path './.patches/*' -printf '%P\n' | sort |
        while read -r f; do echo "$f $(stat -c %s "$f") $(md5sum <"$f" | cut -c1-32)"; done)
}
listing "$install" >"$run/before.txt"
rm -f "$install/Vantor.exe.started"
mkdir -p "$run/home/tmp" "$run/home/data" "$run/home/runtime"
chmod 700 "$run/home/runtime"
# The updater's folders: its log, and the machine's data folder (ProgramData; here the data
# folder stands in) where the installer lands, each time in a private folder Installer-*.
if ((windows)); then
    wine_user="$wine_prefix/drive_c/users/$(id -un)"
    log_dir="$wine_user/AppData/Local/Tessaron/Vantor/Log"
    installer_root="$wine_prefix/drive_c/ProgramData/Tessaron/Vantor"
else
    log_dir="$run/home/data/Tessaron/Vantor/Log"
    installer_root="$run/home/data/Tessaron/Vantor"
fi
rm -rf "$installer_root"/Installer-*
log_lines() { { cat "$log_dir"/vtr_*.log 2>/dev/null || true; } | tr -d '\r'; }
log_start=$(log_lines | wc -l)
new_log_lines() { log_lines | tail -n +"$((log_start + 1))"; }

if ((windows)); then
    # The updater starts the client as the owner of the desktop's shell window, and Wine's
    # explorer.exe declares none: a stand-in shell declares one for the run, as Windows'
    # explorer.exe does when the user signs in.
    # With the updater's environment, in its Wine prefix: a shell window of another desktop
    # is no help.
    HOME="$run/home" TMPDIR="$run/home/tmp" XDG_DATA_HOME="$run/home/data" \
        XDG_RUNTIME_DIR="$run/home/runtime" WINEPREFIX="$wine_prefix" WINEDEBUG=-all \
        start_shell_standin "$tree/demo/shellstandin.exe" "$run/shell-output.log" ||
        fail "the stand-in shell declared no shell window (its output is above)"
    children+=("$shell_pid")
    say "the stand-in shell declared the desktop's shell window (Wine's explorer.exe declares none)"
fi
say "starting the updater from $install$( ((windows)) && echo ' under Wine')"
started=$SECONDS
updater=("$install/Update.exe")
((windows)) && updater=(wine "$install/Update.exe")
env HOME="$run/home" TMPDIR="$run/home/tmp" XDG_DATA_HOME="$run/home/data" \
    XDG_RUNTIME_DIR="$run/home/runtime" QT_LOGGING_RULES="default.debug=false" \
    "${wine_env[@]}" "${updater[@]}" >"$run/updater-output.log" 2>&1 &
updater_pid=$!
children+=($updater_pid)

limit=300
boxes=0
say "waiting up to $limit s for the updater to finish$( ((headless)) || echo ' (answer its boxes in its window)')"
grab() { "$screengrab" "$@" 2>/dev/null; }
# Every picture of the window is checked from its pixels (tools/windowcheck): the panel and
# the gauge drawn, and the gauge's level. A window that has not painted yet shows black, or
# what the screen held before it, such as the last frame of the updater that handed over;
# the gauge animates while its window paints, so only a picture whose gauge differs from the
# one before of the same window is taken for one of a live window.
main_geometry=
previous_main=
end_taken=0
# The picture of the window downloading: any with the gauge between 10 % and 90 %, and better
# one nearer the middle, which shows the speed too once the first second has passed.
downloading=0 # 1: one within 10-90 %, 2: one within 30-70 %
# Pictures the window until one shows it drawn and alive within a time limit.
live_picture() { # window seconds output [windowcheck options...]
    local window=$1 limit=$2 output=$3
    shift 3
    local deadline=$((SECONDS + limit)) have=0
    while ((SECONDS < deadline)); do
        if grab --window "$window" "$shots/current.png"; then
            if ((have)) && "$windowcheck" "$@" --changed-from "$shots/previous.png" \
                "$shots/current.png" >/dev/null 2>&1; then
                mv "$shots/current.png" "$output"
                return 0
            fi
            mv "$shots/current.png" "$shots/previous.png"
            have=1
        fi
        sleep 0.1
    done
    return 1
}
# The first updater, or the new one it handed over to, which runs from its staged name (and
# keeps that command line after it has taken the updater's name).
updater_running() {
    kill -0 "$updater_pid" 2>/dev/null || pgrep -f '[/\\]Update\.exe(\.~tmp)?( |$)' >/dev/null
}
while updater_running; do
    if ((SECONDS - started > limit)); then
        new_log_lines | sed 's/^/  /'
        kill "$updater_pid" 2>/dev/null || true
        fail "the updater did not finish within $limit s"
    fi
    if ((headless)); then
        main=
        box=
        # The display is the demo's own: every window on it is the updater's (or Wine's).
        for w in $(xdotool search --onlyvisible --name '' 2>/dev/null || true); do
            [[ $w == "$held" ]] && continue
            eval "$(xdotool getwindowgeometry --shell "$w" 2>/dev/null)" || continue
            if [[ $WIDTH == 554 && $HEIGHT == 650 ]]; then
                main=$w
                main_geometry="$X,$Y,$WIDTH,$HEIGHT"
            elif ((WIDTH >= 150 && HEIGHT >= 60)) && [[ -n $(xdotool getwindowname "$w" 2>/dev/null) ]]; then
                # A titled window of a box's size; toolkits keep small helper windows too.
                box=$w
            fi
        done
        if [[ -n $box ]]; then
            # Let it paint, picture it over the window, show why, then press its button.
            sleep 0.5
            boxes=$((boxes + 1))
            if grab "$shots/box-$boxes.png"; then
                say "a box was raised: $shots/box-$boxes.png"
            else
                say "a box was raised (its picture could not be taken)"
            fi
            say "the updater's log for this ending:"
            new_log_lines | tail -n 8 | sed 's/^/  /'
            if [[ -n $main ]] && ((!end_taken)) &&
                eval "$(xdotool getwindowgeometry --shell "$box" 2>/dev/null)"; then
                # The window at its end, without the box that covers its middle: the box
                # moves off the screen for a moment, and the window, alive behind it,
                # repaints what the box covered. Back in its place, the box takes the key.
                box_place=("$X" "$Y")
                xdotool windowmove "$box" -2000 -2000 2>/dev/null || true
                if live_picture "$main" 20 "$shots/end.png"; then
                    end_taken=1
                else
                    say "the window did not repaint behind the box within 20 s"
                fi
                xdotool windowmove --sync "$box" "${box_place[@]}" 2>/dev/null || true
            fi
            xdotool windowfocus --sync "$box" 2>/dev/null || true
            xdotool key --clearmodifiers Return 2>/dev/null || true
            say "pressed the box's button"
            sleep 1
            continue
        fi
        if [[ -n $main ]] && ((downloading < 2)) && grab --window "$main" "$shots/current.png"; then
            alive=0
            [[ $main == "$previous_main" ]] && alive=1
            if ((alive)) && "$windowcheck" --gauge 30-70 --changed-from "$shots/previous.png" \
                "$shots/current.png" >/dev/null 2>&1; then
                cp "$shots/current.png" "$shots/downloading.png"
                downloading=2
            elif ((alive && !downloading)) && "$windowcheck" --gauge 10-90 --changed-from \
                "$shots/previous.png" "$shots/current.png" >/dev/null 2>&1; then
                cp "$shots/current.png" "$shots/downloading.png"
                downloading=1
            fi
            mv "$shots/current.png" "$shots/previous.png"
            previous_main=$main
        fi
    fi
    sleep 0.3
done
if ((headless && !end_taken)) && [[ -n $main_geometry ]]; then
    # The window has closed; the screen, held, still shows its last frame where it was.
    grab --area "$main_geometry" "$shots/end.png" || true
fi
rm -f "$shots/current.png" "$shots/previous.png"
set +e
wait "$updater_pid"
updater_rc=$?
set -e
if ((updater_rc > 128)); then
    say "the updater ended by signal $((updater_rc - 128)); what it printed:"
    sed 's/^/  /' "$run/updater-output.log" | tail -n 20
fi
# Each updater process starts its log with this line: two mean a hand-over.
processes=$(new_log_lines | grep -c 'Updater processing started' || true)
took=$((SECONDS - started))

# The updater starts the client (or the installer) detached, through Wine: it records itself.
client_started() { [[ -s $install/Vantor.exe.started ]]; }
installer_started() {
    find "$installer_root" -path '*/Installer-*' -name '*.started' 2>/dev/null | grep -q .
}
case $scenario in
update | again)
    say "waiting up to 120 s for the client to record its start (it runs under Wine)"
    wait_for 120 "the client started" client_started || true
    ;;
recovery)
    say "waiting up to 120 s for the installer to record its start (it runs under Wine)"
    wait_for 120 "the installer started" installer_started || true
    ;;
broken | tampered) sleep 2 ;; # it must not start: give a wrong start the time to show
esac
# Wine's server ends with the run; the next run must not meet it half-way down.
env "${wine_env[@]}" wineserver -k 2>/dev/null || true
env "${wine_env[@]}" timeout 30 wineserver -w 2>/dev/null || true

# --- report -------------------------------------------------------------------------------
listing "$install" >"$run/after.txt"
echo
say "what became of each file"
# nginx's log tells how a file came (its patch, its compressed copy, or whole; "whole" too
# when an offer was fetched and the file after it) and what crossed the network for it.
came_as() {
    awk -v file="/vtr/app/files/$1" -v offers="/vtr/app/files/.patches/$1/" '
        $2 != file && index($2, offers) != 1 { next }
        { b += $NF }
        $4 != 200 && $4 != 206 { next }
        $2 == file { whole++ } $2 == offers "whole.zst" { compressed++ } $2 != file { offer++ }
        END { print (whole || !offer ? "whole" : compressed ? "compressed" : "patched"), b + 0 }' \
        "$run/nginx-access.log"
}
join -a 1 -a 2 -e - -o 0,1.2,1.3,2.2,2.3 "$run/before.txt" "$run/after.txt" |
    while read -r f size1 md51 size2 md52; do
        if [[ $size1 == - ]]; then
            read -r how crossed < <(came_as "$f")
            # Nothing crossed for a file the updater left itself (its old copy on Windows,
            # deleted at the next start of the system).
            if ((crossed > 0)); then
                printf '  %-10s %-18s %12s bytes, %s bytes crossed (%s)\n' added "$f" "$size2" \
                    "$crossed" "$how"
            else
                printf '  %-10s %-18s %12s bytes\n' added "$f" "$size2"
            fi
        elif [[ $size2 == - ]]; then
            printf '  %-10s %-18s %12s bytes\n' removed "$f" "$size1"
        elif [[ $md51 != "$md52" || $size1 != "$size2" ]]; then
            read -r how crossed < <(came_as "$f")
            [[ $how == whole ]] && how=replaced
            printf '  %-10s %-18s %12s bytes (was %s), %s bytes crossed\n' "$how" "$f" "$size2" \
                "$size1" "$crossed"
        else
            printf '  %-10s %-18s %12s bytes\n' kept "$f" "$size2"
        fi
    done
read -r requests bytes < <(awk '!/readiness-probe/ { n++; b += $NF } END { print n + 0, b + 0 }' \
    "$run/nginx-access.log")
# What the same update costs without patches: every changed or added file, whole.
whole_bytes=$(join -a 2 -e - -o 0,1.3,2.2,2.3 "$run/before.txt" "$run/after.txt" |
    awk '$2 != $4 { b += $3 } END { print b + 0 }')
say "the updater ran for $took s and exited with $updater_rc; $bytes bytes crossed the network (nginx's log: $requests requests) for files of $whole_bytes bytes"
# The pictures of the window each scenario must have, checked again as they are kept: the
# window drawn; for an update its gauge between 10 % and 90 % while it downloads, and nearly
# full at its end.
shot_problems=()
if ((headless)); then
    case $scenario in
    update) wanted=(downloading:10-90 end:80-100) ;;
    broken) wanted=(downloading:10-90 end:0-100) ;;
    *) wanted=(end:0-100) ;;
    esac
    for want in "${wanted[@]}"; do
        shot=${want%%:*}
        if [[ ! -f $shots/$shot.png ]]; then
            shot_problems+=("no picture of the window $([[ $shot == end ]] && echo 'at its end' || echo "$shot")")
        elif verdict=$("$windowcheck" --gauge "${want#*:}" "$shots/$shot.png" 2>&1); then
            say "picture of the window ($shot): $shots/$shot.png, ${verdict#*: }"
        else
            shot_problems+=("${verdict#windowcheck: }")
        fi
    done
fi

# The files of the installation that do not match the release's manifest, by the updater's
# own comparison (size and MD5), but the one named.
mismatches() { # except
    "$manifest_tool" check "$run/www/vtr/app/Update.json" --dest "$install" |
        sed -n 's|^/||p' | { grep -vxF -- "${1:-/}" || true; }
}
reason() {
    say "the updater's log of this run:"
    new_log_lines | tail -n 15 | sed 's/^/  /'
    fail "$*"
}
wrong=$(mismatches)
case $scenario in
update | again)
    [[ -z $wrong ]] || reason "these files do not match the release: $(echo $wrong)"
    ((${#shot_problems[@]} == 0)) || reason "the demo could not picture the window: ${shot_problems[*]}"
    if [[ $scenario == update ]]; then
        ((processes == 2)) || reason "the updater did not hand over to its new copy ($processes processes logged)"
        say "the updater replaced itself and handed over to its new copy, which updated the rest"
    fi
    client_started || reason "the client did not record a start"
    say "the client was started: $(tail -1 "$install/Vantor.exe.started")"
    say "result: the installation matches the release (size and MD5 of every file) and the client runs"
    ;;
recovery)
    cmp -s "$run/before.txt" "$run/after.txt" || reason "the installation changed"
    ((${#shot_problems[@]} == 0)) || reason "the demo could not picture the window: ${shot_problems[*]}"
    installer_started || reason "the verified complete installer was not started"
    say "the verified complete installer was started:"
    find "$installer_root" -path '*/Installer-*' -name '*.started' -exec tail -1 {} \; |
        sed 's/^/  /'
    say "result: the installation is untouched and the verified installer runs"
    ;;
broken)
    problems=("${shot_problems[@]}")
    # A pass with a file failed for good switches nothing: the installed release stays whole,
    # and the files that were verified wait staged (<file>.~tmp) for the next run.
    [[ $(grep -v '\.~' "$run/before.txt") == "$(grep -v '\.~' "$run/after.txt")" ]] ||
        problems+=("the installed files changed")
    for f in $(mismatches "$broken_file"); do
        [[ -f $install/$f.~tmp ]] || problems+=("$f is not staged for the next run")
    done
    new_log_lines | grep -q 'Nothing was switched, the installed release is whole' ||
        problems+=("the log does not say that the installed release is whole")
    client_started && problems+=("the client was started")
    ((boxes > 0)) || problems+=("no box was raised")
    retries=$(new_log_lines | grep -c '重试' || true)
    ((retries > 0)) || problems+=("no retry in the log")
    if ((${#problems[@]})); then
        reason "the broken release did not end as it must: ${problems[*]}"
    fi
    say "the retries in the updater's log:"
    new_log_lines | grep '重试\|最终失败\|文件更新失败' | sed 's/^/  /'
    say "result: the update did not complete, as a broken release must: nothing was switched," \
        "the installed release is whole, the other files wait verified for the next run," \
        "the client was not started"
    exit 1
    ;;
tampered)
    problems=("${shot_problems[@]}")
    cmp -s "$run/before.txt" "$run/after.txt" || problems+=("the installation changed")
    client_started && problems+=("the client was started")
    ((boxes > 0)) || problems+=("no box was raised")
    new_log_lines | grep -q '更新清单签名无效' || problems+=("no signature refusal in the log")
    ((requests == 2)) || problems+=("$requests requests instead of the manifest and its signature")
    if ((${#problems[@]})); then
        reason "the tampered manifest did not end as it must: ${problems[*]}"
    fi
    say "the refusal in the updater's log:"
    new_log_lines | grep '更新清单签名无效' | sed 's/^/  /'
    say "result: the tampered manifest was refused before any file was requested or changed," \
        "the client was not started"
    exit 1
    ;;
esac
