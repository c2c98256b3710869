#!/usr/bin/env python3
"""Writes a game folder of about SIZE bytes that looks like a shipped game.

A few large incompressible asset archives take most of the bytes, some medium files compress to about
half (texture-like data), and many small text and config files compress well. The small-file count
depends only on the size class, so a package four times larger has bigger assets, not a longer file
list: memory that grows with the package size then shows, not memory that grows with the entry count.
Output is deterministic for a given size (fixed seed).
"""
import argparse
import json
import os
import random
import shutil
import sys

CHUNK = 1 << 20
WINDOW_MODULE = "libzorvan_window.so"  # the launcher's window, loaded from beside it
WORDS = ("spawn enemy health shield armor quest dialog level zone tile sprite mesh shader texture "
         "volume music ambient trigger event player score speed jump damage item inventory loot "
         "craft recipe forge portal boss wave timer camera light shadow particle effect").split()


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def write_random(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            out.write(rng.randbytes(n))
            left -= n


# Four bits of entropy per byte: deflate gets it to a bit over half its size.
NIBBLES = bytes((b & 0x0F) * 17 for b in range(256))


def write_semi(path, size, rng):
    with open(path, "wb") as out:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            out.write(rng.randbytes(n).translate(NIBBLES))
            left -= n


def text_block(rng, size):
    lines = []
    total = 0
    while total < size:
        kind = rng.random()
        if kind < 0.4:
            line = "%s.%s = %d" % (rng.choice(WORDS), rng.choice(WORDS), rng.randrange(1000))
        elif kind < 0.7:
            line = '  "%s_%s": %.3f,' % (rng.choice(WORDS), rng.choice(WORDS), rng.random() * 100)
        else:
            line = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 14)))
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()[:size]


def make(folder, size, game_exe, launcher):
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    rng = random.Random(20261230)
    # Small files: a fixed count per size class (0.2 % of tiny packages' bytes each at most).
    small_count = 2000 if size >= (128 << 20) else max(20, size // (64 << 10))
    small_budget = min(size // 10, small_count * (24 << 10))
    semi_budget = size // 10
    # Executables first: their size counts towards the total.
    shutil.copyfile(game_exe, os.path.join(folder, "ZorvanGame.exe"))
    shutil.copyfile(launcher, os.path.join(folder, "Zorvan"))
    os.chmod(os.path.join(folder, "ZorvanGame.exe"), 0o755)
    os.chmod(os.path.join(folder, "Zorvan"), 0o755)
    executables = ["ZorvanGame.exe", "Zorvan"]
    # The launcher's window module travels beside it.
    module = os.path.join(os.path.dirname(launcher), WINDOW_MODULE)
    if os.path.exists(module):
        shutil.copyfile(module, os.path.join(folder, WINDOW_MODULE))
        executables.append(WINDOW_MODULE)
    used = sum(os.path.getsize(os.path.join(folder, n)) for n in executables)

    # Log-uniform sizes between 512 B and 256 KiB, scaled to the budget.
    raw = [2 ** rng.uniform(9, 18) for _ in range(small_count)]
    scale = small_budget / sum(raw)
    folders = ["config", "data/dialog", "data/quests", "data/levels", "locale/en", "locale/de", "scripts"]
    for index, weight in enumerate(raw):
        sub = os.path.join(folder, folders[index % len(folders)])
        os.makedirs(sub, exist_ok=True)
        extension = (".ini", ".json", ".txt", ".lua")[index % 4]
        n = max(64, int(weight * scale))
        with open(os.path.join(sub, "f%05d%s" % (index, extension)), "wb") as out:
            out.write(text_block(rng, n))
        used += n

    os.makedirs(os.path.join(folder, "textures"))
    semi_files = 4
    for index in range(semi_files):
        n = semi_budget // semi_files
        write_semi(os.path.join(folder, "textures", "atlas%d.tex" % index), n, rng)
        used += n

    os.makedirs(os.path.join(folder, "assets"))
    left = max(0, size - used)
    shares = (0.45, 0.25, 0.15, 0.10, 0.05)
    for index, share in enumerate(shares):
        n = left - sum(int(left * s) for s in shares[:-1]) if index == len(shares) - 1 else int(left * share)
        write_random(os.path.join(folder, "assets", "pack%d.bin" % index), n, rng)
    with open(os.path.join(folder, "manifest-info.json"), "w") as out:
        json.dump({"generated_bytes": size, "small_files": small_count}, out)


def next_version(base, folder, changed_share=0.02, edit=1 << 20):
    """The next release of the game in `base`: a share of its small files rewritten and `edit` bytes
    replaced in the middle of each of its two largest assets; everything else the same."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(base, folder)
    rng = random.Random(20261231)
    small = []
    for sub in ("config", "data/dialog", "data/quests", "data/levels", "locale/en", "locale/de", "scripts"):
        path = os.path.join(folder, sub)
        if os.path.isdir(path):
            small += sorted(os.path.join(path, name) for name in os.listdir(path))
    small.sort()
    for path in rng.sample(small, max(1, int(len(small) * changed_share))):
        size = os.path.getsize(path)
        with open(path, "wb") as out:
            out.write(text_block(rng, size))
    for name in ("pack0.bin", "pack1.bin"):
        path = os.path.join(folder, "assets", name)
        size = os.path.getsize(path)
        n = min(edit, size)
        with open(path, "r+b") as out:
            out.seek((size - n) // 2)
            out.write(rng.randbytes(n))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("--size", required=True, help="bytes, or with K/M/G (binary)")
    parser.add_argument("--game-exe", required=True)
    parser.add_argument("--launcher", required=True)
    args = parser.parse_args()
    make(args.out, parse_size(args.size), args.game_exe, args.launcher)
    return 0


if __name__ == "__main__":
    sys.exit(main())
