#!/usr/bin/env python3
"""Where the packaged app's window is as the screen shows it, for the wine scripts that click into it: reads a
screenshot of the whole screen (binary PPM on standard input, as `import -window root ppm:-` writes it) and prints
"X Y WIDTH HEIGHT" of the window drawn there, or nothing. Wine's X window can report a place and size other than
those the app's window is drawn at (seen after the app moved and resized it without a window manager); the screen
cannot: the display's root is pure black, and no pixel of the app's window is. A row through the middle of the screen gives the left and right edges, a column
well inside the window the top and bottom ones (clear of wine's small tray window at the top left)."""

import sys

from ppm import parse_ppm


def main():
    parsed = parse_ppm(sys.stdin.buffer.read())
    if parsed is None:
        return 1
    width, height, pixels = parsed

    def lit(x, y):
        i = (y * width + x) * 3
        return any(pixels[i:i + 3])

    row = [x for x in range(width) if lit(x, height // 2)]
    if not row:
        return 0
    left, right = row[0], row[-1]
    inside = min(left + 200, right)
    column = [y for y in range(height) if lit(inside, y)]
    if not column:
        return 0
    print(left, column[0], right - left + 1, column[-1] - column[0] + 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
