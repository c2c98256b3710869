#!/usr/bin/env python3
"""Writes the seed deltas in corpus/delta against the files fuzz_delta.cpp makes (data/a.bin,
data/b.txt): unchanged, moved and patched entries (copy-and-patch), zstd pieces with and without a
base prefix (frame), and entries carried as new bytes (carried). The delta layout is
docs/delta-format.md's; the target package is laid out as src/framework/package_writer.cpp writes it,
so each seed's size and SHA-256 are those its rebuild makes. The zstd frames come from the zstd
command."""
import hashlib
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
A = bytes((i * 7) & 0xFF for i in range(4096))
B = b"hello\n" * 100
GAME = {"data/a.bin": A, "data/b.txt": B}

FOLDER, SAME, MOVED, PATCH, NEW = range(5)
DEFLATED = 0x10
COPY, ZSTD, RAW = range(3)

# The package writer's constants.
CHUNK = 1 << 20
LEVEL = 1
DOS_DATE = 0x21  # 1980-01-01, time 00:00
FLAG_DESCRIPTOR = 1 << 3
FLAG_UTF8 = 1 << 11


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def zstd(data, prefix=None):
    with tempfile.TemporaryDirectory() as work:
        source, base, out = (os.path.join(work, n) for n in ("in", "base", "out"))
        with open(source, "wb") as f:
            f.write(data)
        command = ["zstd", "-q", "-19", "-f", source, "-o", out]
        if prefix is not None:
            with open(base, "wb") as f:
                f.write(prefix)
            command.insert(1, "--patch-from=" + base)
        # --patch-from prints tuning notes even with -q; only a failure's output matters.
        made = subprocess.run(command, capture_output=True, text=True)
        if made.returncode != 0:
            raise RuntimeError("zstd failed: " + made.stderr)
        with open(out, "rb") as f:
            return f.read()


class Entry:
    """One package entry and where the delta takes its content from. Pieces: (COPY, offset, n),
    (RAW, bytes) or (ZSTD, prefix offset, prefix length, bytes)."""

    def __init__(self, name, source, mode, deflate=False, base=None, pieces=()):
        self.name, self.source, self.mode, self.deflate = name.encode(), source, mode, deflate
        self.base, self.pieces = base, list(pieces)

    def base_content(self):
        return GAME[self.base or self.name.decode()]

    def content(self):
        if self.source == FOLDER:
            return b""
        if self.source in (SAME, MOVED):
            return self.base_content()
        out = b""
        for piece in self.pieces:
            if piece[0] == COPY:
                out += self.base_content()[piece[1]:piece[1] + piece[2]]
            else:
                out += piece[-1]
        return out


def packed(entry, content):
    """The entry's bytes as the writer stores them: raw, or each 1 MiB chunk deflated by a fresh raw
    stream, every chunk but the last ended by a sync flush."""
    if not entry.deflate or entry.source == FOLDER:
        return content
    chunks = [content[at:at + CHUNK] for at in range(0, len(content), CHUNK)] or [b""]
    out = b""
    for i, chunk in enumerate(chunks):
        stream = zlib.compressobj(LEVEL, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
        out += stream.compress(chunk) + stream.flush(zlib.Z_FINISH if i == len(chunks) - 1 else zlib.Z_SYNC_FLUSH)
    return out


def package(entries):
    """The writer's package: local headers with data descriptors, the central directory, the end
    record. Far too small for any ZIP64 record."""
    out, central = b"", b""
    for entry in entries:
        folder = entry.source == FOLDER
        content = entry.content()
        data = packed(entry, content)
        crc = zlib.crc32(content)
        flags = FLAG_UTF8 if folder else FLAG_UTF8 | FLAG_DESCRIPTOR
        method = 8 if entry.deflate and not folder else 0
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, DOS_DATE, 0, 0, 0, len(entry.name), 0)
        out += entry.name + data
        if not folder:
            out += struct.pack("<IIII", 0x08074B50, crc, len(data), len(content))
        attributes = (((0o040000 if folder else 0o100000) | (entry.mode & 0o7777)) << 16) | (0x10 if folder else 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x300 | 20, 20, flags, method, 0, DOS_DATE, crc,
                               len(data), len(content), len(entry.name), 0, 0, 0, 0, attributes, offset)
        central += entry.name
    directory = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), directory, 0)
    return out


def delta(entries):
    metadata, suffixes, previous = varint(len(entries)), b"", b""
    for entry in entries:
        shared = 0
        while shared < min(len(previous), len(entry.name)) and previous[shared] == entry.name[shared]:
            shared += 1
        metadata += varint(shared) + varint(len(entry.name) - shared)
        suffixes += entry.name[shared:]
        previous = entry.name
    metadata += suffixes
    metadata += bytes(entry.source | (DEFLATED if entry.deflate else 0) for entry in entries)
    metadata += b"".join(varint(entry.mode) for entry in entries)
    data = b""
    for entry in entries:
        if entry.source in (FOLDER, SAME):
            continue
        if entry.source in (MOVED, PATCH):
            base = (entry.base or "").encode()
            metadata += varint(len(base)) + base
        if entry.source == MOVED:
            continue
        if entry.source == PATCH:
            metadata += varint(len(entry.base_content()))
        metadata += varint(len(entry.content())) + varint(len(entry.pieces))
        for piece in entry.pieces:
            if piece[0] == COPY:
                metadata += bytes([COPY]) + varint(piece[1]) + varint(piece[2])
            elif piece[0] == RAW:
                metadata += bytes([RAW]) + varint(len(piece[1]))
                data += piece[1]
            else:
                _, at, length, made = piece
                frame = zstd(made, entry.base_content()[at:at + length] if length else None)
                metadata += bytes([ZSTD]) + varint(at) + varint(length) + varint(len(made)) + varint(len(frame))
                data += frame
    frame = zstd(metadata)
    target = package(entries)
    text = lambda t: struct.pack("<I", len(t)) + t
    return (b"ZVDELTA5" + text(b"1.0.0") + text(b"1.1.0") + hashlib.sha256(target).digest() +
            struct.pack("<QQQ", len(target), len(frame), len(metadata)) + frame + data)


def main():
    edited = A[:1000] + b"edited" + A[1006:]
    seeds = {
        "copy-and-patch": [
            Entry("data/", FOLDER, 0o755),
            Entry("data/a.bin", SAME, 0o644),
            Entry("data/b.txt", PATCH, 0o644, deflate=True,
                  pieces=[(COPY, 0, 300), (RAW, b"changed\n"), (COPY, 300, 292)]),
            Entry("data/c.bin", MOVED, 0o755, deflate=True, base="data/a.bin"),
        ],
        "frame": [
            # The edit decoded against base bytes around it; the rest copied.
            Entry("data/a.bin", PATCH, 0o644,
                  pieces=[(COPY, 0, 900), (ZSTD, 512, 2048, edited[900:1100]), (COPY, 1100, 2996)]),
            Entry("data/f.txt", NEW, 0o644, deflate=True, pieces=[(ZSTD, 0, 0, b"hello frame\n" * 50)]),
        ],
        "carried": [
            Entry("data/", FOLDER, 0o755),
            Entry("data/empty", NEW, 0o644),
            Entry("data/empty.txt", NEW, 0o644, deflate=True),
            Entry("data/new.txt", NEW, 0o644, deflate=True, pieces=[(RAW, b"only in "), (RAW, b"1.1.0\n")]),
        ],
    }
    folder = os.path.join(HERE, "corpus", "delta")
    os.makedirs(folder, exist_ok=True)
    for name, entries in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(delta(entries))


if __name__ == "__main__":
    main()
