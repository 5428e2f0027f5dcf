#!/usr/bin/env python3
"""Benchmarks of the download engine against curl and aria2c, and of the comparison with the
installation against md5sum; of patches and resumed transfers against whole downloads; of
an update of real files (two builds of Debian's packages) against bsdiff, zstd and xdelta3.
Prints a table of medians and ratios; see docs/benchmarks.md.

Serves generated file sets over HTTPS from Debian's nginx on 127.0.0.1 with a CA made for
the run; every client trusts that CA and checks the host (no client skips verification).
"""
import argparse
import glob
import hashlib
import json
import math
import os
import random
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024

# (g): two builds of the same files from Debian's archive, fetched by package name and version
# from the machine's own package sources (apt-get download) into a cache outside the checkout
# (VANTOR_BENCH_CACHE, default ~/.cache/vantor-bench) and extracted with dpkg-deb. Each pair
# is two versions that bookworm, -updates and -security hold at once: a point release or a
# security fix, as the product's own updates are. Packages with only one version there (shim,
# llvm, publicsuffix, distro-info-data) could not serve. The kinds: "exe" for libraries and
# programs, ELF or PE (the EFI programs), "data" for the rest.
# (path in the release, kind, package, old version, new version, path in the package)
REAL_PAIRS = [
    ("/lib/libcurl.so.4.8.0", "exe", "libcurl4", "7.88.1-10+deb12u5", "7.88.1-10+deb12u15",
     "usr/lib/x86_64-linux-gnu/libcurl.so.4.8.0"),
    ("/lib/libcrypto.so.3", "exe", "libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/x86_64-linux-gnu/libcrypto.so.3"),
    ("/lib/libssl.so.3", "exe", "libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/lib/x86_64-linux-gnu/libssl.so.3"),
    ("/lib/libc.so.6", "exe", "libc6", "2.36-9+deb12u14", "2.36-9+deb12u15",
     "lib/x86_64-linux-gnu/libc.so.6"),
    ("/bin/python3.11", "exe", "python3.11-minimal", "3.11.2-6+deb12u8", "3.11.2-6+deb12u9",
     "usr/bin/python3.11"),
    # The large one: 26 MB.
    ("/bin/mariadbd", "exe", "mariadb-server-core", "1:10.11.18-0+deb12u1",
     "1:10.11.19-0+deb12u1", "usr/sbin/mariadbd"),
    # PE programs (EFI applications); GRUB's carries its Authenticode signature.
    ("/efi/grubx64.efi", "exe", "grub-efi-amd64-signed", "1+2.06+13+deb12u1",
     "1+2.06+13+deb12u2", "usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed"),
    ("/efi/systemd-bootx64.efi", "exe", "systemd-boot-efi", "252.38-1~deb12u1",
     "252.39-1~deb12u2", "usr/lib/systemd/boot/efi/systemd-bootx64.efi"),
    ("/efi/linuxx64.efi.stub", "exe", "systemd-boot-efi", "252.38-1~deb12u1",
     "252.39-1~deb12u2", "usr/lib/systemd/boot/efi/linuxx64.efi.stub"),
    # Data: text, a large SQL script, and bytes already compressed.
    ("/data/tzdata.zi", "data", "tzdata", "2026b-0+deb12u1", "2026f-0+deb12u1",
     "usr/share/zoneinfo/tzdata.zi"),
    ("/data/fill_help_tables.sql", "data", "mariadb-server-core", "1:10.11.18-0+deb12u1",
     "1:10.11.19-0+deb12u1", "usr/share/mysql/fill_help_tables.sql"),
    ("/data/openssl-changelog.gz", "data", "libssl3", "3.0.20-1~deb12u2", "3.0.22-1~deb12u2",
     "usr/share/doc/libssl3/changelog.gz"),
]

# (g)'s peers, each made from (old, new, output). Their sizes are kept in the cache, by the
# digests of the pair, the command and the version of the tool.
PEERS = [
    ("bsdiff 4.3", "bsdiff", lambda o, n, out: ["bsdiff", o, n, out]),
    ("zstd patch", "zstd", lambda o, n, out: ["zstd", "-q", "-f", "-19", "--long",
                                               f"--patch-from={o}", n, "-o", out]),
    # -D: xdelta3 would otherwise unpack gzip files and pack them again, which gives other bytes.
    ("xdelta3 -9", "xdelta3", lambda o, n, out: ["xdelta3", "-9", "-D", "-e", "-f", "-s", o, n,
                                                 out]),
    ("zstd -19 --long", "zstd", lambda o, n, out: ["zstd", "-q", "-f", "-19", "--long", n,
                                                    "-o", out]),
]
# How the updater's log names what it delivered, one line per file.
DELIVERY_LINE = re.compile(r"(已用补丁更新|已下载完整文件|已下载压缩文件|已续传): (.+?)，")
DELIVERY_CHOICE = {"已用补丁更新": "patch", "已下载完整文件": "whole",
                   "已下载压缩文件": "compressed", "已续传": "resumed"}


def measure(cmd, env=None, cwd=None):
    """Runs cmd under GNU time; returns wall seconds, CPU seconds (user+system, its children
    included) and peak resident size in MiB of the program itself (a resource count taken in
    Python would include the interpreter's own pages, copied by fork). Its output goes to a
    file: a pipe nobody reads could stall it."""
    with tempfile.NamedTemporaryFile() as figures, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as out:
        proc = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", figures.name] + cmd,
                              env=env, cwd=cwd, stdout=out, stderr=err)
        if proc.returncode != 0:
            err.seek(0)
            text = err.read().decode(errors="replace")
            raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {text[-2000:]}")
        wall, user, system, rss = open(figures.name).read().split()[-4:]
        out.seek(0)
        measure.last_output = out.read().decode(errors="replace")
    return float(wall), float(user) + float(system), int(rss) / 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_ca(folder):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "certificates.sh")
    run = lambda *a: subprocess.run(("sh", script) + a, check=True, capture_output=True)
    run("ca", folder, "Benchmark CA")
    run("server", folder, os.path.join(folder, "server"))


def start_nginx(folder, www, port):
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    log_format sent '$uri $status $body_bytes_sent';
    sendfile on;
    keepalive_requests 100000;
    client_body_temp_path {folder}/tmp-body;
    proxy_temp_path {folder}/tmp-proxy;
    fastcgi_temp_path {folder}/tmp-fcgi;
    uwsgi_temp_path {folder}/tmp-uwsgi;
    scgi_temp_path {folder}/tmp-scgi;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {folder}/server.pem;
        ssl_certificate_key {folder}/server.key;
        root {www};
        # (g) counts the bytes of each file from here; the other cases log nothing.
        location /g/ {{
            access_log {folder}/g-access.log sent;
        }}
    }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"],
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start; see " + folder + "/nginx-error.log")


def make_set(www, name, count, size):
    folder = os.path.join(www, name)
    os.makedirs(folder, exist_ok=True)
    files = []
    for i in range(count):
        path = f"/f{i:05d}.bin"
        data = os.urandom(size)
        with open(folder + path, "wb") as f:
            f.write(data)
        files.append((path, hashlib.md5(data).hexdigest(), size))
    return folder, files


def write_manifest(folder, url, files):
    path = os.path.join(folder, "manifest.json")
    with open(path, "w") as f:
        json.dump({"root": url, "files": [{"Path": p, "Hash": h, "Size": s}
                                          for p, h, s in files]}, f)
    return path


def file_md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            digest.update(block)
    return digest.hexdigest()


def debian_package(cache, package, version):
    """The folder where package=version lies extracted; fetched and extracted once."""
    name = f"{package}_{version.replace(':', '%3a')}"
    folder = os.path.join(cache, "extracted", name)
    if os.path.isdir(folder):
        return folder
    debs = os.path.join(cache, "debs", name)
    os.makedirs(debs, exist_ok=True)
    found = glob.glob(os.path.join(debs, "*.deb"))
    if not found:
        proc = subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=debs,
                              capture_output=True, text=True)
        found = glob.glob(os.path.join(debs, "*.deb"))
        if not found:
            have = subprocess.run(["apt-cache", "madison", package], capture_output=True,
                                  text=True).stdout
            raise RuntimeError(f"apt-get download {package}={version} failed: "
                               f"{proc.stderr.strip()[-600:]}\nthe sources hold:\n{have}")
    partial = folder + ".part"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(os.path.dirname(partial), exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", found[0], partial], check=True)
    os.rename(partial, folder)
    return folder


def geometric_mean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []
        self.notes = []
        self.tables = []
        self.work = tempfile.mkdtemp(prefix="vantor-bench-")
        os.chmod(self.work, 0o755)  # nginx's workers run as another user
        self.www = os.path.join(self.work, "www")
        os.makedirs(self.www)
        make_ca(self.work)
        self.ca = os.path.join(self.work, "ca.pem")
        self.port = free_port()
        self.nginx = start_nginx(self.work, self.www, self.port)
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                        HOME=os.path.join(self.work, "home"),
                        XDG_DATA_HOME=os.path.join(self.work, "home/data"),
                        TMPDIR=self.work)

    def close(self):
        self.nginx.send_signal(signal.SIGQUIT)
        self.nginx.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def median_of(self, make_cmd, prepare=None):
        results = []
        for _ in range(self.args.runs):
            if prepare:
                prepare()
            results.append(measure(make_cmd(), env=self.env))
        return tuple(statistics.median(r[i] for r in results) for i in range(3))

    def ours(self, manifest, dest):
        cmd = [self.args.benchpass, manifest, dest, self.ca]
        if self.args.perf:  # a profile of our engine: perf report -i <file>
            cmd = ["perf", "record", "-g", "-q", "-o", self.args.perf] + cmd
        return cmd

    def row(self, case, tool, figures, base=None):
        wall, cpu, rss = figures
        ratio = f"{wall / base[0]:.2f}" if base else ""
        self.rows.append((case, tool, f"{wall:.3f}", f"{cpu:.3f}", f"{rss:.1f}", ratio))
        print(f"{case:<28} {tool:<26} wall {wall:8.3f} s  cpu {cpu:8.3f} s  "
              f"rss {rss:7.1f} MiB  {('ours/peer ' + ratio) if ratio else ''}", flush=True)

    def download_case(self, case, name, count, size, close_variant):
        folder, files = make_set(self.www, name, count, size)
        url = f"https://127.0.0.1:{self.port}/{name}"
        manifest = write_manifest(self.work, url, files)
        dest = os.path.join(self.work, "dest")

        def fresh():
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)

        curl_list = os.path.join(self.work, "curl.txt")
        with open(curl_list, "w") as f:
            for p, _, _ in files:
                f.write(f'url = "{url}{p}"\noutput = "{dest}{p}"\n')
        aria_list = os.path.join(self.work, "aria.txt")
        with open(aria_list, "w") as f:
            for p, h, _ in files:
                f.write(f"{url}{p}\n  out={p[1:]}\n  checksum=md5={h}\n")
        ours = self.median_of(lambda: self.ours(manifest, dest), fresh)
        curl = ["curl", "--parallel", "--parallel-max", "5", "--cacert", self.ca, "-sS", "-f",
                "--config", curl_list]
        peers = [("curl --parallel 5", curl)]
        if not close_variant:
            # The same work as ours: every file's digest checked and everything on disk.
            names = " ".join(shlex.quote(dest + p) for p, _, _ in files)
            peers.append(("curl --parallel 5 + md5sum + sync",
                          ["sh", "-c", f"{shlex.join(curl)} && md5sum {names} >/dev/null && "
                                       "sync"]))
        if close_variant:
            peers.append(("curl --parallel 5, close", curl + ["-H", "Connection: close"]))
            # Not a target, an explanation: one curl process per file, five at a time, trusting
            # the system's bundle plus the CA as our engine does, builds a TLS context and
            # trust store for every file, as our one easy handle per file does.
            bundle = os.path.join(self.work, "bundle.pem")
            with open(bundle, "wb") as out:
                for part in ("/etc/ssl/certs/ca-certificates.crt", self.ca):
                    with open(part, "rb") as f:
                        out.write(f.read())
            per_file = os.path.join(self.work, "perfile.txt")
            with open(per_file, "w") as f:
                for p, _, _ in files:
                    f.write(f"-o {dest}{p} {url}{p}\n")
            peers.append(("curl per file, system store",
                          ["sh", "-c", f"xargs -P5 -n3 curl -sS -f --cacert {bundle} "
                                       f"<{per_file}"]))
        peers.append(("aria2c -j5 (md5 checked)",
                      ["aria2c", "-j5", "-q", f"--ca-certificate={self.ca}", "-d", dest,
                       "--allow-overwrite=true", "--auto-file-renaming=false", "-i", aria_list]))
        if self.args.baseline:  # an earlier build of the engine, measured in the same run
            peers.insert(0, ("ours before (--baseline)",
                             [self.args.baseline, manifest, dest, self.ca]))
        figures = [(tool, self.median_of(lambda c=cmd: c, fresh)) for tool, cmd in peers]
        self.row(case, "ours (benchpass)", ours)
        for tool, f in figures:
            self.row(case, tool, f)
            self.rows[-1] = self.rows[-1][:5] + (f"{ours[0] / f[0]:.2f}",)
            print(f"{'':<28} ours/{tool}: wall {ours[0] / f[0]:.2f}x", flush=True)
        shutil.rmtree(folder)

    def compare_case(self, case, name, count, size):
        folder, files = make_set(self.www, name, count, size)
        manifest = write_manifest(self.work, f"https://127.0.0.1:{self.port}/{name}", files)
        # Both read the same files from the page cache: one untimed read first.
        paths = [folder + p for p, _, _ in files]
        subprocess.run(["cat"] + paths[:1], stdout=subprocess.DEVNULL)
        listing = os.path.join(self.work, "list0")
        with open(listing, "wb") as f:
            f.write(b"\0".join(os.fsencode(p) for p in paths))
        md5 = ["sh", "-c", f"xargs -0 md5sum <{listing}"]
        measure(md5)
        # The comparison alone: benchcompare times PrepareWorker inside its process, so its
        # wall figure leaves out start-up and the manifest checks; CPU and memory are the
        # whole process's. The whole pass (benchpass, nothing to download) is shown beside it.
        inner = []

        def compare():
            figures = measure([self.args.benchcompare, manifest, folder], env=self.env)
            inner.append(float(measure.last_output.split()[-1]))
            return figures
        runs = [compare() for _ in range(self.args.runs)]
        ours = (statistics.median(inner),) + tuple(
            statistics.median(r[i] for r in runs) for i in (1, 2))
        whole = self.median_of(lambda: [self.args.benchpass, manifest, folder, self.ca])
        peer = self.median_of(lambda: md5)
        self.row(case, "ours (PrepareWorker)", ours, peer)
        self.row(case, "ours (whole pass)", whole, peer)
        self.row(case, "md5sum", peer)
        print(f"{'':<28} ours/md5sum: wall {ours[0] / peer[0]:.2f}x, "
              f"whole pass {whole[0] / peer[0]:.2f}x", flush=True)
        shutil.rmtree(folder)

    def memory_case(self, big):
        dest = os.path.join(self.work, "dest")
        result = {}
        for label, size in (("4 KiB", 4096), (f"{big // MiB} MiB", big)):
            folder, files = make_set(self.www, "mem", 1, size)
            manifest = write_manifest(self.work, f"https://127.0.0.1:{self.port}/mem", files)

            def fresh():
                shutil.rmtree(dest, ignore_errors=True)
                os.makedirs(dest)
            result[label] = self.median_of(
                lambda: [self.args.benchpass, manifest, dest, self.ca], fresh)
            self.row("memory: one file", f"ours, {label}", result[label])
            shutil.rmtree(folder)
        small, large = result.values()
        print(f"{'':<28} peak RSS difference: {large[2] - small[2]:.1f} MiB", flush=True)

    def run_pass(self, manifest, dest):
        """One benchpass run: (wall, cpu, rss) and its "network B of W anon-peak K" figures."""
        figures = measure(self.ours(manifest, dest), env=self.env)
        words = measure.last_output.split()
        return figures, int(words[5]), int(words[7]), int(words[9])

    def patch_case(self, scale):
        """(e): a release whose 64 MiB pack has 1 % of its bytes changed in 20 places, beside
        a 5 MiB library and the updater rebuilt with small changes, from the installed
        release: patches made by update-manifest against the whole files."""
        rng = random.Random(5)
        old = os.path.join(self.work, "e-old")
        new = os.path.join(self.www, "e")
        pack = bytearray(os.urandom(64 * MiB // scale))
        changed = bytearray(pack)
        stretch = len(pack) // 100 // 20
        for i in range(20):
            at = rng.randrange(i * len(pack) // 20, (i + 1) * len(pack) // 20 - stretch)
            changed[at:at + stretch] = os.urandom(stretch)

        def rebuilt(data):
            """A small change to a program: a few hundred bytes of new code in the middle,
            which shifts everything after it, and the addresses that point past it updated
            here and there."""
            data = bytearray(data)
            middle = len(data) // 3
            data[middle:middle] = os.urandom(384)
            for at in range(middle, len(data) - 4, 48 * 1024):
                data[at:at + 4] = os.urandom(4)
            return bytes(data)

        def program(*candidates):
            for c in candidates:
                if os.path.isfile(c):
                    return open(c, "rb").read()
            raise RuntimeError(f"none of {candidates}")
        library = program("/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5")[:5 * MiB // scale]
        updater = program(os.path.join(self.args.root, "build/win32/updater/Update.exe"),
                          os.path.join(self.args.build, "updater/Update"))
        release = {"/res/pack.bin": (bytes(pack), bytes(changed)),
                   "/bin/core.dll": (library, rebuilt(library)),
                   "/Update.exe": (updater, rebuilt(updater))}
        for folder, which in ((old, 0), (new, 1)):
            for path, versions in release.items():
                os.makedirs(os.path.dirname(folder + path), exist_ok=True)
                with open(folder + path, "wb") as f:
                    f.write(versions[which])
        manifest = os.path.join(self.work, "e.json")
        start = time.monotonic()
        subprocess.run([self.args.update_manifest, "make", "--root",
                        f"https://127.0.0.1:{self.port}/e", new, "-o", manifest, "--previous",
                        old], check=True, capture_output=True)
        making = time.monotonic() - start
        with open(manifest) as f:
            document = json.load(f)
        whole_manifest = os.path.join(self.work, "e-whole.json")
        for entry in document["files"]:
            entry.pop("Patches", None)
        with open(whole_manifest, "w") as f:
            json.dump(document, f)

        dest = os.path.join(self.work, "dest")
        results = {}
        for label, m in (("whole files", whole_manifest), ("patches", manifest)):
            runs = []
            for _ in range(self.args.runs):
                shutil.rmtree(dest, ignore_errors=True)
                shutil.copytree(old, dest)
                runs.append(self.run_pass(m, dest))
            figures = tuple(statistics.median(r[0][i] for r in runs) for i in range(3))
            network = statistics.median(r[1] for r in runs)
            whole = runs[0][2]
            anon = statistics.median(r[3] for r in runs) / 1024
            results[label] = (figures, network, whole, anon)
        base = results["whole files"][0]
        for label, (figures, network, whole, anon) in results.items():
            self.row(f"(e) patch release", f"ours, {label}", figures, base)
            print(f"{'':<28} network {network} of {whole} bytes ({100 * network / whole:.2f} %), "
                  f"peak private memory {anon:.1f} MiB", flush=True)
            self.notes.append(f"(e) {label}: {network} of {whole} bytes over the network "
                              f"({100 * network / whole:.2f} %), wall {figures[0]:.3f} s, "
                              f"peak private memory {anon:.1f} MiB")
        self.notes.append(f"(e) update-manifest made and checked the patches in {making:.1f} s")
        shutil.rmtree(new)

    def real_files_case(self):
        """(g): an update of real files (REAL_PAIRS) through our pass against nginx, from an
        installation of the old builds to a release of the new ones made by update-manifest;
        per file the bytes that crossed (nginx's log), the offer taken (the updater's log) and
        what applying it costs (benchbsdpatch --apply); beside it what bsdiff 4.3, zstd's patch,
        xdelta3 and zstd's compression make of the same pair."""
        cache = os.environ.get("VANTOR_BENCH_CACHE",
                               os.path.join(os.path.expanduser("~"), ".cache", "vantor-bench"))
        old = os.path.join(self.work, "g-old")
        new = os.path.join(self.www, "g")
        pairs = []
        for path, kind, package, was, now, inside in REAL_PAIRS:
            copies = []
            for folder, version in ((old, was), (new, now)):
                target = folder + path
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(os.path.join(debian_package(cache, package, version), inside),
                                target)
                copies.append(target)
            pair = {"path": path, "kind": kind, "old": copies[0], "new": copies[1],
                    "size": os.path.getsize(copies[1]),
                    "md5": (file_md5(copies[0]), file_md5(copies[1]))}
            if pair["md5"][0] == pair["md5"][1]:
                raise RuntimeError(f"{path}: {package} {was} and {now} hold the same file")
            pairs.append(pair)

        tools = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\n"]
                               + sorted({tool for _, tool, _ in PEERS}),
                               capture_output=True, text=True).stdout
        tool_version = dict(line.split(" ", 1) for line in tools.splitlines() if " " in line)
        known_file = os.path.join(cache, "peers.json")
        known = {}
        if os.path.exists(known_file):
            with open(known_file) as f:
                known = json.load(f)
        scratch = os.path.join(self.work, "g-peer")
        for pair in pairs:
            pair["peers"] = {}
            for name, tool, make in PEERS:
                command = " ".join(make("OLD", "NEW", "OUT"))
                key = f"{command}|{tool_version.get(tool)}|{pair['md5'][0]}|{pair['md5'][1]}"
                if key not in known:
                    start = time.monotonic()
                    subprocess.run(make(pair["old"], pair["new"], scratch), check=True,
                                   capture_output=True)
                    known[key] = {"size": os.path.getsize(scratch),
                                  "seconds": round(time.monotonic() - start, 2)}
                    os.remove(scratch)
                    with open(known_file + ".part", "w") as f:
                        json.dump(known, f, indent=1)
                    os.replace(known_file + ".part", known_file)
                pair["peers"][name] = known[key]["size"]
            print(f"{'(g) ' + pair['path']:<28} {pair['size']} bytes; "
                  + ", ".join(f"{n} {b}" for n, b in pair["peers"].items()), flush=True)

        manifest = os.path.join(self.work, "g.json")
        start = time.monotonic()
        made = subprocess.run([self.args.update_manifest, "make", "--root",
                               f"https://127.0.0.1:{self.port}/g", new, "-o", manifest,
                               "--previous", old], check=True, capture_output=True, text=True)
        making = time.monotonic() - start
        # Each changed file's note ends with the bytes of every offer the tool made for it:
        # "(zstd 123, bsdiff-zstd 456)".
        made_sizes = {}
        for line in made.stderr.splitlines():
            m = re.match(r"update-manifest: note: (/\S+): .*\(([^()]*)\)$", line)
            if m:
                made_sizes[m.group(1)] = {k: int(v)
                                          for k, v in re.findall(r"([\w-]+) (\d+)", m.group(2))}
        with open(manifest) as f:
            text = f.read()
        entries = {e["Path"]: e for e in json.loads(text)["files"]}
        document = json.loads(text)
        for entry in document["files"]:
            for offer in ("Patches", "Compressed"):
                entry.pop(offer, None)
        whole_manifest = os.path.join(self.work, "g-whole.json")
        with open(whole_manifest, "w") as f:
            json.dump(document, f)

        dest = os.path.join(self.work, "dest")
        access = os.path.join(self.work, "g-access.log")
        home = os.path.join(self.work, "g-home")
        by_length = sorted((p["path"] for p in pairs), key=len, reverse=True)

        def owner(uri):
            """The release path a request served: the file itself, or an offer for it kept
            in a hidden folder of the release ("/.patches/<path>/<md5>.bsz")."""
            rel = re.sub(r"^/\.[^/]+", "", uri[len("/g"):])
            for path in by_length:
                if rel == path or rel.startswith(path + "/") or rel.startswith(path + "."):
                    return path
            return uri

        def update(m):
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(old, dest)
            shutil.rmtree(home, ignore_errors=True)
            open(access, "w").close()
            env = dict(self.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
            figures = measure(self.ours(m, dest), env=env)
            words = measure.last_output.split()
            network, anon = int(words[5]), int(words[9])
            # nginx logs a request once it has ended, which can be just after the client
            # has its last byte.
            deadline = time.monotonic() + 5
            while True:
                sent = {}
                with open(access) as f:
                    for line in f:
                        uri, _, size = line.split()
                        sent[owner(uri)] = sent.get(owner(uri), 0) + int(size)
                if sum(sent.values()) >= network or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            choices = {}
            for log in glob.glob(os.path.join(home, "**", "vtr_*.log"), recursive=True):
                with open(log, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        found = DELIVERY_LINE.search(line)
                        if found:
                            choices[found.group(2)] = DELIVERY_CHOICE[found.group(1)]
            return figures, network, sent, choices, anon

        # Alternated, so that a change in the machine's load weighs on both alike.
        runs = {"whole files": [], "offers": []}
        for _ in range(self.args.runs):
            for label, m in (("whole files", whole_manifest), ("offers", manifest)):
                runs[label].append(update(m))
        medians = {label: tuple(statistics.median(r[0][i] for r in rs) for i in range(3))
                   + (statistics.median(r[4] for r in rs) / 1024,)
                   for label, rs in runs.items()}
        _, network, sent, choices, _ = runs["offers"][0]
        if sum(sent.values()) != network:
            print(f"(g) nginx's log counts {sum(sent.values())} bytes, the pass {network}",
                  flush=True)

        applied = os.path.join(self.work, "g-applied")
        for pair in pairs:
            entry = entries[pair["path"]]
            pair["made"] = made_sizes.get(pair["path"], {})
            pair["crossed"] = sent.get(pair["path"], 0)
            pair["choice"] = choices.get(pair["path"], "?")
            pair["apply"] = None
            patches = entry.get("Patches") or []
            patch = None
            if pair["choice"] == "patch" and patches:
                patch = next((p for p in patches if p["From"] == pair["md5"][0]), patches[0])
                pair["choice"] = patch.get("Format", "zstd")
            elif pair["choice"] == "compressed" and entry.get("Compressed"):
                patch = entry["Compressed"]
            if patch:
                tries = []
                for _ in range(self.args.runs):
                    out = subprocess.run([self.args.benchbsdpatch, "--apply", pair["choice"],
                                          pair["old"], new + patch["Path"], applied,
                                          str(pair["size"])], capture_output=True, text=True)
                    words = out.stdout.split()
                    if out.returncode != 0 or len(words) != 4 or words[0] != entry["Hash"]:
                        raise RuntimeError(f"{pair['path']}: applying alone failed: "
                                           f"{out.stdout.strip()}")
                    tries.append((float(words[1]), int(words[2]), float(words[3])))
                    os.remove(applied)
                pair["apply"] = tuple(statistics.median(t[i] for t in tries) for i in range(3))
        self.tables.append(self.real_files_report(pairs, medians, making))
        self.row("(g) real files", "ours, whole files", medians["whole files"][:3])
        self.row("(g) real files", "ours, offers", medians["offers"][:3],
                 medians["whole files"][:3])
        shutil.rmtree(new)
        shutil.rmtree(old)

    @staticmethod
    def real_files_report(pairs, medians, making):
        """(g)'s tables in Markdown: sizes per pair with totals and the executables'
        geometric mean, the cost of applying, and the goals."""
        peer_names = [name for name, _, _ in PEERS]
        ours_formats = ["zstd", "bsdiff-zstd"]
        rivals = ["bsdiff 4.3", "zstd patch", "zstd -19 --long"]
        lines = ["| file | kind | new bytes | offer taken | ours crossed | % of new | "
                 + " | ".join(f"ours {f}" for f in ours_formats) + " | "
                 + " | ".join(peer_names) + " | ours / best of bsdiff, zstd patch, compressed |"
                 + " ours bsdiff-zstd / bsdiff 4.3 |",
                 "|---" * (8 + len(ours_formats) + len(peer_names)) + "|"]
        missed = []

        def cell(value):
            return f"{value:,}".replace(",", " ") if value is not None else "-"

        for p in pairs:
            best = min(p["peers"][r] for r in rivals)
            ratio = p["crossed"] / best
            if ratio > 1.05:
                missed.append(f"{p['path']} {ratio:.2f} ×")
            ours_bsd = p["made"].get("bsdiff-zstd")
            lines.append(
                f"| `{p['path']}` | {p['kind']} | {cell(p['size'])} | {p['choice']} | "
                f"{cell(p['crossed'])} | {100 * p['crossed'] / p['size']:.2f} | "
                + " | ".join(cell(p["made"].get(f)) for f in ours_formats) + " | "
                + " | ".join(cell(p["peers"][n]) for n in peer_names)
                + f" | {ratio:.2f} | "
                + (f"{ours_bsd / p['peers']['bsdiff 4.3']:.2f}" if ours_bsd else "-") + " |")

        def total(get):
            values = [get(p) for p in pairs]
            return None if None in values else sum(values)
        columns = ([lambda p: p["crossed"]]
                   + [lambda p, f=f: p["made"].get(f) for f in ours_formats]
                   + [lambda p, n=n: p["peers"][n] for n in peer_names])
        all_new = sum(p["size"] for p in pairs)
        sums = [total(c) for c in columns]
        lines.append(f"| total | | {cell(all_new)} | | {cell(sums[0])} | "
                     f"{100 * sums[0] / all_new:.2f} | "
                     + " | ".join(cell(v) for v in sums[1:]) + " | | |")
        exes = [p for p in pairs if p["kind"] == "exe"]
        means = []
        for c in columns:
            values = [c(p) for p in exes]
            means.append(None if None in values else
                         100 * geometric_mean([v / p["size"] for v, p in zip(values, exes)]))
        lines.append(f"| executables, geometric mean % of new | | | | "
                     f"{means[0]:.2f} % | | "
                     + " | ".join("-" if m is None else f"{m:.2f} %" for m in means[1:])
                     + " | | |")

        lines += ["", "| file | offer | apply s | s per 100 MB | apply CPU s | CPU s per 100 MB "
                      "| + private MiB |", "|---|---|---|---|---|---|---|"]
        # Applying has a fixed cost of a few milliseconds (opening, mapping, the decoder's
        # set-up), which weighs on a small file out of all proportion: the goal is judged on
        # all the patched bytes together and on the pairs of 1 MB or more. The CPU time is
        # the applying thread's, which a loaded machine does not stretch as it does the wall.
        slowest = {"wall": (0.0, "-"), "cpu": (0.0, "-")}
        patched_bytes = 0
        spent = {"wall": 0.0, "cpu": 0.0}
        for p in pairs:
            if not p["apply"]:
                continue
            seconds, kib, cpu = p["apply"]
            per100 = {"wall": seconds * 1e8 / p["size"], "cpu": cpu * 1e8 / p["size"]}
            if p["size"] >= 1e6:
                for k in slowest:
                    slowest[k] = max(slowest[k], (per100[k], p["path"]))
            patched_bytes += p["size"]
            spent["wall"] += seconds
            spent["cpu"] += cpu
            lines.append(f"| `{p['path']}` | {p['choice']} | {seconds:.3f} | "
                         f"{per100['wall']:.2f} | {cpu:.3f} | {per100['cpu']:.2f} | "
                         f"{kib / 1024:.1f} |")
        overall = {k: v * 1e8 / patched_bytes if patched_bytes else float("nan")
                   for k, v in spent.items()}
        lines.append(f"| all patched | | {spent['wall']:.3f} | {overall['wall']:.2f} | "
                     f"{spent['cpu']:.3f} | {overall['cpu']:.2f} | |")

        def apply_goal(k):
            verdict = "met" if max(overall[k], slowest[k][0]) <= 1.0 else "missed"
            return (f"all patched pairs together {overall[k]:.2f} s, slowest pair of 1 MB or "
                    f"more {slowest[k][0]:.2f} s (`{slowest[k][1]}`): {verdict}")

        whole, offers = medians["whole files"][0], medians["offers"][0]
        lines += ["", "| goal | measured | |", "|---|---|---|",
                  f"| every pair within 5 % of the best of bsdiff 4.3, zstd patch, compressed "
                  f"| {len(pairs) - len(missed)} of {len(pairs)} pairs"
                  + (f"; missed: {', '.join(missed)}" if missed else "")
                  + f" | {'met' if not missed else 'missed'} |",
                  f"| executables' geometric mean at most 4.5 % of the new file | "
                  f"{means[0]:.2f} % | {'met' if means[0] <= 4.5 else 'missed'} |",
                  f"| apply at most 1 s per 100 MB | wall: {apply_goal('wall')}; "
                  f"CPU: {apply_goal('cpu')} | |",
                  f"| the update no slower than the whole files | {offers:.3f} s against "
                  f"{whole:.3f} s ({offers / whole:.2f} ×) | "
                  f"{'met' if offers <= whole else 'missed'} |",
                  "", f"The pass's CPU time: {medians['offers'][1]:.3f} s with the offers, "
                  f"{medians['whole files'][1]:.3f} s with the whole files; its peak private "
                  f"memory {medians['offers'][3]:.1f} and {medians['whole files'][3]:.1f} MiB.",
                  "", f"update-manifest made and proved the offers in {making:.1f} s."]
        return "\n".join(lines)

    def resume_case(self, scale):
        """(f): the updater killed at 90 % of a 256 MiB file; the next run's transfer."""
        folder, files = make_set(self.www, "f", 1, 256 * MiB // scale)
        manifest = write_manifest(self.work, f"https://127.0.0.1:{self.port}/f", files)
        dest = os.path.join(self.work, "dest")
        size = files[0][2]
        partial = dest + files[0][0] + ".~tmp"
        kept = []
        second = []
        for _ in range(self.args.runs):
            shutil.rmtree(dest, ignore_errors=True)
            os.makedirs(dest)
            proc = subprocess.Popen(self.ours(manifest, dest), env=self.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while proc.poll() is None:
                if os.path.exists(partial) and os.path.getsize(partial) >= size * 9 // 10:
                    proc.kill()
                    break
                time.sleep(0.002)
            proc.wait()
            if not os.path.exists(partial):
                raise RuntimeError("the first run ended before it could be killed at 90 %")
            kept.append(os.path.getsize(partial))
            second.append(self.run_pass(manifest, dest))
        figures = tuple(statistics.median(r[0][i] for r in second) for i in range(3))
        network = statistics.median(r[1] for r in second)
        limit = size // 10 + MiB
        self.row(f"(f) {size // MiB} MiB killed at 90 %", "ours, the next run", figures)
        print(f"{'':<28} kept {statistics.median(kept)} bytes; the next run transferred "
              f"{network} bytes ({100 * network / size:.2f} % of the file; target at most "
              f"{limit})", flush=True)
        self.notes.append(f"(f) killed at {100 * statistics.median(kept) / size:.1f} % of "
                          f"{size} bytes: the next run transferred {network} bytes "
                          f"({100 * network / size:.2f} %; target at most {limit})")
        shutil.rmtree(folder)

    def flush_case(self, sets):
        """The cost of making downloaded files durable, on its own: benchflush writes each set
        on five threads and then flushes and puts every file in place, as the workers do;
        once with the write-out started while writing, once without."""
        for case, count, size in sets:
            for flag, label in (([], "write-out while writing"),
                                (["--no-writeback"], "flush at the end only")):
                placing = []
                for _ in range(self.args.runs):
                    folder = os.path.join(self.work, "flush")
                    shutil.rmtree(folder, ignore_errors=True)
                    os.makedirs(folder)
                    out = subprocess.run(
                        [self.args.benchflush, folder, str(count), str(size)] + flag,
                        check=True, capture_output=True, text=True).stdout
                    placing.append(float(out.split()[6]))
                    shutil.rmtree(folder, ignore_errors=True)
                print(f"{'flush: ' + case:<28} {label:<26} flush and place, median "
                      f"{statistics.median(placing):.3f} s", flush=True)
                self.notes.append(f"flush {case}, {label}: {statistics.median(placing):.3f} s")

    def switch_case(self, count):
        """The switch of a staged release on its own: benchswitch lays out count installed
        files of 4 KiB with their new versions staged, then times the switch."""
        seconds = []
        for _ in range(self.args.runs):
            folder = os.path.join(self.work, "switch")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            out = subprocess.run([self.args.benchswitch, folder, str(count), "4096"],
                                 check=True, capture_output=True, text=True).stdout
            seconds.append(float(out.split()[1]))
            shutil.rmtree(folder, ignore_errors=True)
        print(f"{'switch: ' + str(count) + ' x 4 KiB':<28} median "
              f"{statistics.median(seconds):.3f} s", flush=True)
        self.notes.append(f"switch {count} x 4 KiB: {statistics.median(seconds):.3f} s")

    def digest_case(self):
        out = subprocess.run([self.args.benchdigest], check=True, capture_output=True,
                             text=True).stdout.strip()
        print(f"{'digest':<28} {out}", flush=True)
        self.notes.append(out)

    def gauge_case(self):
        for ratio in ("1", "2"):
            out = subprocess.run([self.args.benchgauge, "600"], check=True, capture_output=True,
                                 text=True, env=dict(self.env, QT_SCALE_FACTOR=ratio)).stdout
            print(f"{'gauge frame':<28} {out.strip()}", flush=True)
        # The idle window on a real X server when there is one to start (as the updater runs
        # on a desktop), else on the offscreen platform.
        xvfb = ["xvfb-run", "-a"] if shutil.which("xvfb-run") else []
        env = dict(self.env)
        if xvfb:
            env.pop("QT_QPA_PLATFORM")
        shares = []
        for _ in range(self.args.runs):
            out = subprocess.run(xvfb + [self.args.benchgauge, "--window", "10"], check=True,
                                 capture_output=True, text=True, env=env).stdout
            print(f"{'window':<28} {out.strip()}", flush=True)
            shares.append(float(out.split()[-1]))
        print(f"{'window':<28} idle CPU share, median: {statistics.median(shares):.1f} % "
              "of one core", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build/native")
    parser.add_argument("--runs", type=int, default=5, help="runs per figure (median)")
    parser.add_argument("--scale", type=int, default=1,
                        help="divide file sizes and counts of every set by this")
    parser.add_argument("--perf", help="record a perf profile of our runs into this file")
    parser.add_argument("--baseline", help="an earlier build's benchpass, measured beside ours "
                                           "in (a) and (b)")
    parser.add_argument("--only", default="a,b,c,d,e,f,g,memory,gauge,flush,switch,digest")
    args = parser.parse_args()
    args.benchpass = os.path.abspath(os.path.join(args.build, "tools/bench/benchpass"))
    args.benchcompare = os.path.abspath(os.path.join(args.build, "tools/bench/benchcompare"))
    args.benchgauge = os.path.abspath(os.path.join(args.build, "tools/bench/benchgauge"))
    args.benchflush = os.path.abspath(os.path.join(args.build, "tools/bench/benchflush"))
    args.benchdigest = os.path.abspath(os.path.join(args.build, "tools/bench/benchdigest"))
    args.benchswitch = os.path.abspath(os.path.join(args.build, "tools/bench/benchswitch"))
    args.benchbsdpatch = os.path.abspath(os.path.join(args.build, "tools/bench/benchbsdpatch"))
    args.update_manifest = os.path.abspath(
        os.path.join(args.build, "tools/update-manifest/update-manifest"))
    args.root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    only = set(args.only.split(","))
    s = args.scale
    bench = Bench(args)
    try:
        print(f"runs per figure: {args.runs}, scale 1/{s}, nginx on 127.0.0.1:{bench.port}")
        if "a" in only:
            bench.download_case(f"(a) 16 x {64 // s} MiB", "a", 16, 64 * MiB // s, False)
        if "b" in only:
            bench.download_case(f"(b) {2000 // s} x 4 KiB", "b", 2000 // s, 4096, True)
        if "c" in only:
            bench.compare_case(f"(c) 16 x {64 // s} MiB current", "c", 16, 64 * MiB // s)
        if "d" in only:
            bench.compare_case(f"(d) {20000 // s} x 4 KiB current", "d", 20000 // s, 4096)
        if "e" in only:
            bench.patch_case(s)
        if "f" in only:
            bench.resume_case(s)
        if "g" in only:
            bench.real_files_case()
        if "memory" in only:
            bench.memory_case(512 * MiB // s)
        if "gauge" in only:
            bench.gauge_case()
        if "flush" in only:
            bench.flush_case([(f"16 x {64 // s} MiB", 16, 64 * MiB // s),
                              (f"{2000 // s} x 4 KiB", 2000 // s, 4096)])
        if "switch" in only:
            bench.switch_case(2000 // s)
        if "digest" in only:
            bench.digest_case()
    finally:
        bench.close()
    print()
    print("| case | tool | wall s | CPU s | peak RSS MiB | ours/peer (wall) |")
    print("|---|---|---|---|---|---|")
    for r in bench.rows:
        print("| " + " | ".join(r) + " |")
    for note in bench.notes:
        print(note)
    for table in bench.tables:
        print()
        print(table)


if __name__ == "__main__":
    sys.exit(main())
