#!/usr/bin/env python3
"""P6's shapes: pairs of releases (B -> V) of realistic shape, each packed with a delta by the release
tool and measured side by side with the tools a studio would use instead, in the same run:

- bytes: our delta against xdelta3 (per file), `zstd --patch-from` (per file) and rsync's bytes sent
  (its delta algorithm, `--no-whole-file`, over the whole folder); a peer that is not installed is
  skipped. Per-file peers pay nothing for unchanged files.
- rebuild: `zorvan-bench apply` against the floor, one SHA-256 pass over the package from the page cache.
- update over a 1 Gbit/s line, computed: the delta's download plus the rebuild against the full
  package's download (checking and applying the package cost both routes the same and are left out).
- pack: the release tool's pack with the delta (it writes the package, the delta, and proves it) less
  the same pack without one, against xdelta3's whole pass (comparing every file pair to find the
  changed files, then encoding them); peak memory of pack and rebuild.

Standalone: python3 bench/delta_shapes.py --tool build/bench/src/tools/zorvan-release \
    --bench build/bench/bench/zorvan-bench --size 256M --work /tmp/shapes
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_game  # noqa: E402

SECRET = os.path.join(os.path.dirname(HERE), "tests", "fixtures", "release.secret")
BASE, NEXT = "1.0.0", "1.1.0"
MiB = 1 << 20


def stubs(folder):
    """The files pack requires beside the game, small: the shapes are about the game's data."""
    os.makedirs(folder, exist_ok=True)
    for name, text in (("ZorvanGame.exe", b"#!/bin/sh\n"), ("Zorvan", b"launcher\n"),
                       ("libzorvan_window.so", b"window\n")):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(text)
        os.chmod(os.path.join(folder, name), 0o755)


def random_bytes(rng, n):
    return b"".join(rng.randbytes(min(MiB, n - at)) for at in range(0, n, MiB))


def insert_at(path, offset, data):
    with open(path, "rb") as f:
        content = f.read()
    with open(path, "wb") as f:
        f.write(content[:offset] + data + content[offset:])


def small_files(folder, rng):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                  if name.endswith((".ini", ".json", ".txt", ".lua")))


def edit_small(files, share, rng):
    for path in rng.sample(files, max(1, int(len(files) * share))):
        size = os.path.getsize(path)
        with open(path, "wb") as out:
            out.write(make_game.text_block(rng, size))


def shape_insert(b, v, size, rng):
    """A game: 2 % of the small files edited, 1 MiB inserted inside each of the two largest assets."""
    make_game.make(b, size, os.path.join(b, "..", "exe"), os.path.join(b, "..", "exe"))
    shutil.copytree(b, v)
    edit_small(small_files(v, rng), 0.02, rng)
    for name in ("pack0.bin", "pack1.bin"):
        path = os.path.join(v, "assets", name)
        insert_at(path, os.path.getsize(path) // 2, rng.randbytes(MiB))


def shape_small(b, v, size, rng):
    """6,000 small files (a fifth of the size; 600 below 64 MiB), 10 % of them edited."""
    stubs(b)
    budget = size // 5
    raw = [2 ** rng.uniform(9, 16) for _ in range(6000 if size >= 64 * MiB else 600)]
    scale = budget / sum(raw)
    for i, weight in enumerate(raw):
        sub = os.path.join(b, "data", "d%02d" % (i % 40))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.txt" % i), "wb") as out:
            out.write(make_game.text_block(rng, max(64, int(weight * scale))))
    shutil.copytree(b, v)
    edit_small(small_files(v, rng), 0.10, rng)


def shape_line(b, v, size, rng):
    """A game with one line of one file changed."""
    make_game.make(b, size, os.path.join(b, "..", "exe"), os.path.join(b, "..", "exe"))
    shutil.copytree(b, v)
    path = small_files(v, rng)[len(small_files(v, rng)) // 2]
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    lines[len(lines) // 2] = b"changed = 1"
    with open(path, "wb") as f:
        f.write(b"\n".join(lines))


def one_asset(b, size, rng):
    stubs(b)
    os.makedirs(os.path.join(b, "assets"))
    path = os.path.join(b, "assets", "world.pak")
    with open(path, "wb") as out:
        out.write(random_bytes(rng, int(size * 0.43)))
    return path


def shape_insert_start(b, v, size, rng):
    """One large stored asset (0.43 of the size) with 4 MiB inserted near its start."""
    one_asset(b, size, rng)
    shutil.copytree(b, v)
    insert_at(os.path.join(v, "assets", "world.pak"), MiB, rng.randbytes(4 * MiB))


def shape_move(b, v, size, rng):
    """One large stored asset with 8 MiB moved from near its start to near its end."""
    one_asset(b, size, rng)
    shutil.copytree(b, v)
    path = os.path.join(v, "assets", "world.pak")
    with open(path, "rb") as f:
        content = f.read()
    block = content[2 * MiB:10 * MiB]
    rest = content[:2 * MiB] + content[10 * MiB:]
    at = len(rest) - 3 * MiB
    with open(path, "wb") as f:
        f.write(rest[:at] + block + rest[at:])


def shape_deflated(b, v, size, rng):
    """One large deflated asset (texture-like, 0.26 of the size) with 64 KiB changed in its middle."""
    stubs(b)
    os.makedirs(os.path.join(b, "textures"))
    path = os.path.join(b, "textures", "atlas.tex")
    n = int(size * 0.26)
    with open(path, "wb") as out:
        for at in range(0, n, MiB):
            out.write(rng.randbytes(min(MiB, n - at)).translate(make_game.NIBBLES))
    shutil.copytree(b, v)
    with open(os.path.join(v, "textures", "atlas.tex"), "r+b") as f:
        f.seek(n // 2)
        f.write(rng.randbytes(64 << 10).translate(make_game.NIBBLES))


SHAPES = [
    ("insert 1 MiB in 2 assets, 2 % small edited", shape_insert),
    ("6000 small files, 10 % edited", shape_small),
    ("one line of one file", shape_line),
    ("4 MiB inserted near the start of a large asset", shape_insert_start),
    ("8 MiB moved inside a large asset", shape_move),
    ("64 KiB changed in a large deflated asset", shape_deflated),
]


LINE_BYTES_PER_S = 125e6  # 1 Gbit/s


def timed(cmd, **kw):
    """Runs `cmd`: its wall time and output."""
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    out, err = proc.communicate()
    elapsed = time.monotonic() - started
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], err.decode(errors="replace")[-2000:]))
    return elapsed, out.decode(errors="replace"), err.decode(errors="replace")


def rss_of(cmd, **kw):
    """Wall time, peak RSS in MiB and output of `cmd`, through GNU time's own measurement if present."""
    if os.path.exists("/usr/bin/time"):
        with tempfile.NamedTemporaryFile("r") as report:
            elapsed, out, err = timed(["/usr/bin/time", "-o", report.name, "-f", "%M"] + cmd, **kw)
            return elapsed, int(report.read().strip().splitlines()[-1]) / 1024, out
    elapsed, out, _ = timed(cmd, **kw)
    return elapsed, None, out


def relative_files(folder):
    return {os.path.relpath(os.path.join(root, name), folder)
            for root, _, names in os.walk(folder) for name in names}


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(MiB), y.read(MiB)
            if p != q:
                return False
            if not p:
                return True


def per_file_peer(b, v, work, encode):
    """Bytes of a per-file delta tool over the files that differ; its whole pass timed (listing both
    trees and comparing every pair to find the changed files, as our pack has to, then encoding them)
    and, beside it, the encodes alone."""
    total, encode_s = 0, 0.0
    started_pass = time.monotonic()
    base_files = relative_files(b)
    for name in sorted(relative_files(v)):
        new = os.path.join(v, name)
        old = os.path.join(b, name) if name in base_files else None
        if old and same_file(old, new):
            continue
        out = os.path.join(work, "peer.out")
        started = time.monotonic()
        encode(old, new, out)
        encode_s += time.monotonic() - started
        total += os.path.getsize(out)
        os.remove(out)
    return {"bytes": total, "total_s": time.monotonic() - started_pass, "encode_s": encode_s}


def xdelta3(old, new, out):
    window = 1 << max(24, min(30, (max(os.path.getsize(new), 1) - 1).bit_length()))
    cmd = ["xdelta3", "-e", "-9", "-f", "-B", str(window)] + (["-s", old] if old else []) + [new, out]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def zstd_patch(old, new, out):
    cmd = ["zstd", "-q", "-f", "--long=31", "-19" if os.path.getsize(new) < 64 * MiB else "-3"]
    cmd += (["--patch-from=" + old] if old else []) + [new, "-o", out]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def rsync_bytes(b, v, work):
    """rsync's delta transfer of V onto B (--no-whole-file, as over a network; --checksum, so files
    are told apart by content, not by a timestamp the copies share): what it would send, which
    --only-write-batch writes to a file instead."""
    batch = os.path.join(work, "rsync.batch")
    started = time.monotonic()
    subprocess.run(["rsync", "-r", "--checksum", "--no-whole-file", "--only-write-batch=" + batch, v + "/", b + "/"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - started
    sent = os.path.getsize(batch)
    for path in (batch, batch + ".sh"):
        if os.path.exists(path):
            os.remove(path)
    return {"bytes": sent, "total_s": seconds}


def package_of(site, version):
    return os.path.join(site, "updates", "linux", "ZorvanTest-%s-full.nupkg" % version)


def measure_shape(name, make, tool, bench, size, work, peers):
    folder = os.path.join(work, re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-"))
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    b, v = os.path.join(folder, "B"), os.path.join(folder, "V")
    rng = random.Random(zlib.crc32(name.encode()))  # the same data in every run
    # make_game copies the game and the launcher from these paths.
    with open(os.path.join(folder, "exe"), "wb") as out:
        out.write(b"#!/bin/sh\n")
    make(b, v, size, rng)
    for stub in ("ZorvanGame.exe", "Zorvan", "libzorvan_window.so"):
        for side in (b, v):
            if not os.path.exists(os.path.join(side, stub)):
                stubs(side)
    site_b, site_v, site_full = (os.path.join(folder, n) for n in ("site-b", "site-v", "site-full"))
    common = ["--secret-key", SECRET]
    subprocess.run([tool, "pack", "--game-folder", b, "--version", BASE, "--out", site_b] + common,
                   check=True, stdout=subprocess.DEVNULL)
    plain_s, _, _ = rss_of([tool, "pack", "--game-folder", v, "--version", NEXT, "--out", site_full] + common)
    pack_s, pack_rss, _ = rss_of([tool, "pack", "--game-folder", v, "--version", NEXT, "--out", site_v,
                                  "--delta-from", b, "--base-version", BASE] + common)
    delta = os.path.join(site_v, "updates", "linux", "ZorvanTest-%s-delta_%s.nupkg" % (NEXT, BASE))
    package = package_of(site_v, NEXT)
    rebuilt = os.path.join(folder, "rebuilt.nupkg")
    rebuild_s, rebuild_rss, out = rss_of([bench, "apply", "--delta", delta, "--base", b, "--version", BASE,
                                          "--out", rebuilt])
    with open(rebuilt, "rb") as x, open(package, "rb") as y:
        if hashlib.file_digest(x, "sha256").digest() != hashlib.file_digest(y, "sha256").digest():
            raise RuntimeError("the rebuilt package differs for " + name)
    started = time.monotonic()
    with open(package, "rb") as f:
        hashlib.file_digest(f, "sha256")
    floor_s = time.monotonic() - started
    apply_s = json.loads(out.strip().splitlines()[-1])["ns"] / 1e9
    result = {"shape": name, "full_bytes": os.path.getsize(package), "delta_bytes": os.path.getsize(delta),
              "pack_s": pack_s, "pack_delta_s": max(0.0, pack_s - plain_s), "pack_rss_mib": pack_rss,
              "rebuild_s": apply_s, "rebuild_process_s": rebuild_s, "rebuild_rss_mib": rebuild_rss,
              "floor_s": floor_s, "peers": {}}
    if "xdelta3" in peers:
        result["peers"]["xdelta3"] = per_file_peer(b, v, folder, xdelta3)
    if "zstd" in peers:
        result["peers"]["zstd --patch-from"] = per_file_peer(b, v, folder, zstd_patch)
    if "rsync" in peers:
        result["peers"]["rsync"] = rsync_bytes(b, v, folder)
    shutil.rmtree(folder)
    return result


def available_peers():
    return [name for name in ("xdelta3", "zstd", "rsync") if shutil.which(name)]


def run(tool, bench, size, work, log=print):
    peers = available_peers()
    results = []
    for name, make in SHAPES:
        log("P6 shape:", name)
        results.append(measure_shape(name, make, tool, bench, size, work, peers))
    return {"size": size, "peers": peers, "shapes": results}


def rows(shapes):
    """The table's rows: (figure, peer, unit, ours, peer, ratio, target, met)."""
    out = []
    for r in shapes["shapes"]:
        best = min(r["peers"].items(), key=lambda item: item[1]["bytes"], default=None)
        if best:
            ratio = r["delta_bytes"] / max(best[1]["bytes"], 1)
            met = r["delta_bytes"] <= 1.1 * best[1]["bytes"] + 4096
            out.append(("P6 %s: bytes" % r["shape"], best[0], "KB", "%.1f" % (r["delta_bytes"] / 1e3),
                        "%.1f" % (best[1]["bytes"] / 1e3), "%.2f" % ratio, "<= 1.1x + 4 KiB",
                        "yes" if met else "NO"))
        else:
            out.append(("P6 %s: bytes" % r["shape"], "no peer installed", "KB", "%.1f" % (r["delta_bytes"] / 1e3),
                        "-", "-", "<= 1.1x + 4 KiB", "-"))
        ratio = r["rebuild_s"] / max(r["floor_s"], 1e-9)
        out.append(("P6 %s: rebuild" % r["shape"], "floor: SHA-256 pass", "s", "%.2f" % r["rebuild_s"],
                    "%.2f" % r["floor_s"], "%.2f" % ratio, "<= 2", "yes" if ratio <= 2 else "NO"))
        # Computed, not measured over a line: the download at 1 Gbit/s plus the rebuild, against the
        # full package's download. Checking and applying the package costs both routes the same.
        by_delta = r["delta_bytes"] / LINE_BYTES_PER_S + r["rebuild_s"]
        by_full = r["full_bytes"] / LINE_BYTES_PER_S
        out.append(("P6 %s: update over 1 Gbit/s" % r["shape"], "full package's download", "s",
                    "%.2f" % by_delta, "%.2f" % by_full, "%.2f" % (by_delta / max(by_full, 1e-9)), "<= 0.25",
                    "yes" if by_delta <= 0.25 * by_full else "NO"))
        xd = r["peers"].get("xdelta3")
        out.append(("P6 %s: pack (delta share)" % r["shape"], "xdelta3 compare + encode" if xd else "-", "s",
                    "%.2f" % r["pack_delta_s"], "%.2f" % xd["total_s"] if xd else "-",
                    "%.2f" % (r["pack_delta_s"] / max(xd["total_s"], 1e-9)) if xd else "-", "<= 3",
                    ("yes" if r["pack_delta_s"] <= 3 * xd["total_s"] else "NO") if xd else "-"))
        out.append(("P6 %s: peak RSS pack / rebuild" % r["shape"], "-", "MiB",
                    "%.0f / %.0f" % (r["pack_rss_mib"] or 0, r["rebuild_rss_mib"] or 0), "-", "-",
                    "rebuild <= 64", "yes" if (r["rebuild_rss_mib"] or 0) <= 64 else "NO"))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--bench", required=True)
    parser.add_argument("--size", default="256M")
    parser.add_argument("--work", required=True)
    parser.add_argument("--json")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    shapes = run(os.path.abspath(args.tool), os.path.abspath(args.bench), make_game.parse_size(args.size),
                 args.work, log=lambda *p: print(*p, file=sys.stderr, flush=True))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(shapes, out, indent=2)
    for row in rows(shapes):
        print("  ".join(str(c) for c in row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
