"""Finding a menu bar's menus and a menu's lines as the eye does, in an Xvfb frame buffer (an XWD
file kept with -fbdir), and choosing them with the pointer through xdotool. Text is what is much
darker than the light menu background; a title is a run of text columns on the bar, and a line of
a menu a run of text rows below it."""

import os
import struct
import subprocess
import time
import zlib

DARK = 170  # the brightest channel of a text pixel, disabled (grey) text included
WAIT = 60  # seconds: generous, for a loaded machine under the sanitizers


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
        return window(self.env, "^%s$" % title)

    def move(self, x, y, timeout=WAIT):
        """The pointer moved to (x, y) and seen there by the server."""
        move_pointer(self.env, x, y, timeout)

    def click(self, x, y):
        self.move(x, y)
        subprocess.run(["xdotool", "click", "1"], env=self.env, check=True)


def window(env, name, visible=True):
    """The last window whose name matches the pattern `name` (the newest of its kind), as its id
    and geometry, or None. One xdotool for the search and the geometry: tests poll for windows
    many times a step, and each start of a tool costs the loaded machine processor time."""
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + [
        "--name", name, "getwindowgeometry", "--shell", "%@"]
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=WAIT)
    # One block of WINDOW=, X=, Y=, WIDTH=, HEIGHT=, SCREEN= per window found, in search order.
    blocks = r.stdout.split("WINDOW=")[1:] if r.returncode == 0 else []
    if not blocks:
        return None
    geo = dict(line.split("=", 1) for line in ("WINDOW=" + blocks[-1]).split() if "=" in line)
    return {"id": geo["WINDOW"], "x": int(geo.get("X", 0)), "y": int(geo.get("Y", 0)),
            "w": int(geo.get("WIDTH", 0)), "h": int(geo.get("HEIGHT", 0))}


def move_pointer(env, x, y, timeout=WAIT):
    """The pointer moved to (x, y) and seen there by the server: the move and the first look in
    one xdotool, further looks only while the server has not put it there. Not xdotool's --sync,
    which waits without end for a move that does not come (the pointer there already, or held by
    another client's grab)."""
    argv = ["xdotool", "mousemove", str(x), str(y), "getmouselocation"]
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(argv, env=env, check=True, capture_output=True, text=True,
                             timeout=timeout).stdout
        at = dict(kv.split(":") for kv in out.split() if ":" in kv)
        if (int(at["x"]), int(at["y"])) == (x, y):
            return
        if time.monotonic() >= deadline:
            raise AssertionError("the pointer is at %s,%s, not %d,%d" % (at["x"], at["y"], x, y))
        argv = ["xdotool", "getmouselocation"]
        time.sleep(0.05)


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


def bar_bottom(rows, win, height, most=40):
    """The first row under the window's menu bar: the bar's light background ends there at the
    window's left edge, where no title is drawn (the picture, whatever its size and colours, or
    an open menu's border below). A band of fixed height took in the picture's top rows when the
    bar was lower than that band."""
    x = max(win["x"], 0) + 1
    y = max(win["y"], 0)
    while y < min(win["y"] + most, height) and _light(rows, x, y):
        y += 1
    return y


def bar_titles(screen, win):
    """The menu bar's titles as (left, right, middle y), left to right: runs of text columns in
    the bar whose gaps are wider than a space."""
    width, height, rows = screen.pixels()
    top, bottom = win["y"] + 2, bar_bottom(rows, win, height)
    left, right = max(win["x"], 0), min(win["x"] + win["w"], width)
    columns = [any(_dark(rows, x, y) for y in range(top, bottom)) for x in range(left, right)]
    return [(left + a, left + b, (win["y"] + bottom) // 2) for a, b in _runs(columns, 8)]


def _light_run(rows, width, x, y):
    """(first, last) of the run of light pixels on row y that holds x, or None."""
    if not _light(rows, x, y):
        return None
    a, b = x, x
    while a > 0 and _light(rows, a - 1, y):
        a -= 1
    while b + 1 < width and _light(rows, b + 1, y):
        b += 1
    return a, b


def menu_box(screen, win, x, below):
    """The open menu under a bar title whose text starts at x, as (left, top, right, bottom) of
    its light inside, or None while it is not shown. The menu's top padding is the first light row
    under a row that is not (the box's border) where the light run through x starts just left of
    x and is narrower than the bar (the border and the stream bound it) yet wide enough for a
    menu; its inside goes down as far as the padding column just inside its left border stays
    light, so separators and dense lines of text, which never reach that column, do not end it."""
    width, height, rows = screen.pixels()
    for y in range(below, min(below + 40, height)):
        run = _light_run(rows, width, x, y) if not _light(rows, x, y - 1) else None
        if run and x - 40 <= run[0] and 120 <= run[1] - run[0] < 0.9 * win["w"]:
            left, right = run
            bottom = y
            while bottom + 1 < height and _light(rows, left + 1, bottom + 1):
                bottom += 1
            return left, y, right, bottom
    return None


def menu_lines(screen, box):
    """The lines of text inside an open menu's box, as their middle y, top to bottom."""
    _, _, rows = screen.pixels()
    left, top, right, bottom = box
    text_rows = [any(_dark(rows, x, y) for x in range(left + 4, right - 1))
                 for y in range(top, bottom + 1)]
    return [top + (a + b) // 2 for a, b in _runs(text_rows, 2)]
