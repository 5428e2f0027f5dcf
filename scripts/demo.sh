#!/usr/bin/env bash
# A real update on this machine, in the real window:
#   - builds the updater for a local download server (build/demo), with a local CA compiled in;
#   - makes a sample release of the client and an older installation of it;
#   - serves the release over HTTPS from Debian's nginx on 127.0.0.1;
#   - runs the updater from the installation (under Xvfb when there is no display);
#   - reports what changed, and that the client was started.
# A second run finds nothing to update. Everything lives in build/demo-run; the updater runs
# with its own HOME there, so your own folders are not touched.
#
#   scripts/demo.sh              the incremental update
#   scripts/demo.sh --again      run the updater once more on the same installation
#   scripts/demo.sh --recovery   an installation below 1.4.1.0, repaired by the complete
#                                installer: a sample installer signed with the demo CA
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${DEMO_PORT:-48600}
run="$root/build/demo-run"
again=0
recovery=0
for arg in "$@"; do
    case $arg in
    --again) again=1 ;;
    --recovery) recovery=1 ;;
    *) echo "usage: scripts/demo.sh [--again | --recovery]" >&2; exit 2 ;;
    esac
done

"$root/scripts/setup.sh"
mkdir -p "$run"

# --- a local CA and the server's certificate (made once) --------------------------------
if [[ ! -f $run/ca/server.pem ]]; then
    mkdir -p "$run/ca"
    (
        cd "$run/ca"
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
            -subj "/CN=Vantor Demo CA" -keyout ca.key -out ca.pem \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -subj "/CN=127.0.0.1" -keyout server.key -out server.csr 2>/dev/null
        printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 \
            -extfile server.ext -out server.pem 2>/dev/null
    )
fi

# --- the updater, built for this server --------------------------------------------------
echo "demo: building the updater for https://127.0.0.1:$port"
cmake -S "$root" -B "$root/build/demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DUPDATE_SERVER="127.0.0.1:$port" \
    -DUPDATE_EXTRA_CA_FILE="$run/ca/ca.pem" >/dev/null
cmake --build "$root/build/demo" --parallel "$(nproc)" --target Update update-manifest >/dev/null

# --- the sample client, a small Windows program at a chosen version ---------------------
client() { # version output
    local version=$1 out=$2 work
    work=$(mktemp -d)
    sed -e "s/@VERSION@/$version/g" -e "s/@COMMAS@/${version//./,}/g" \
        "$root/demo/client.rc.in" >"$work/client.rc"
    x86_64-w64-mingw32-windres -O coff -i "$work/client.rc" -o "$work/client.res.o"
    x86_64-w64-mingw32-gcc -std=c11 -O2 -municode -mwindows -static -s -o "$out" \
        "$root/tests/support/testclient/testclient.c" "$work/client.res.o"
    rm -rf "$work"
}

if [[ $recovery == 1 || $again == 0 || ! -d $run/install ]]; then
    rm -rf "$run/release" "$run/install" "$run/www" "$run/home"
    mkdir -p "$run/release/bin" "$run/release/res" "$run/install/bin" "$run/install/res"
    echo "demo: making the release 1.4.2.0 and an installation of 1.4.1.0"
    cp "$root/build/demo/updater/Update" "$run/release/Update.exe"
    client 1.4.2.0 "$run/release/Vantor.exe"
    head -c 3000000 /dev/urandom >"$run/release/bin/vtrcore.dll"
    head -c 800000 /dev/urandom >"$run/release/bin/vtrnet.dll"
    head -c 400000 /dev/urandom >"$run/release/res/strings.pak"
    head -c 5000000 /dev/urandom >"$run/release/res/media.pak"

    # The installation: the same updater, the older client and core library, no network
    # library yet, and resources of which one is already current.
    cp "$run/release/Update.exe" "$run/install/Update.exe"
    if [[ $recovery == 1 ]]; then
        client 1.4.0.9 "$run/install/Vantor.exe"
    else
        client 1.4.1.0 "$run/install/Vantor.exe"
    fi
    head -c 2500000 /dev/urandom >"$run/install/bin/vtrcore.dll"
    cp "$run/release/res/strings.pak" "$run/install/res/strings.pak"
    head -c 4000000 /dev/urandom >"$run/install/res/media.pak"

    mkdir -p "$run/www/vtr/app/files"
    cp -r "$run/release/." "$run/www/vtr/app/files/"
    # The complete installer of the recovery path: here the sample client itself, signed
    # with a code-signing certificate of the demo CA, which this build trusts.
    mkdir -p "$run/www/download"
    if [[ ! -f $run/ca/signer.pem ]]; then
        (
            cd "$run/ca"
            openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signer.key 2>/dev/null
            openssl req -new -key signer.key -subj "/CN=Tessaron Demo Code Signing" -out signer.csr
            printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
            openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 \
                -extfile signer.ext -out signer.pem 2>/dev/null
            cat signer.pem ca.pem >signer-chain.pem
        )
    fi
    osslsigncode sign -certs "$run/ca/signer-chain.pem" -key "$run/ca/signer.key" -h sha256 \
        -in "$run/release/Vantor.exe" -out "$run/www/download/Vantor_Setup_base.exe" >/dev/null

    "$root/build/demo/tools/update-manifest/update-manifest" make \
        --root "https://127.0.0.1:$port/vtr/app/files/" "$run/release" \
        -o "$run/www/vtr/app/Update.json"
fi

# --- serve, run, report ------------------------------------------------------------------
mkdir -p "$run/nginx-tmp"
sed -e "s#@RUN@#$run#g" -e "s#@PORT@#$port#g" "$root/demo/nginx.conf.in" >"$run/nginx.conf"
/usr/sbin/nginx -c "$run/nginx.conf" -p "$run" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    curl -s --cacert "$run/ca/ca.pem" -o /dev/null "https://127.0.0.1:$port/vtr/app/Update.json" && break
    sleep 0.1
done

(cd "$run/install" && find . -type f ! -name '*.started' -exec md5sum {} + | sort -k2) >"$run/before.txt"
rm -f "$run/install/Vantor.exe.started"
rm -rf "$run/home/tmp/Tessaron"

mkdir -p "$run/home" "$run/home/tmp" "$run/home/data" "$run/home/runtime"
chmod 700 "$run/home/runtime"
echo "demo: starting the updater from $run/install"
updater_env=(HOME="$run/home" TMPDIR="$run/home/tmp" XDG_DATA_HOME="$run/home/data"
    QT_LOGGING_RULES="default.debug=false"
    XDG_RUNTIME_DIR="$run/home/runtime" WINEPREFIX="$run/wineprefix" WINEDEBUG=-all)
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    env "${updater_env[@]}" "$run/install/Update.exe"
else
    env "${updater_env[@]}" xvfb-run -a "$run/install/Update.exe"
fi

# The updater starts the client (or the installer) detached, through Wine: give it a moment
# to record itself.
installer_started() { find "$run/home/tmp/Tessaron" -name '*.started' 2>/dev/null | grep -q .; }
for _ in $(seq 300); do
    [[ -s $run/install/Vantor.exe.started ]] && break
    installer_started && break
    sleep 0.2
done

(cd "$run/install" && find . -type f ! -name '*.started' -exec md5sum {} + | sort -k2) >"$run/after.txt"
echo
echo "demo: what changed in the installation"
join -1 2 -2 2 -a 1 -a 2 -e '-' -o 0,1.1,2.1 "$run/before.txt" "$run/after.txt" |
    awk '$2 == "-" { print "  added    " $1; next }
         $3 == "-" { print "  removed  " $1; next }
         $2 != $3  { print "  replaced " $1; next }
                   { print "  kept     " $1 }'
if [[ -s $run/install/Vantor.exe.started ]]; then
    echo "demo: the client was started: $(tail -1 "$run/install/Vantor.exe.started")"
elif installer_started; then
    echo "demo: the verified complete installer was started:"
    find "$run/home/tmp/Tessaron" -name '*.started' -exec tail -1 {} \; | sed 's/^/  /'
else
    echo "demo: the client did not record a start"
fi
echo "demo: the updater's log:"
sed 's/^/  /' "$run/home/data/Tessaron/Vantor/Log/"vtr_*.log | tail -12
