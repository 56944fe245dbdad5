#!/usr/bin/python3
"""Contrast of the texts in a screenshot of the launcher window against the
pixels around them.

    contrast.py SCREENSHOT NAME:X0,Y0,X1,Y1:R,G,B ...

For each box the text's own pixels are those within a small distance of its
colour; the ground behind the text is sampled in a band 2 to 5 pixels around
them (above, below, left and right of the text's extent). The contrast is the
WCAG ratio of the text colour to the ground's 95th percentile luminance, the
bright end of what the text sits on. Prints one line per box, "NAME RATIO";
a box without its text prints "NAME missing".
"""

import sys

from PIL import Image


def luminance(rgb):
    def channel(c):
        c = c / 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def main():
    image = Image.open(sys.argv[1]).convert("RGB")
    width, height = image.size
    for sample in sys.argv[2:]:
        name, box, colour = sample.split(":")
        x0, y0, x1, y1 = (int(v) for v in box.split(","))
        text = tuple(int(v) for v in colour.split(","))
        ink = [(x, y) for y in range(y0, y1) for x in range(x0, x1)
               if sum((a - b) ** 2 for a, b in zip(image.getpixel((x, y)), text)) < 40 ** 2]
        if not ink:
            print(name, "missing")
            continue
        left = min(x for x, _ in ink)
        right = max(x for x, _ in ink)
        top = min(y for _, y in ink)
        bottom = max(y for _, y in ink)
        ground = []
        for d in range(2, 6):
            for x in range(left, right + 1):
                ground += [(x, top - d), (x, bottom + d)]
            for y in range(top, bottom + 1):
                ground += [(left - d, y), (right + d, y)]
        levels = sorted(luminance(image.getpixel((x, y))) for x, y in ground
                        if 0 <= x < width and 0 <= y < height)
        bright = levels[min(len(levels) - 1, int(len(levels) * 0.95))]
        ratio = (luminance(text) + 0.05) / (bright + 0.05)
        print(name, f"{ratio:.2f}")


if __name__ == "__main__":
    main()
