#!/usr/bin/env python3
"""Exits 0 when the 64 hexadecimal digits given are an Ed25519 public key that the launcher can
verify with: the canonical encoding of a point on the curve, in the prime-order subgroup and not of
small order (the rules the launcher applies at run time). Otherwise prints why and exits 1.
Plain Python, so it runs on the build machine whatever the target is."""
import sys

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decompress(encoded: bytes):
    y = int.from_bytes(encoded, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    if y >= P:
        return None, "its encoding is not canonical"
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x = u * pow(v, 3, P) * pow(u * pow(v, 7, P), (P - 5) // 8, P) % P
    if (v * x * x - u) % P != 0:
        x = x * SQRT_M1 % P
        if (v * x * x - u) % P != 0:
            return None, "it is not a point on the curve"
    if x == 0 and sign:
        return None, "its encoding is not canonical"
    if (x & 1) != sign:
        x = P - x
    return (x, y, 1, x * y % P), None


def add(p, q):
    x1, y1, z1, t1 = p
    x2, y2, z2, t2 = q
    a = (y1 - x1) * (y2 - x2) % P
    b = (y1 + x1) * (y2 + x2) % P
    c = 2 * D * t1 * t2 % P
    d = 2 * z1 * z2 % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def multiply(point, scalar):
    result = (0, 1, 1, 0)
    while scalar:
        if scalar & 1:
            result = add(result, point)
        point = add(point, point)
        scalar >>= 1
    return result


def is_identity(point):
    x, y, z, _ = point
    return x % P == 0 and (y - z) % P == 0


def problem(key_text: str):
    if len(key_text) != 64 or any(c not in "0123456789abcdefABCDEF" for c in key_text):
        return "it is not 64 hexadecimal digits"
    point, why = decompress(bytes.fromhex(key_text))
    if point is None:
        return why
    if is_identity(multiply(point, 8)):
        return "it is a point of small order"
    if not is_identity(multiply(point, L)):
        return "it is not in the prime-order subgroup"
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: check-release-key.py HEX", file=sys.stderr)
        return 2
    why = problem(sys.argv[1])
    if why:
        print(f"not a usable Ed25519 public key: {why}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
