"""Finding a menu bar's menus and a menu's lines as the eye does, in an Xvfb frame buffer (an XWD
file kept with -fbdir), and choosing them with the pointer through xdotool. Text is what is much
darker than the light menu background; a title is a run of text columns on the bar, and a line of
a menu a run of text rows below it."""

import os
import struct
import subprocess
import zlib

DARK = 170  # the brightest channel of a text pixel, disabled (grey) text included


class Screen:
    def __init__(self, fbdir, env):
        self.fbdir, self.env = fbdir, env

    def pixels(self):
        """The frame buffer as (width, height, rows of RGB bytes)."""
        with open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        h = struct.unpack(">25I", data[:100])
        header, width, height, bpp, stride, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
        if bpp != 32:
            raise AssertionError("unexpected frame buffer depth %d" % bpp)
        body = data[header + ncolors * 12:]
        rows = []
        for y in range(height):
            line = body[y * stride:y * stride + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
        return width, height, rows

    def save_png(self, path):
        width, height, rows = self.pixels()
        raw = b"".join(b"\x00" + r for r in rows)

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height,
                                                                      8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))

    def window(self, title):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           env=self.env, capture_output=True, text=True)
        ids = r.stdout.split()
        if not ids:
            return None
        g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]], env=self.env,
                           capture_output=True, text=True).stdout
        geo = dict(line.split("=", 1) for line in g.split() if "=" in line)
        return {"id": ids[-1], "x": int(geo.get("X", 0)), "y": int(geo.get("Y", 0)),
                "w": int(geo.get("WIDTH", 0)), "h": int(geo.get("HEIGHT", 0))}

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], env=self.env,
                       check=True)
        subprocess.run(["xdotool", "click", "1"], env=self.env, check=True)


def _dark(rows, x, y):
    p = rows[y][3 * x:3 * x + 3]
    return max(p) < DARK


def _light(rows, x, y):
    return min(rows[y][3 * x:3 * x + 3]) > 200


def _runs(flags, gap):
    """(first, last) of each run of true flags, runs closer than gap joined."""
    runs = []
    for i, on in enumerate(flags):
        if not on:
            continue
        if runs and i - runs[-1][1] <= gap:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return [tuple(r) for r in runs]


def bar_titles(screen, win, bar_height=26):
    """The menu bar's titles as (left, right, middle y), left to right: runs of text columns in
    the window's top band whose gaps are wider than a space."""
    width, height, rows = screen.pixels()
    top, bottom = win["y"] + 2, min(win["y"] + bar_height, height)
    left, right = max(win["x"], 0), min(win["x"] + win["w"], width)
    columns = [any(_dark(rows, x, y) for y in range(top, bottom)) for x in range(left, right)]
    return [(left + a, left + b, win["y"] + bar_height // 2) for a, b in _runs(columns, 8)]


def menu_lines(screen, left, top, width=260, depth=500):
    """The lines of text of an open menu whose box starts at (left, top), as their middle y, top
    to bottom; the menu ends where its light box does."""
    _, height, rows = screen.pixels()

    def boxed(y):  # mostly light: the menu's box (text is thin); the stream below is not
        light = sum(_light(rows, x, y) for x in range(left + 2, left + 152, 3))
        return light >= 0.6 * 50
    bottom = top
    while bottom < min(top + depth, height) and boxed(bottom):
        bottom += 1
    text_rows = [any(_dark(rows, x, y) for x in range(left + 4, left + width))
                 for y in range(top, bottom)]
    return [top + (a + b) // 2 for a, b in _runs(text_rows, 2)]
