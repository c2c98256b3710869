#!/usr/bin/env python3
"""Writes the seed deltas in corpus/delta against the files fuzz_delta.cpp makes (data/a.bin,
data/b.txt): a copied and a patched entry, a zstd piece decoded against its base, and entries carried
as bytes. The layout is docs/delta-format.md's; the zstd frames come from the zstd command."""
import hashlib
import os
import struct
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
A = bytes((i * 7) & 0xFF for i in range(4096))
B = b"hello\n" * 100


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def fields(name, content):
    crc = zlib.crc32(content)
    return struct.pack("<HHHHHIIIHH", 20, 0x800, 0, 0, 0x21, crc, len(content), len(content), len(name), 0)


def local(name, content):
    return b"PK\x03\x04" + fields(name, content) + name


def central(name, content, offset):
    return b"PK\x01\x02" + struct.pack("<H", 0x31E) + fields(name, content) + struct.pack("<HHHII", 0, 0, 0, 0, offset) + name


def zstd(data, prefix=None):
    with tempfile.TemporaryDirectory() as work:
        source, base, out = (os.path.join(work, n) for n in ("in", "base", "out"))
        open(source, "wb").write(data)
        command = ["zstd", "-q", "-19", "-f", source, "-o", out]
        if prefix is not None:
            open(base, "wb").write(prefix)
            command.insert(1, "--patch-from=" + base)
        subprocess.run(command, check=True)
        return open(out, "rb").read()


def delta(entries, records, data):
    """entries: (name, content) in package order; records: metadata bytes after the tail."""
    package, tail, offset = b"", b"", 0
    for name, content in entries:
        tail += central(name, content, offset)
        package += local(name, content) + content
        offset = len(package)
    tail += b"PK\x05\x06" + b"\0" * 18
    package += tail
    metadata = varint(len(tail)) + tail + records + b"\0"
    frame = zstd(metadata)
    text = lambda t: struct.pack("<I", len(t)) + t
    return (b"ZVDELTA4" + text(b"1.0.0") + text(b"1.1.0") + hashlib.sha256(package).digest() +
            struct.pack("<QQQ", len(package), len(frame), len(metadata)) + frame + data)


def entry(index, level, source, rest=b""):
    return b"\x04" + varint(index) + b"\x01" + bytes([level, source]) + rest


def main():
    folder = os.path.join(HERE, "corpus", "delta")
    os.makedirs(folder, exist_ok=True)
    changed = B[:300] + b"changed\n" + B[300:592]
    pieces = (b"\x00" + varint(0) + varint(300) + b"\x02" + varint(8) + b"\x00" + varint(300) + varint(292))
    seeds = {
        "copy-and-patch": delta([(b"data/a.bin", A), (b"data/b.txt", changed)],
                                entry(0, 0, 0) + entry(1, 0, 1, varint(len(B)) + varint(3) + pieces), b"changed\n"),
    }
    edited = A[:1000] + b"edited" + A[1006:]
    frame = zstd(edited, A)
    seeds["frame"] = delta([(b"data/a.bin", edited)],
                           entry(0, 0, 1, varint(len(A)) + varint(1) + b"\x01" + varint(0) + varint(len(A)) +
                                 varint(len(edited)) + varint(len(frame))), frame)
    seeds["carried"] = delta([(b"data/new.txt", b"new\n")], b"\x03" + varint(0) + b"\x02" + varint(4), b"new\n")
    for name, content in seeds.items():
        open(os.path.join(folder, name), "wb").write(content)


if __name__ == "__main__":
    main()
