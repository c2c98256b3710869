#!/usr/bin/env python3
"""Writes assets/logo.svg: the word ZORVAN drawn from Alegreya's own glyph outlines.

Plain python3, no packages: reads the TrueType 'glyf' outlines of the committed font and writes them as
SVG paths. Run from anywhere: python3 assets/tools/make_logo.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FONT = os.path.join(HERE, "..", "fonts", "Alegreya_400Regular.ttf")
OUT = os.path.join(HERE, "..", "logo.svg")

WIDTH, HEIGHT = 1641, 726
# The group is drawn shifted by (-268, -2); paths are written in the group's own coordinates.
SHIFT_X, SHIFT_Y = 268, 2
LETTER_HEIGHT = 250          # cap height of the small letters
O_TOP, O_BOTTOM = 72, 654    # the tall O, in document coordinates
TRACKING = 18                # extra space between letters, document units
O_WIDTH_FACTOR = 1.3         # the tall O is narrower than a uniform enlargement


class Font:
    def __init__(self, data):
        self.data = data
        count = struct.unpack(">H", data[4:6])[0]
        self.tables = {}
        for i in range(count):
            tag, _, offset, length = struct.unpack(">4sIII", data[12 + 16 * i:28 + 16 * i])
            self.tables[tag.decode("latin-1")] = (offset, length)
        head = self.tables["head"][0]
        self.units_per_em = struct.unpack(">H", data[head + 18:head + 20])[0]
        self.long_loca = struct.unpack(">h", data[head + 50:head + 52])[0] == 1
        os2 = self.tables["OS/2"][0]
        self.cap_height = struct.unpack(">h", data[os2 + 88:os2 + 90])[0]
        maxp = self.tables["maxp"][0]
        self.glyph_count = struct.unpack(">H", data[maxp + 4:maxp + 6])[0]
        hhea = self.tables["hhea"][0]
        self.metric_count = struct.unpack(">H", data[hhea + 34:hhea + 36])[0]
        self.cmap = self._read_cmap()

    def _read_cmap(self):
        data = self.data
        base = self.tables["cmap"][0]
        count = struct.unpack(">H", data[base + 2:base + 4])[0]
        for i in range(count):
            platform, encoding, offset = struct.unpack(">HHI", data[base + 4 + 8 * i:base + 12 + 8 * i])
            sub = base + offset
            if struct.unpack(">H", data[sub:sub + 2])[0] == 4 and (platform, encoding) in ((3, 1), (0, 3)):
                return self._format4(sub)
        raise SystemExit("no Unicode BMP cmap")

    def _format4(self, sub):
        data = self.data
        segs = struct.unpack(">H", data[sub + 6:sub + 8])[0] // 2
        ends = struct.unpack(">%dH" % segs, data[sub + 14:sub + 14 + 2 * segs])
        at = sub + 16 + 2 * segs
        starts = struct.unpack(">%dH" % segs, data[at:at + 2 * segs])
        deltas = struct.unpack(">%dh" % segs, data[at + 2 * segs:at + 4 * segs])
        range_at = at + 4 * segs
        ranges = struct.unpack(">%dH" % segs, data[range_at:range_at + 2 * segs])
        table = {}
        for s in range(segs):
            for code in range(starts[s], ends[s] + 1):
                if code == 0xFFFF:
                    continue
                if ranges[s] == 0:
                    glyph = (code + deltas[s]) & 0xFFFF
                else:
                    where = range_at + 2 * s + ranges[s] + 2 * (code - starts[s])
                    glyph = struct.unpack(">H", data[where:where + 2])[0]
                    if glyph:
                        glyph = (glyph + deltas[s]) & 0xFFFF
                table[code] = glyph
        return table

    def advance(self, glyph):
        hmtx = self.tables["hmtx"][0]
        index = min(glyph, self.metric_count - 1)
        return struct.unpack(">H", self.data[hmtx + 4 * index:hmtx + 4 * index + 2])[0]

    def _glyph_range(self, glyph):
        loca = self.tables["loca"][0]
        if self.long_loca:
            a, b = struct.unpack(">II", self.data[loca + 4 * glyph:loca + 4 * glyph + 8])
        else:
            a, b = (2 * v for v in struct.unpack(">HH", self.data[loca + 2 * glyph:loca + 2 * glyph + 4]))
        return self.tables["glyf"][0] + a, b - a

    def contours(self, glyph):
        """The glyph's contours as lists of (x, y, on_curve) in font units."""
        data = self.data
        start, length = self._glyph_range(glyph)
        if length == 0:
            return []
        n = struct.unpack(">h", data[start:start + 2])[0]
        if n < 0:
            return self._composite(start)
        at = start + 10
        ends = struct.unpack(">%dH" % n, data[at:at + 2 * n])
        at += 2 * n
        instructions = struct.unpack(">H", data[at:at + 2])[0]
        at += 2 + instructions
        points = ends[-1] + 1
        flags = []
        while len(flags) < points:
            flag = data[at]
            at += 1
            flags.append(flag)
            if flag & 8:
                repeat = data[at]
                at += 1
                flags.extend([flag] * repeat)

        def coords(short_bit, same_bit):
            nonlocal at
            values, value = [], 0
            for flag in flags:
                if flag & short_bit:
                    delta = data[at]
                    at += 1
                    value += delta if flag & same_bit else -delta
                elif not flag & same_bit:
                    value += struct.unpack(">h", data[at:at + 2])[0]
                    at += 2
                values.append(value)
            return values

        xs = coords(2, 16)
        ys = coords(4, 32)
        result, first = [], 0
        for end in ends:
            result.append([(xs[i], ys[i], bool(flags[i] & 1)) for i in range(first, end + 1)])
            first = end + 1
        return result

    def _composite(self, start):
        data = self.data
        at = start + 10
        result = []
        while True:
            flags, glyph = struct.unpack(">HH", data[at:at + 4])
            at += 4
            if flags & 1:
                dx, dy = struct.unpack(">hh", data[at:at + 4])
                at += 4
            else:
                dx, dy = struct.unpack(">bb", data[at:at + 2])
                at += 2
            a = d = 1.0
            b = c = 0.0
            if flags & 8:
                a = d = struct.unpack(">h", data[at:at + 2])[0] / 16384
                at += 2
            elif flags & 0x40:
                a, d = (v / 16384 for v in struct.unpack(">hh", data[at:at + 4]))
                at += 4
            elif flags & 0x80:
                a, b, c, d = (v / 16384 for v in struct.unpack(">hhhh", data[at:at + 8]))
                at += 8
            for contour in self.contours(glyph):
                result.append([(a * x + c * y + dx, b * x + d * y + dy, on) for x, y, on in contour])
            if not flags & 0x20:
                return result


def bounds(contours):
    xs = [p[0] for c in contours for p in c]
    ys = [p[1] for c in contours for p in c]
    return min(xs), min(ys), max(xs), max(ys)


def fmt(value):
    text = "%.1f" % value
    if text.endswith(".0"):
        text = text[:-2]
    return "0" if text == "-0" else text


def contour_path(contour, transform):
    """One closed TrueType contour as SVG commands; off-curve pairs imply an on-curve midpoint."""
    points = [(transform(x, y), on) for x, y, on in contour]
    if not any(on for _, on in points):
        (x0, y0), _ = points[0]
        (x1, y1), _ = points[1]
        points.insert(0, (((x0 + x1) / 2, (y0 + y1) / 2), True))
    first_on = next(i for i, (_, on) in enumerate(points) if on)
    points = points[first_on:] + points[:first_on]
    start = points[0][0]
    parts = ["M%s %s" % (fmt(start[0]), fmt(start[1]))]
    control = None
    for (x, y), on in points[1:] + [(start, True)]:
        if on:
            if control is None:
                parts.append("L%s %s" % (fmt(x), fmt(y)))
            else:
                parts.append("Q%s %s %s %s" % (fmt(control[0]), fmt(control[1]), fmt(x), fmt(y)))
            control = None
        else:
            if control is not None:
                mid = ((control[0] + x) / 2, (control[1] + y) / 2)
                parts.append("Q%s %s %s %s" % (fmt(control[0]), fmt(control[1]), fmt(mid[0]), fmt(mid[1])))
            control = (x, y)
    parts.append("Z")
    return "".join(parts)


def spark_path(cx, cy, rx, ry):
    """A four-pointed spark: concave sides between four sharp points."""
    k = 0.16
    pts = [(cx, cy - ry), (cx + rx, cy), (cx, cy + ry), (cx - rx, cy)]
    controls = [(cx + rx * k, cy - ry * k), (cx + rx * k, cy + ry * k),
                (cx - rx * k, cy + ry * k), (cx - rx * k, cy - ry * k)]
    parts = ["M%s %s" % (fmt(pts[0][0]), fmt(pts[0][1]))]
    for i in range(4):
        c, p = controls[i], pts[(i + 1) % 4]
        parts.append("Q%s %s %s %s" % (fmt(c[0]), fmt(c[1]), fmt(p[0]), fmt(p[1])))
    parts.append("Z")
    return "".join(parts)


def main():
    with open(FONT, "rb") as handle:
        font = Font(handle.read())
    scale = LETTER_HEIGHT / font.cap_height
    letters = []
    for char in "ZORVAN":
        glyph = font.cmap[ord(char)]
        contours = font.contours(glyph)
        x0, y0, x1, y1 = bounds(contours)
        if char == "O":
            sy = (O_BOTTOM - O_TOP) / (y1 - y0)
            sx = scale * O_WIDTH_FACTOR
        else:
            sy = sx = scale
        letters.append((char, contours, (x0, y0, x1, y1), sx, sy))

    total = sum((b[2] - b[0]) * sx for _, _, b, sx, _ in letters) + TRACKING * (len(letters) - 1)
    x = (WIDTH - total) / 2
    baseline = HEIGHT / 2 + LETTER_HEIGHT / 2
    paths = []
    spark = None
    for char, contours, (x0, y0, x1, y1), sx, sy in letters:
        if char == "O":
            # The O spans O_TOP..O_BOTTOM exactly, centred on the same middle line.
            def transform(fx, fy, x=x, x0=x0, sx=sx, sy=sy, y1=y1):
                return x + (fx - x0) * sx + SHIFT_X, O_TOP + (y1 - fy) * sy + SHIFT_Y
            cx = x + (x1 - x0) * sx / 2 + SHIFT_X
            cy = (O_TOP + O_BOTTOM) / 2 + SHIFT_Y
            spark = spark_path(cx, cy, (x1 - x0) * sx * 0.22, (O_BOTTOM - O_TOP) * 0.2)
        else:
            def transform(fx, fy, x=x, x0=x0, sx=sx, sy=sy):
                return x + (fx - x0) * sx + SHIFT_X, baseline - fy * sy + SHIFT_Y
        paths.append("".join(contour_path(c, transform) for c in contours))
        x += (x1 - x0) * sx + TRACKING

    stops = [("0", "#FFF7DE"), ("0.2943", "#FDF3D7"), ("0.4062", "#FDEDC4"), ("0.5267", "#F5D695"),
             ("0.6644", "#EEC070"), ("0.7160", "#EAB967"), ("1", "#DCA352")]
    lines = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'role="img" aria-labelledby="title desc">' % (WIDTH, HEIGHT, WIDTH, HEIGHT),
        '<title id="title">ZORVAN \u2014 dourado principal</title>',
        '<desc id="desc">A palavra ZORVAN em letras douradas com degrad\u00ea vertical; o O, mais alto do que '
        'as outras letras, guarda no centro uma centelha de quatro pontas.</desc>',
        '<defs><linearGradient id="gold" gradientUnits="userSpaceOnUse" x1="0" y1="74" x2="0" y2="655">',
    ]
    lines += ['<stop offset="%s" stop-color="%s"/>' % stop for stop in stops]
    lines.append('</linearGradient></defs>')
    lines.append('<g transform="translate(-%d -%d)" fill="url(#gold)" fill-rule="evenodd">' % (SHIFT_X, SHIFT_Y))
    lines += ['<path d="%s"/>' % d for d in paths + [spark]]
    lines.append('</g>')
    lines.append('</svg>')
    with open(OUT, "w", encoding="utf-8", newline="\n") as handle:
        handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
