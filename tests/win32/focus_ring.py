#!/usr/bin/env python3
"""Where the keyboard focus is in the packaged app's window, for the wine scripts that drive it by keyboard: the app
outlines the focused control with a ring while the keyboard is in use and takes it away at a mouse press. Given a
screenshot with the ring and one of the same screen without it (binary PPM files, as `import ... ppm:FILE` writes
them), prints "X Y WIDTH HEIGHT" of the ring (in the screenshots' pixels), or nothing when none is there: a text
field shows its focus by its own border, which a mouse press does not take away. Small changes (a pulsing dot, a
spinner) are not the ring.
  focus_ring.py WITH_RING.ppm WITHOUT_RING.ppm"""

import sys

from ppm import parse_ppm

# The smallest ring: around a switch, the smallest control that gets one.
MIN_WIDTH, MIN_HEIGHT = 20, 16


def read_ppm(path):
    with open(path, "rb") as file:
        parsed = parse_ppm(file.read())
    if parsed is None:
        raise SystemExit(f"focus_ring.py: {path} is not an 8-bit binary PPM")
    return parsed


def main():
    width, height, shown = read_ppm(sys.argv[1])
    other_width, other_height, hidden = read_ppm(sys.argv[2])
    if (width, height) != (other_width, other_height):
        return 0
    stride = width * 3
    changed = set()
    for y in range(height):
        row = slice(y * stride, (y + 1) * stride)
        if shown[row] == hidden[row]:  # most rows: compared whole, fast
            continue
        base = y * stride
        for x in range(width):
            i = base + x * 3
            if sum(abs(shown[i + k] - hidden[i + k]) for k in range(3)) > 60:
                changed.add((x, y))
    # Changed pixels a few apart belong together (the ring's antialiased corners leave gaps).
    seen, boxes = set(), []
    for start in changed:
        if start in seen:
            continue
        seen.add(start)
        stack, left, top, right, bottom = [start], start[0], start[1], start[0], start[1]
        while stack:
            x, y = stack.pop()
            left, top, right, bottom = min(left, x), min(top, y), max(right, x), max(bottom, y)
            for dx in range(-3, 4):
                for dy in range(-3, 4):
                    near = (x + dx, y + dy)
                    if near in changed and near not in seen:
                        seen.add(near)
                        stack.append(near)
        boxes.append((left, top, right - left + 1, bottom - top + 1))
    rings = [box for box in boxes if box[2] >= MIN_WIDTH and box[3] >= MIN_HEIGHT]
    if rings:
        print(*max(rings, key=lambda box: box[2] * box[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
