#!/usr/bin/python3
"""How sharp the text in a box of a screenshot is drawn.

    edge_sharpness.py SCREENSHOT X0,Y0,X1,Y1

Prints the mean of the 20 steepest steps between horizontal neighbours in
the box, as a fraction of the box's range of grey: text drawn one texel to a
pixel has glyph edges that change in one pixel (about 0.85 and more), text
rasterised smaller and stretched has edges spread over two (about 0.6).
"""

import sys

from PIL import Image


def main():
    image = Image.open(sys.argv[1]).convert("L")
    x0, y0, x1, y1 = (int(v) for v in sys.argv[2].split(","))
    rows = [[image.getpixel((x, y)) for x in range(x0, x1)] for y in range(y0, y1)]
    low = min(min(row) for row in rows)
    high = max(max(row) for row in rows)
    steps = sorted(abs(row[i + 1] - row[i]) for row in rows for i in range(len(row) - 1))[-20:]
    print(f"{sum(steps) / len(steps) / max(high - low, 1):.2f}")


if __name__ == "__main__":
    main()
