#!/usr/bin/env python3
"""One command for the launcher's benchmarks: builds, generates the data, serves it over loopback HTTPS,
measures the launcher and the update library against curl, sha256sum and unzip, prints one table and
writes a JSON file. See bench/README.md."""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
FIXTURES = os.path.join(REPO, "tests", "fixtures")
sys.path.insert(0, HERE)
import delta_shapes  # noqa: E402
import make_game  # noqa: E402

PORT = 48743
ORIGIN = "https://localhost:%d" % PORT
# The same server reached by its address instead of its name answers at a player's line rate (nginx
# limit_rate), so P6 also shows the update over a line instead of over loopback only.
LINE_ORIGIN = "https://127.0.0.1:%d" % PORT
LINE_BYTES_PER_S = 125000000  # 1 Gbit/s
VERSION = "1.0.0"          # the published release the server runs
QUARTER_VERSION = "0.4.0"  # the same game at a quarter of the size (memory comparison)
OLD_VERSION = "0.1.0"      # what the updating installation has
NEXT_VERSION = "1.1.0"     # the next release, with a delta from VERSION
NEXT_FULL_VERSION = "1.1.1"  # the same files without a delta: the full update to compare with
DATA_FORMAT = 3            # bump when make_game.py changes what it writes
TARGETS = ["Zorvan", "updater", "zorvan-release", "zorvan-bench", "zorvan-bench-game"]


def log(*parts):
    print("[bench]", *parts, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def clean_env(extra=None):
    # Loopback only: no proxy may take part.
    env = {k: v for k, v in os.environ.items() if k.lower() not in
           ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "display", "wayland_display")}
    env["NO_PROXY"] = "*"
    env.update(extra or {})
    return env


# ---------------------------------------------------------------- build and data

def build(source_dir, build_dir, jobs):
    key = open(os.path.join(FIXTURES, "release.pub")).read().strip()
    run(["cmake", "--preset", "test", "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
         "-DZORVAN_BUILD_BENCH=ON", "-DZORVAN_BUILD_TESTS=OFF",
         "-DZORVAN_API_ORIGIN=" + ORIGIN, "-DZORVAN_RELEASE_KEY=" + key,
         "-DZORVAN_CA_BUNDLE=" + os.path.join(FIXTURES, "ca.pem")], cwd=source_dir, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, "-j", str(jobs), "--target"] + TARGETS, cwd=source_dir,
        stdout=subprocess.DEVNULL)


class Paths:
    def __init__(self, build_dir, size):
        self.build = build_dir
        self.zorvan = os.path.join(build_dir, "src", "main", "Zorvan")
        self.updater = os.path.join(build_dir, "src", "updater", "updater")
        self.release = os.path.join(build_dir, "src", "tools", "zorvan-release")
        self.harness = os.path.join(build_dir, "bench", "zorvan-bench")
        self.game = os.path.join(build_dir, "bench", "zorvan-bench-game")
        self.data = os.path.join(build_dir, "bench-data", "size-%d" % size)
        self.site = os.path.join(self.data, "site")
        self.work = os.path.join(build_dir, "bench-work")
        self.results = os.path.join(build_dir, "bench", "results")
        self.ca = os.path.join(FIXTURES, "ca.pem")
        self.key_hex = open(os.path.join(FIXTURES, "release.pub")).read().strip()

    def package(self, version):
        return os.path.join(self.site, "updates", "linux", "ZorvanTest-%s-full.nupkg" % version)

    def delta(self, version, base):
        return os.path.join(self.site, "updates", "linux", "ZorvanTest-%s-delta_%s.nupkg" % (version, base))

    def manifest(self, version):
        return os.path.join(self.site, "updates", "linux", "%s.json" % version)


def publish(paths, size):
    stamp = os.path.join(paths.data, "published.json")
    # A rebuilt release tool may pack differently (compression choices), so it is part of the key.
    with open(paths.release, "rb") as tool:
        tool_digest = hashlib.sha256(tool.read()).hexdigest()
    want = {"format": DATA_FORMAT, "size": size, "tool": tool_digest}
    try:
        if json.load(open(stamp)) == want and os.path.exists(paths.package(VERSION)):
            log("data for %d bytes already published" % size)
            return
    except (OSError, ValueError):
        pass
    if os.path.exists(paths.data):
        shutil.rmtree(paths.data)
    os.makedirs(paths.data)
    secret = os.path.join(FIXTURES, "release.secret")
    for version, part, current in ((QUARTER_VERSION, size // 4, False), (VERSION, size, True)):
        folder = os.path.join(paths.data, "game-" + version)
        log("generating a %d-byte game for %s" % (part, version))
        make_game.make(folder, part, paths.game, paths.zorvan)
        cmd = [paths.release, "pack", "--game-folder", folder, "--version", version, "--secret-key", secret,
               "--out", paths.site]
        if current:
            cmd.append("--set-current")
        log("packing", version)
        run(cmd, stdout=subprocess.DEVNULL)
        if version == VERSION:
            # P6: the next release changes 2 % of the small files and 1 MiB inside two large assets.
            following = os.path.join(paths.data, "game-" + NEXT_VERSION)
            make_game.next_version(folder, following)
            log("packing", NEXT_VERSION, "with a delta from", VERSION, "and", NEXT_FULL_VERSION, "without")
            for next_version, delta in ((NEXT_VERSION, True), (NEXT_FULL_VERSION, False)):
                cmd = [paths.release, "pack", "--game-folder", following, "--version", next_version,
                       "--secret-key", secret, "--out", paths.site]
                if delta:
                    cmd += ["--delta-from", folder, "--base-version", VERSION]
                run(cmd, stdout=subprocess.DEVNULL)
            shutil.rmtree(following)
        shutil.rmtree(folder)  # the package holds it; the disk does not need it twice
    json.dump(want, open(stamp, "w"))


def make_installation(paths, name, version):
    root = os.path.join(paths.work, name)
    if os.path.exists(root):
        shutil.rmtree(root)
    game = os.path.join(root, "game")
    os.makedirs(game)
    os.makedirs(os.path.join(root, "packages"))
    open(os.path.join(root, ".portable"), "w").close()
    shutil.copy2(paths.updater, os.path.join(root, "updater"))
    shutil.copy2(paths.zorvan, os.path.join(game, "Zorvan"))
    # The launcher loads its window from the module beside itself.
    module = os.path.join(os.path.dirname(paths.zorvan), make_game.WINDOW_MODULE)
    if os.path.exists(module):
        shutil.copy2(module, os.path.join(game, make_game.WINDOW_MODULE))
    shutil.copy2(paths.game, os.path.join(game, "ZorvanGame.exe"))
    with open(os.path.join(game, "install.json"), "w") as out:
        json.dump({"id": "ZorvanTest", "version": version, "launcher": "Zorvan"}, out)
    return root


def empty_packages(root):
    folder = os.path.join(root, "packages")
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


# ---------------------------------------------------------------- servers

def port_free():
    with socket.socket() as s:
        # As the servers do: connections they closed may linger in TIME_WAIT.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
            return True
        except OSError:
            return False


def wait_listening(proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("the server ended at once (status %s)" % proc.returncode)
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", PORT)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % PORT)


class Nginx:
    name = "nginx"

    def __init__(self, paths):
        self.prefix = os.path.join(paths.work, "nginx")
        os.makedirs(os.path.join(self.prefix, "logs"), exist_ok=True)
        self.conf = os.path.join(self.prefix, "nginx.conf")
        with open(self.conf, "w") as out:
            out.write("""daemon off;
master_process off;
worker_processes 1;
pid %(p)s/nginx.pid;
error_log %(p)s/logs/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path %(p)s/body;
    proxy_temp_path %(p)s/proxy;
    fastcgi_temp_path %(p)s/fastcgi;
    uwsgi_temp_path %(p)s/uwsgi;
    scgi_temp_path %(p)s/scgi;
    output_buffers 2 256k;
    map $host $line_rate { default 0; 127.0.0.1 %(rate)d; }
    server {
        listen 127.0.0.1:%(port)d ssl;
        server_name localhost;
        ssl_certificate %(f)s/server.pem;
        ssl_certificate_key %(f)s/server.key;
        root %(site)s;
        limit_rate $line_rate;
        location = /v1/version { default_type application/json; }
        location ~ \\.json$ { default_type application/json; }
    }
}
""" % {"p": self.prefix, "port": PORT, "f": FIXTURES, "site": paths.site, "rate": LINE_BYTES_PER_S})
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["nginx", "-p", self.prefix, "-c", self.conf, "-e",
                                      os.path.join(self.prefix, "logs", "error.log")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class ReleaseServe:
    name = "zorvan-release serve"

    def __init__(self, paths):
        self.cmd = [paths.release, "serve", "--root", paths.site, "--port", str(PORT), "--host", "127.0.0.1",
                    "--cert", os.path.join(FIXTURES, "server.pem"), "--key", os.path.join(FIXTURES, "server.key")]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.proc)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class PythonServer:
    """Loopback servers for the window figures: one that accepts and never answers, one that answers 503."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", PORT))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stop_flag = threading.Event()
        self.held = []
        self.context = None
        if mode == "503":
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(os.path.join(FIXTURES, "server.pem"), os.path.join(FIXTURES, "server.key"))
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop_flag.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            if self.mode == "hold":
                self.held.append(conn)  # says nothing until the server stops
                continue
            threading.Thread(target=self.answer_503, args=(conn,), daemon=True).start()

    def answer_503(self, conn):
        try:
            conn.settimeout(5)
            with self.context.wrap_socket(conn, server_side=True) as tls:
                data = b""
                while b"\r\n\r\n" not in data and len(data) < 65536:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                tls.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        except (OSError, ssl.SSLError):
            pass

    def stop(self):
        self.stop_flag.set()
        self.thread.join(5)
        for conn in self.held:
            conn.close()
        self.sock.close()


# ---------------------------------------------------------------- measurement helpers

def harness(paths, args, env=None, pin=()):
    out = subprocess.run(list(pin) + [paths.harness] + args, check=True, capture_output=True, text=True, env=env or clean_env())
    return json.loads(out.stdout.strip().splitlines()[-1])


def spawn(paths, cmd, repeat=1, stamp=None, env=None):
    args = ["spawn", "--repeat", str(repeat)]
    if stamp:
        args += ["--stamp", stamp]
    result = harness(paths, args + ["--"] + cmd, env=env)
    for entry in result["runs"]:
        if entry["status"] != 0:
            raise RuntimeError("%s ended with status %d" % (cmd[0], entry["status"]))
    return result["runs"]


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


def alternate(reps, *steps):
    """Warm-up round, then `reps` rounds running each step once in turn, so drift hits both sides alike."""
    samples = [[] for _ in steps]
    for round_ in range(reps + 1):
        for index, step in enumerate(steps):
            values = step()
            if round_ > 0:
                samples[index].extend(values if isinstance(values, list) else [values])
    return samples


# ---------------------------------------------------------------- the figures

def p1_fast_path(paths, reps):
    root = make_installation(paths, "current", VERSION)
    stamp = os.path.join(paths.work, "game-started")
    env = clean_env({"ZORVAN_BENCH_STAMP": stamp})
    launcher = os.path.join(root, "game", "Zorvan")
    curl = ["/usr/bin/curl", "-s", "--cacert", paths.ca, ORIGIN + "/v1/version"]
    per_round = 5

    def launcher_step():
        runs = spawn(paths, [launcher], per_round, stamp, env)
        if any(r.get("game_ns") is None for r in runs):
            raise RuntimeError("the launcher did not start the game")
        return [r["game_ns"] / 1e6 for r in runs]

    def curl_step():
        return [r["exit_ns"] / 1e6 for r in spawn(paths, curl, per_round, env=clean_env())]

    launcher_ms, curl_ms = alternate(reps, launcher_step, curl_step)
    # Without a display the toolkit cannot start, so a status of 0 with the game started proves the
    # window code never ran.
    no_window = all(r["status"] == 0 for r in spawn(paths, [launcher], 1, stamp, env))
    exit_ms = [r["exit_ns"] / 1e6 for r in spawn(paths, [launcher], per_round, stamp, env)]
    return {
        "launcher_ms": summary(launcher_ms), "peer_ms": summary(curl_ms),
        "launcher_exit_ms": summary(exit_ms),
        "ratio": statistics.median(launcher_ms) / statistics.median(curl_ms),
        "target": "<= 1.0", "met": statistics.median(launcher_ms) / statistics.median(curl_ms) <= 1.0,
        "no_window": no_window,
    }


def p2_download(paths, reps):
    root = make_installation(paths, "download", OLD_VERSION)
    peer_file = os.path.join(root, "packages", "curl.download")
    url = ORIGIN + "/updates/linux/ZorvanTest-%s-full.nupkg" % VERSION
    size = os.path.getsize(paths.package(VERSION))
    common = ["--origin", ORIGIN, "--ca", paths.ca, "--key", paths.key_hex, "--version", VERSION, "--install", root]

    def harness_step():
        empty_packages(root)
        result = harness(paths, ["download"] + common)
        empty_packages(root)
        return size / (result["ns"] / 1e9) / 1e6

    def curl_step():
        runs = spawn(paths, ["/usr/bin/curl", "-s", "--cacert", paths.ca, "-o", peer_file, url])
        if os.path.getsize(peer_file) != size:
            raise RuntimeError("curl fetched a different size")
        empty_packages(root)
        return size / (runs[0]["exit_ns"] / 1e9) / 1e6

    ours, peer = alternate(reps, harness_step, curl_step)
    ratio = statistics.median(ours) / statistics.median(peer)
    return {"bytes": size, "harness_mb_s": summary(ours), "peer_mb_s": summary(peer), "ratio": ratio,
            "target": ">= 1.0", "met": ratio >= 1.0}


def p3_check(paths, reps, cores=None):
    """With `cores`, ours and the peer both run pinned to that many CPUs (taskset)."""
    package = paths.package(VERSION)
    pin = [shutil.which("taskset") or "/usr/bin/taskset", "-c", "0-%d" % (cores - 1)] if cores else []
    args = ["check", "--package", package, "--manifest", paths.manifest(VERSION), "--version", VERSION]
    parts = {"size_test": [], "verify": []}

    def harness_step():
        result = harness(paths, args, pin=pin)
        parts["size_test"].append(result["size_test_ns"] / 1e6)
        parts["verify"].append(result["verify_ns"] / 1e6)
        return result["ns"] / 1e6

    def peer_step():
        a = spawn(paths, pin + ["/usr/bin/sha256sum", package])[0]["exit_ns"]
        b = spawn(paths, pin + ["/usr/bin/unzip", "-tq", package])[0]["exit_ns"]
        return (a + b) / 1e6

    ours, peer = alternate(reps, harness_step, peer_step)
    parts = {k: summary(v[-reps:]) for k, v in parts.items()}
    ratio = statistics.median(ours) / statistics.median(peer)
    limit = 0.3 if cores else 0.12
    return {"bytes": os.path.getsize(package), "harness_ms": summary(ours), "peer_ms": summary(peer),
            "harness_parts_ms": parts, "ratio": ratio, "cores": cores or os.cpu_count(),
            "target": "<= %.2f" % limit, "met": ratio <= limit}


def p6_delta(paths, reps, line=False):
    """The next release through its delta and through its full package, from an installation of VERSION
    holding that release's files, alternating round by round over the same server. With `line`, both
    come over the 1 Gbit/s line (LINE_ORIGIN) instead of unlimited loopback."""
    import zipfile
    root = make_installation(paths, "delta", VERSION)
    with zipfile.ZipFile(paths.package(VERSION)) as package:
        package.extractall(os.path.join(root, "game"))
    origin = LINE_ORIGIN if line else ORIGIN
    runs = {"delta": [], "full": []}

    def step(label, version):
        def measure():
            empty_packages(root)
            result = harness(paths, ["update", "--origin", origin, "--ca", paths.ca, "--key", paths.key_hex,
                                     "--version", version, "--install", root])
            runs[label].append(result)
            return result["total_ns"] / 1e9
        return measure

    def hash_pass():
        # What no delta update can go below: the rebuilt package's one in-order SHA-256 pass (OpenSSL,
        # as the product's own digest), the file read from the page cache.
        started = time.monotonic()
        with open(paths.package(NEXT_FULL_VERSION), "rb") as package:
            hashlib.file_digest(package, "sha256")
        return time.monotonic() - started

    # The floor matters only where the download is nearly free; over the line it is not measured.
    steps = [step("delta", NEXT_VERSION), step("full", NEXT_FULL_VERSION)] + ([] if line else [hash_pass])
    delta_s, full_s, *hash_s = alternate(reps, *steps)
    empty_packages(root)
    delta_bytes = os.path.getsize(paths.delta(NEXT_VERSION, VERSION))
    full_bytes = os.path.getsize(paths.package(NEXT_FULL_VERSION))
    time_ratio = statistics.median(delta_s) / statistics.median(full_s)
    byte_ratio = delta_bytes / full_bytes
    # Where the time goes: the download step (for the delta: its download and the rebuild with the
    # package's digest) and the game-file check after it.
    parts = {label: {"download_step_s": summary([r["download_step_ns"] / 1e9 for r in runs[label][-reps:]]),
                     "verify_s": summary([r["verify_ns"] / 1e9 for r in runs[label][-reps:]])}
             for label in runs}
    floor = {"hash_pass_s": summary(hash_s[0]),
             "floor": statistics.median(hash_s[0]) / statistics.median(full_s)} if hash_s else {}
    return floor | {
        "line_bytes_per_s": LINE_BYTES_PER_S if line else None,
        "delta_bytes": delta_bytes, "full_bytes": full_bytes, "bytes_ratio": byte_ratio,
        "delta_update_s": summary(delta_s), "full_update_s": summary(full_s), "ratio": time_ratio,
        "parts": parts,
        "delta_maxrss_mib": summary([r["maxrss_kib"] / 1024 for r in runs["delta"][-reps:]]),
        "target": "bytes <= 5 %; time <= 0.25x", "met": byte_ratio <= 0.05 and time_ratio <= 0.25,
    }


def p4_memory(paths, reps):
    root = make_installation(paths, "update", OLD_VERSION)
    results = {}
    for label, version in (("quarter", QUARTER_VERSION), ("full", VERSION)):
        common = ["--origin", ORIGIN, "--ca", paths.ca, "--key", paths.key_hex, "--version", version,
                  "--install", root]
        rss, seconds = [], []
        for round_ in range(reps + 1):
            empty_packages(root)
            result = harness(paths, ["update"] + common)
            if round_ > 0:
                rss.append(result["maxrss_kib"] / 1024)
                seconds.append(result["total_ns"] / 1e9)
        empty_packages(root)
        results[label] = {"bytes": os.path.getsize(paths.package(version)), "maxrss_mib": summary(rss),
                          "update_s": summary(seconds)}
    full = results["full"]["maxrss_mib"]["median"]
    quarter = results["quarter"]["maxrss_mib"]["median"]
    growth = full / quarter
    results.update({"ratio": growth, "target": "<= 32 MiB; 4x package within 10 %",
                    "met": full <= 32 and growth <= 1.10})
    return results


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_xvfb():
    """A display of our own; numbers in use (a lock file, or Xvfb ending at once) are skipped."""
    for number in range(90 + os.getpid() % 20, 130):
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline and xvfb.poll() is None:
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                time.sleep(0.2)
                return ":%d" % number, xvfb
            time.sleep(0.05)
        if xvfb.poll() is None:
            xvfb.terminate()
            xvfb.wait(10)
    raise RuntimeError("Xvfb did not start on any display from :90 to :129")


def p5_window(paths, reps, seconds):
    root = make_installation(paths, "window", VERSION)
    launcher = os.path.join(root, "game", "Zorvan")
    display, xvfb = start_xvfb()
    results = {}
    try:
        env = clean_env({"DISPLAY": display})
        # The busy screen must be measured before the 10 s request limit ends the attempt.
        for label, mode, settle in (("busy", "hold", 1.0), ("failure", "503", 2.0)):
            samples = []
            for round_ in range(reps + 1):
                server = PythonServer(mode)
                proc = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    time.sleep(settle)
                    if proc.poll() is not None:
                        raise RuntimeError("the launcher ended (status %s) instead of showing a window" % proc.returncode)
                    a, t0 = cpu_seconds(proc.pid), time.monotonic()
                    time.sleep(seconds)
                    b, t1 = cpu_seconds(proc.pid), time.monotonic()
                    if round_ > 0:
                        samples.append(100.0 * (b - a) / (t1 - t0))
                finally:
                    proc.kill()
                    proc.wait()
                    server.stop()
            results[label] = summary(samples)
    finally:
        xvfb.terminate()
        xvfb.wait(10)
    busy = results["busy"]["median"]
    failure = results["failure"]["median"]
    results.update({"seconds": seconds, "target": "busy <= 15 %; failure about 0 (<= 1 %)",
                    "met": busy <= 15 and failure <= 1.0})
    return results


# ---------------------------------------------------------------- report

def fmt(v, digits=1):
    return ("%." + str(digits) + "f") % v


def table(results, server):
    rows = []
    def row(name, unit, ours, peer, ratio, target, met, peer_name):
        rows.append((name, peer_name, unit,
                     "%s / %s / %s" % (fmt(ours["median"]), fmt(ours["min"]), fmt(ours["max"])),
                     "%s / %s / %s" % (fmt(peer["median"]), fmt(peer["min"]), fmt(peer["max"])) if peer else "-",
                     fmt(ratio, 2), target, "yes" if met else "NO"))
    if "P1" in results:
        r = results["P1"]
        row("P1 fast path (start -> game)", "ms", r["launcher_ms"], r["peer_ms"], r["ratio"], "<= 1.00",
            r["met"] and r["no_window"], "curl /v1/version")
    if "P2" in results:
        r = results["P2"]
        row("P2 download throughput", "MB/s", r["harness_mb_s"], r["peer_mb_s"], r["ratio"], ">= 1.0", r["met"],
            "curl -o")
    for key in ("P3", "P3-2"):
        if key in results:
            r = results[key]
            row("P3 checksum + game files, %d cores" % r["cores"], "ms", r["harness_ms"], r["peer_ms"], r["ratio"],
                r["target"], r["met"], "sha256sum && unzip -tq")
    if "P6" in results:
        r = results["P6"]
        line = results.get("P6-line")
        row("P6 next release: whole update, delta", "s", r["delta_update_s"], r["full_update_s"], r["ratio"],
            "info (floor below)" if line else "<= 0.25", True if line else r["ratio"] <= 0.25,
            "same, full package")
        row("P6   floor: one SHA-256 pass of the package", "s", r["hash_pass_s"], r["full_update_s"], r["floor"],
            "-", True, "same, full package")
        for key, name in (("download_step_s", "download step"), ("verify_s", "game-file check")):
            ours, peer = r["parts"]["delta"][key], r["parts"]["full"][key]
            row("P6   of which the %s" % name, "s", ours, peer, ours["median"] / max(peer["median"], 1e-9),
                "-", True, "same, full package")
        if line:
            row("P6 same over a %d Mbit/s line" % (line["line_bytes_per_s"] * 8 // 1000000), "s",
                line["delta_update_s"], line["full_update_s"], line["ratio"], "<= 0.25", line["ratio"] <= 0.25,
                "same, full package")
        rows.append(("P6 next release: bytes, delta", "full package", "MB", fmt(r["delta_bytes"] / 1e6, 2),
                     fmt(r["full_bytes"] / 1e6, 2), fmt(r["bytes_ratio"], 3), "<= 0.05",
                     "yes" if r["bytes_ratio"] <= 0.05 else "NO"))
        row("P6 peak RSS, delta update", "MiB", r["delta_maxrss_mib"], None, r["delta_maxrss_mib"]["median"],
            "<= 48 (32 + window)", r["delta_maxrss_mib"]["median"] <= 48, "-")
    if "P6-shapes" in results:
        rows.extend(delta_shapes.rows(results["P6-shapes"]))
    if "P4" in results:
        r = results["P4"]
        row("P4 peak RSS, whole update", "MiB", r["full"]["maxrss_mib"], r["quarter"]["maxrss_mib"], r["ratio"],
            "<= 32, x4 <= 1.10", r["met"], "same, 1/4 package")
    if "P5" in results:
        r = results["P5"]
        row("P5 window CPU, busy", "% core", r["busy"], None, r["busy"]["median"] / 100, "<= 15 %",
            r["busy"]["median"] <= 15, "-")
        row("P5 window CPU, failure", "% core", r["failure"], None, r["failure"]["median"] / 100, "~ 0",
            r["failure"]["median"] <= 1.0, "-")
    head = ("figure", "peer", "unit", "ours med/min/max", "peer med/min/max", "ratio", "target", "met")
    widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(head, widths))]
    lines.append("  ".join("-" * w for w in widths))
    lines += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    lines.append("server: %s on 127.0.0.1:%d; ratios: ours/peer (P2 throughput ours/peer; P4 full/quarter; "
                 "P5 fraction of one core)" % (server, PORT))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--smoke", action="store_true", help="tiny package, 1 repetition, targets not enforced")
    parser.add_argument("--quick", action="store_true", help="256 MiB package")
    parser.add_argument("--size", help="package size (bytes, or K/M/G); default 1G, 256M with --quick")
    parser.add_argument("--repeat", type=int, help="measured runs per figure after the warm-up (default 5)")
    parser.add_argument("--server", choices=("nginx", "zorvan"), default="nginx")
    parser.add_argument("--only", default="P1,P2,P3,P4,P5,P6", help="comma-separated figures")
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "bench"))
    parser.add_argument("--source-dir", default=REPO, help="tree to build (a patched copy, to compare)")
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--window-seconds", type=float, help="P5 sampling time (default 5 s, 2 s with --smoke)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--enforce", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()

    size = make_game.parse_size(args.size) if args.size else (
        16 << 20 if args.smoke else (256 << 20 if args.quick else 1 << 30))
    reps = args.repeat or (1 if args.smoke else 5)
    window_seconds = args.window_seconds or (2.0 if args.smoke else 5.0)
    if not 0.5 <= window_seconds <= 8.0:  # the busy screen lasts only until the 10 s request limit
        parser.error("--window-seconds must be 0.5..8")
    if reps < 1 or reps > 100:
        parser.error("--repeat must be 1..100")
    only = {x.strip().upper() for x in args.only.split(",")}
    args.build_dir = os.path.abspath(args.build_dir)

    if not args.no_build:
        log("building in", args.build_dir)
        build(os.path.abspath(args.source_dir), args.build_dir, args.jobs)
    paths = Paths(args.build_dir, size)
    for tool in ("curl", "sha256sum", "unzip", "taskset") + (("nginx",) if args.server == "nginx" else ()) + \
            (("Xvfb",) if "P5" in only else ()):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("bench: %s is not installed (scripts/setup.sh installs it)" % tool)
    if not port_free():
        sys.exit("bench: port %d is taken on 127.0.0.1" % PORT)
    os.makedirs(paths.work, exist_ok=True)
    publish(paths, size)

    results = {}
    load_before = os.getloadavg()
    server = Nginx(paths) if args.server == "nginx" else ReleaseServe(paths)
    if only & {"P1", "P2", "P3", "P4", "P6"}:
        server.start()
        try:
            for name, fn in (("P1", p1_fast_path), ("P2", p2_download), ("P3", p3_check), ("P4", p4_memory),
                             ("P6", p6_delta)):
                if name in only:
                    log("measuring", name)
                    results[name] = fn(paths, reps)
                if name == "P3" and name in only and (os.cpu_count() or 1) > 2:
                    log("measuring P3 on 2 cores")
                    results["P3-2"] = p3_check(paths, reps, cores=2)
                if name == "P6" and name in only and args.server == "nginx":
                    log("measuring P6 over a %d Mbit/s line" % (LINE_BYTES_PER_S * 8 // 1000000))
                    results["P6-line"] = p6_delta(paths, reps, line=True)
                    # The time target is judged over the line: over unlimited loopback the full download
                    # costs hardly more than the SHA-256 pass both updates make (the floor row), so no
                    # delta can reach 0.25x there. The line row's own verdict covers the bytes too.
                    results["P6"]["met"] = results["P6-line"]["met"]
                if name == "P6" and name in only:
                    # The shapes of a studio's releases, each against the peers installed here.
                    log("measuring P6's shapes against", ", ".join(delta_shapes.available_peers()) or "no peer")
                    results["P6-shapes"] = delta_shapes.run(paths.release, paths.harness, size,
                                                            os.path.join(paths.work, "shapes"), log=log)
        finally:
            server.stop()
    if "P5" in only:
        log("measuring P5")
        results["P5"] = p5_window(paths, reps, window_seconds)

    text = table(results, server.name)
    text += "\nload average (1 min) before/after: %.1f / %.1f on %d CPUs" % (load_before[0], os.getloadavg()[0],
                                                                         os.cpu_count() or 0)
    print(text)
    os.makedirs(paths.results, exist_ok=True)
    document = {"when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "size": size, "repeat": reps,
                "smoke": args.smoke, "server": server.name, "cpus": os.cpu_count(),
                "load_average": {"before": load_before, "after": os.getloadavg()}, "results": results}
    name = os.path.join(paths.results, "bench-%s.json" % time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()))
    for path in (name, os.path.join(paths.results, "latest.json")):
        with open(path, "w") as out:
            json.dump(document, out, indent=2)
    log("wrote", name)
    missed = [k for k, v in results.items() if not v.get("met", True) or not v.get("no_window", True)]
    if missed and args.enforce and not args.smoke:
        log("targets missed:", ", ".join(missed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
