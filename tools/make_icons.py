#!/usr/bin/python3
"""Draws the tray icon images into tray/ui/assets.

Python standard library only, so anyone can regenerate them:

    /usr/bin/python3 tools/make_icons.py            # writes tray/ui/assets
    /usr/bin/python3 tools/make_icons.py --preview /tmp/icons.png

Every shape is described by a signed distance (in pixels, negative inside) and drawn with
coverage = clamp(0.5 - distance), so each size is rendered at its own resolution instead of
being scaled from a bigger image: edges stay sharp at 16 px and smooth at 64 px.

Each fixed file name (icon_idle.png, ...) holds the 64 px image; the sizes a tray asks for
most (16, 22, 24, 32, 48) are written beside it as <size>/<name>, and the tray icon adds them
to the same QIcon so a panel of any scale picks a hand-drawn size.

The look is meant to read on light and dark panels alike: mid-tone colours, and the coloured
discs carry a thin darker rim that separates them from a light panel.
"""

import math
import os
import struct
import sys
import zlib

SIZES = [16, 22, 24, 32, 48, 64]
MASTER = 64
SPINNER_STEPS = 8

# Colours (r, g, b).
GREY = (139, 148, 158)
RED = (229, 57, 53)
RED_RIM = (140, 24, 24)
GREEN = (46, 160, 67)
GREEN_RIM = (22, 94, 38)
WHITE = (255, 255, 255)
BLUE = (56, 139, 253)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


class Canvas:
    """Premultiplied RGBA floats, composited with 'source over'."""

    def __init__(self, size):
        self.size = size
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def layer(self, sdf, colour, alpha_at=None):
        """Composite one shape: sdf(x, y) in pixels; alpha_at(x, y) for a varying opacity."""
        n = self.size
        r, g, b = (c / 255.0 for c in colour)
        for j in range(n):
            y = j + 0.5
            for i in range(n):
                x = i + 0.5
                cov = clamp01(0.5 - sdf(x, y))
                if cov <= 0.0:
                    continue
                a = cov * (alpha_at(x, y) if alpha_at else 1.0)
                if a <= 0.0:
                    continue
                p = self.px[j * n + i]
                k = 1.0 - a
                p[0] = r * a + p[0] * k
                p[1] = g * a + p[1] * k
                p[2] = b * a + p[2] * k
                p[3] = a + p[3] * k

    def rgba_rows(self):
        n = self.size
        rows = []
        for j in range(n):
            row = bytearray()
            for i in range(n):
                pr, pg, pb, pa = self.px[j * n + i]
                if pa <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes(
                    (
                        round(clamp01(pr / pa) * 255),
                        round(clamp01(pg / pa) * 255),
                        round(clamp01(pb / pa) * 255),
                        round(clamp01(pa) * 255),
                    )
                )
            rows.append(bytes(row))
        return rows


def write_png(path, width, height, rows):
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


# Shapes. Geometry is given on a 16-unit grid and scaled by s = size / 16.


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r_mid, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r_mid) - width / 2


def segment(ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy

    def dist(x, y):
        t = clamp01(((x - ax) * dx + (y - ay) * dy) / ll)
        return math.hypot(x - (ax + t * dx), y - (ay + t * dy))

    return dist


def polyline(points, width):
    segs = [segment(*points[k], *points[k + 1]) for k in range(len(points) - 1)]
    return lambda x, y: min(d(x, y) for d in segs) - width / 2


def union(*sdfs):
    return lambda x, y: min(f(x, y) for f in sdfs)


def draw_idle(size):
    # A resting record button: a neutral ring around a small dot.
    s = size / 16
    c = size / 2
    cv = Canvas(size)
    cv.layer(ring(c, c, 6.0 * s, 2.0 * s), GREY)
    cv.layer(disc(c, c, 2.25 * s), GREY)
    return cv


def draw_recording(size):
    # The universal record symbol: a red dot with a darker rim.
    s = size / 16
    c = size / 2
    rim = max(1.0, s)
    cv = Canvas(size)
    cv.layer(disc(c, c, 7.0 * s), RED_RIM)
    cv.layer(disc(c, c, 7.0 * s - rim), RED)
    return cv


def draw_ready(size):
    # A green disc with a white check mark.
    s = size / 16
    c = size / 2
    rim = max(1.0, s)
    cv = Canvas(size)
    cv.layer(disc(c, c, 7.0 * s), GREEN_RIM)
    cv.layer(disc(c, c, 7.0 * s - rim), GREEN)
    check = [(4.6 * s, 8.2 * s), (7.0 * s, 10.6 * s), (11.4 * s, 5.8 * s)]
    cv.layer(polyline(check, 1.9 * s), WHITE)
    return cv


def draw_spinner(size, step):
    # A comet running clockwise round a faint track: the head sits at step * 45 degrees from
    # the top and its tail fades over 270 degrees, so each 45-degree step reads as motion.
    s = size / 16
    c = size / 2
    r_mid = 6.0 * s
    width = 2.25 * s
    tail = math.radians(270)
    head = math.radians(step * 360 / SPINNER_STEPS)
    cv = Canvas(size)
    cv.layer(ring(c, c, r_mid, width), GREY, lambda x, y: 0.35)

    def angle_behind_head(x, y):
        # Clockwise angle from the top (screen y grows downwards).
        a = math.atan2(x - c, -(y - c))
        return (head - a) % (2 * math.pi)

    def fade(x, y):
        behind = angle_behind_head(x, y)
        return clamp01(1.0 - behind / tail) if behind <= tail else 0.0

    cv.layer(ring(c, c, r_mid, width), BLUE, fade)
    hx, hy = c + r_mid * math.sin(head), c - r_mid * math.cos(head)
    cv.layer(disc(hx, hy, width / 2), BLUE)
    return cv


def images():
    yield "icon_idle.png", draw_idle
    yield "icon_recording.png", draw_recording
    yield "icon_ready.png", draw_ready
    for step in range(SPINNER_STEPS):
        yield f"icon_processing_{step}.png", (lambda size, k=step: draw_spinner(size, k))


def asset_path(name, size):
    return name if size == MASTER else f"{size}/{name}"


def write_assets(folder):
    entries = []
    for name, draw in images():
        for size in SIZES:
            write_png(os.path.join(folder, asset_path(name, size)), size, size, draw(size).rgba_rows())
    # The resource file lists the fixed names first, then the extra sizes.
    names = [name for name, _ in images()]
    entries = [asset_path(n, MASTER) for n in names]
    entries += [asset_path(n, size) for size in SIZES if size != MASTER for n in names]
    with open(os.path.join(folder, "icons.qrc"), "w") as f:
        f.write("<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n<qresource prefix=\"/tray\">\n")
        f.writelines(f"    <file>{e}</file>\n" for e in entries)
        f.write("</qresource>\n</RCC>\n")


def write_preview(path, zoom=4):
    """The icons at 16, 22 and 32 px on a light and on a dark panel, magnified `zoom` times."""
    panels = [(240, 240, 240), (45, 45, 48)]
    shown = [16, 22, 32]
    draws = [draw for _, draw in images()]
    pad = 6
    cell = 32 + pad
    width = (len(draws) * cell + pad) * zoom
    height = (len(panels) * len(shown) * cell + pad) * zoom
    pixels = [[(128, 128, 128)] * width for _ in range(height)]
    for p, panel in enumerate(panels):
        for row, size in enumerate(shown):
            oy = (pad + (p * len(shown) + row) * cell) * zoom
            for col, draw in enumerate(draws):
                rows = draw(size).rgba_rows()
                ox = (pad + col * cell) * zoom
                for j in range(-pad // 2, cell - pad // 2):
                    for i in range(-pad // 2, cell - pad // 2):
                        colour = panel
                        if 0 <= j < size and 0 <= i < size:
                            r, g, b, a = rows[j][i * 4 : i * 4 + 4]
                            k = a / 255
                            colour = tuple(
                                round(v * k + q * (1 - k)) for v, q in zip((r, g, b), panel)
                            )
                        for dy in range(zoom):
                            line = pixels[oy + j * zoom + dy]
                            for dx in range(zoom):
                                line[ox + i * zoom + dx] = colour
    write_png(path, width, height, [b"".join(bytes((*c, 255)) for c in line) for line in pixels])


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(sys.argv) == 3 and sys.argv[1] == "--preview":
        write_preview(sys.argv[2])
        return
    write_assets(os.path.join(root, "tray", "assets"))


if __name__ == "__main__":
    main()
