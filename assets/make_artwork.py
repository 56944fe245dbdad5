#!/usr/bin/python3
"""Draws the launcher's artwork: icon.png, icon.ico, logo.png and launcher-bg.png.

Everything is generated here from shapes and seeded noise, so the files are
reproducible byte for byte:

    /usr/bin/python3 assets/make_artwork.py

Needs Debian's python3-pil, python3-numpy and fonts-dejavu-core.
"""

import io
import os
import struct

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FONT_DIR = "/usr/share/fonts/truetype/dejavu"

# The launcher's palette.
TEXT = (241, 236, 230)
CREAM = (245, 226, 204)
SAND = (232, 208, 184)
ACCENT = (232, 161, 90)
ACCENT_LIGHT = (236, 176, 116)
ACCENT_MID = (184, 115, 51)
ACCENT_DARK = (139, 58, 30)
INK = (27, 27, 29)


# ---------------------------------------------------------------- helpers

def col(c):
    return np.array(c, dtype=np.float32)


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    """Per-pixel blend of two colours (or colour arrays) by t in 0..1."""
    t = np.asarray(t, dtype=np.float32)
    if t.ndim and t.shape[-1] != 1:
        t = t[..., None]
    return a + (b - a) * t


def value_noise(rng, w, h, cells, octaves=4, persistence=0.5):
    """Smooth fractal noise in 0..1, made by upscaling random grids."""
    total = np.zeros((h, w), np.float32)
    amp, norm = 1.0, 0.0
    for o in range(octaves):
        gw = max(2, int(cells * 2 ** o))
        gh = max(2, int(cells * 2 ** o * h / w))
        grid = rng.random_sample((gh, gw)).astype(np.float32)
        img = Image.fromarray(grid, mode="F").resize((w, h), Image.BICUBIC)
        total += np.asarray(img) * amp
        norm += amp
        amp *= persistence
    return np.clip(total / norm, 0.0, 1.0)


def brush_noise(rng, w, h, angle, length, scale=3):
    """Streaky noise like dry brush strokes running at the given angle."""
    sw, sh = w // scale + 8, h // scale + 8
    base = rng.random_sample((sh, sw)).astype(np.float32)
    img = Image.fromarray((base * 255).astype(np.uint8), mode="L")
    img = img.rotate(-angle, resample=Image.BILINEAR, expand=False)
    k = max(3, length // scale | 1)
    img = img.filter(ImageFilter.BoxBlur(0)).resize((sw * 1, sh), Image.BILINEAR)
    arr = np.asarray(img, np.float32) / 255.0
    # Smear along x (the stroke direction before rotation back).
    kernel = np.ones(k, np.float32) / k
    arr = np.apply_along_axis(lambda r: np.convolve(r, kernel, mode="same"), 1, arr)
    img = Image.fromarray((arr * 255).astype(np.uint8), mode="L").rotate(angle, resample=Image.BILINEAR)
    img = img.crop((4, 4, 4 + w // scale, 4 + h // scale)).resize((w, h), Image.BICUBIC)
    arr = np.asarray(img, np.float32) / 255.0
    return (arr - arr.mean()) / (arr.std() + 1e-6)


def mask_from_draw(w, h, fn):
    img = Image.new("L", (w, h), 0)
    fn(ImageDraw.Draw(img))
    return np.asarray(img, np.float32) / 255.0


def _box(arr, r, axis):
    """Moving average of width 2r+1 along one axis, edges clamped."""
    if r < 1:
        return arr
    pad = [(0, 0)] * arr.ndim
    pad[axis] = (r + 1, r)
    c = np.cumsum(np.pad(arr, pad, mode="edge"), axis=axis, dtype=np.float64)
    n = arr.shape[axis]
    hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return ((hi - lo) / (2 * r + 1)).astype(np.float32)


def blur(arr, radius):
    """Approximate Gaussian blur of a float array: three box passes per axis."""
    arr = np.asarray(arr, np.float32)
    r = max(0, int(round(np.sqrt(4.0 * radius * radius / 3.0 + 0.25) - 0.5)))
    for axis in (0, 1):
        for _ in range(3):
            arr = _box(arr, r, axis)
    return arr


def to_u8(rgb):
    return np.clip(rgb + 0.5, 0, 255).astype(np.uint8)


def save_png(img, name):
    path = os.path.join(HERE, name)
    img.save(path, format="PNG", optimize=True)
    return path


def downscale_rgba(img, size):
    """Resize RGBA with premultiplied alpha so edges don't pick up fringes."""
    return img.convert("RGBa").resize((size, size), Image.LANCZOS).convert("RGBA")


def star_points(cx, cy, rx, ry, power, rotation=0.0, steps=720):
    """A four-pointed star with concave sides (a stretched astroid)."""
    pts = []
    ca, sa = np.cos(rotation), np.sin(rotation)
    for i in range(steps):
        t = 2 * np.pi * i / steps
        c, s = np.cos(t), np.sin(t)
        x = rx * np.sign(c) * abs(c) ** power
        y = ry * np.sign(s) * abs(s) ** power
        pts.append((cx + x * ca - y * sa, cy + x * sa + y * ca))
    return pts


# ------------------------------------------------------------------ icon

def make_icon_master(S=1024):
    """The emblem: a four-pointed star inside a gold ring, on transparency."""
    yy, xx = np.mgrid[0:S, 0:S].astype(np.float32) + 0.5
    c = S / 2
    dx, dy = xx - c, yy - c
    r = np.hypot(dx, dy)
    u = S / 1024.0

    outer = smoothstep(500 * u + 1, 500 * u - 1, r)
    inner = smoothstep(418 * u + 1, 418 * u - 1, r)

    # Ring: metal gradient lit from the top left, with darker rims.
    light = (-(dx + dy) / (np.sqrt(2) * 500 * u)) * 0.5 + 0.5
    ring = mix(col(ACCENT_MID), col((246, 206, 150)), smoothstep(0.1, 0.95, light))
    rim = smoothstep(478 * u, 500 * u, r) + smoothstep(440 * u, 418 * u, r)
    ring = mix(ring, col(ACCENT_DARK), np.clip(rim, 0, 1) * 0.85)

    # Field: ink with a faint warm glow in the middle.
    glow = np.exp(-(r / (260 * u)) ** 2)
    field = mix(col(INK), col((78, 44, 24)), glow * 0.9)
    # A thin inner circle of dark gold.
    thin = smoothstep(6 * u, 0, np.abs(r - 388 * u))
    field = mix(field, col(ACCENT_MID), thin * 0.8)

    rgb = mix(ring, field, inner)

    # Diagonal star behind, smaller and darker.
    diag = mask_from_draw(S, S, lambda d: d.polygon(
        star_points(c, c, 250 * u, 250 * u, 2.6, np.pi / 4), fill=255))
    rgb = mix(rgb, col(ACCENT_MID), diag)

    # Main star, two facets per arm: the sides facing the top-left are light.
    star = mask_from_draw(S, S, lambda d: d.polygon(
        star_points(c, c, 330 * u, 372 * u, 2.4), fill=255))
    # Facets lit from the top left: the upper half of the side arms and the
    # left half of the vertical arms.
    horizontal = np.abs(dx) > np.abs(dy)
    lit = np.where(horizontal, dy < 0, dx < 0)
    facet_light = mix(col((255, 250, 240)), col(TEXT), smoothstep(0, 372 * u, r))
    facet_dark = mix(col(ACCENT_LIGHT), col(ACCENT), smoothstep(0, 372 * u, r))
    star_rgb = np.where(lit[..., None], facet_light, facet_dark)
    rgb = mix(rgb, star_rgb, star)

    # A bright core where the arms meet.
    core = np.exp(-(r / (34 * u)) ** 2)
    rgb = mix(rgb, col((255, 252, 244)), core * star)

    a = outer
    out = np.dstack([to_u8(rgb), np.clip(a * 255 + 0.5, 0, 255).astype(np.uint8)])
    return Image.fromarray(out, mode="RGBA")


def write_ico(path, images):
    """Writes a Windows icon file.

    images: list of RGBA PIL images, square. The 16 px one is stored as an
    8-bit palette bitmap with a 1-bit transparency mask, 256 px as PNG, the
    rest as 32-bit bitmaps with alpha (and a matching mask for old readers).
    """
    entries, blobs = [], []
    for img in images:
        n = img.size[0]
        px = np.asarray(img, np.uint8)
        alpha = px[..., 3]
        mask_bits = alpha < 128
        if n == 256:
            buf = io.BytesIO()
            img.save(buf, format="PNG", optimize=True)
            data, bpp, ncol = buf.getvalue(), 32, 0
        else:
            if n == 16:
                bpp = 8
                # Opaque colours are quantised into a 256-entry palette;
                # transparent pixels point at entry 0 and are masked out.
                rgb = Image.fromarray(px[..., :3], mode="RGB")
                q = rgb.quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
                pal = q.getpalette()[: 255 * 3]
                pal += [0] * (255 * 3 - len(pal))
                idx = np.asarray(q, np.uint8).astype(np.int32) + 1
                idx[mask_bits] = 0
                palette = [(0, 0, 0)] + [tuple(pal[i:i + 3]) for i in range(0, 255 * 3, 3)]
                rows = [bytes(idx[y].astype(np.uint8)) for y in range(n)]
                stride = (n + 3) & ~3
                pixel_data = b"".join(r + b"\0" * (stride - n) for r in reversed(rows))
                pal_data = b"".join(struct.pack("<BBBB", b, g, r_, 0) for (r_, g, b) in palette)
                ncol = 0
            else:
                bpp = 32
                bgra = px[..., [2, 1, 0, 3]]
                pixel_data = b"".join(bytes(bgra[y]) for y in reversed(range(n)))
                pal_data = b""
                ncol = 0
            mask_stride = ((n + 31) // 32) * 4
            mask_rows = []
            for y in reversed(range(n)):
                bits = np.packbits(mask_bits[y].astype(np.uint8))
                mask_rows.append(bytes(bits) + b"\0" * (mask_stride - len(bits)))
            header = struct.pack("<IiiHHIIiiII", 40, n, n * 2, 1, bpp, 0,
                                 len(pixel_data) + mask_stride * n, 0, 0,
                                 256 if bpp == 8 else 0, 0)
            data = header + pal_data + pixel_data + b"".join(mask_rows)
        entries.append((n, ncol, bpp, data))
    offset = 6 + 16 * len(entries)
    out = [struct.pack("<HHH", 0, 1, len(entries))]
    for n, ncol, bpp, data in entries:
        dim = 0 if n >= 256 else n
        out.append(struct.pack("<BBBBHHII", dim, dim, ncol, 0, 1, bpp, len(data), offset))
        offset += len(data)
    out += [e[3] for e in entries]
    with open(path, "wb") as f:
        f.write(b"".join(out))


def make_icons():
    master = make_icon_master(1024)
    icon = downscale_rgba(master, 256)
    save_png(icon, "icon.png")
    sizes = [16, 24, 32, 48, 64, 128, 256]
    imgs = []
    for n in sizes:
        small = downscale_rgba(master, n)
        if n <= 32:
            # Small sizes lose contrast to the filter; sharpen them a little.
            rgb = small.convert("RGB").filter(ImageFilter.UnsharpMask(radius=1, percent=60, threshold=0))
            small = Image.merge("RGBA", (*rgb.split(), small.getchannel("A")))
        imgs.append(small)
    write_ico(os.path.join(HERE, "icon.ico"), imgs)


# ------------------------------------------------------------------ logo

def make_logo():
    W, H = 1000, 286
    SS = 2  # drawn at twice the size, then filtered down
    w, h = W * SS, H * SS
    font_path = os.path.join(FONT_DIR, "DejaVuSerif-Bold.ttf")

    word = "TERVANE"
    size = 150 * SS
    font = ImageFont.truetype(font_path, size)
    track = 22 * SS
    widths = [font.getlength(ch) for ch in word]
    total = sum(widths) + track * (len(word) - 1)
    target = 800 * SS
    scale = target / total
    size = int(size * scale)
    font = ImageFont.truetype(font_path, size)
    track = int(track * scale)
    widths = [font.getlength(ch) for ch in word]
    total = sum(widths) + track * (len(word) - 1)

    text_top = 62 * SS
    x0 = (w - total) / 2
    bbox_cap = font.getbbox("T")
    y = text_top - bbox_cap[1]
    cap_h = bbox_cap[3] - bbox_cap[1]

    def draw_word(d):
        x = x0
        for ch, cw in zip(word, widths):
            d.text((x, y), ch, font=font, fill=255)
            x += cw + track

    letters = mask_from_draw(w, h, draw_word)

    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    ty = np.clip((yy - text_top) / cap_h, 0, 1)

    # Bevel: the slope of the blurred letter shapes, lit from the top left.
    soft = blur(letters, 3 * SS)
    gy, gx = np.gradient(soft)
    shade = np.clip(-(gx + gy) * 6.0, -1, 1)

    top_c, mid_c, low_c = col((255, 248, 232)), col(TEXT), col(ACCENT_LIGHT)
    fill = np.where((ty < 0.5)[..., None], mix(top_c, mid_c, ty * 2), mix(mid_c, low_c, (ty - 0.5) * 2))
    fill = mix(fill, col((255, 255, 250)), np.clip(shade, 0, 1) * 0.6)
    fill = mix(fill, col(ACCENT_MID), np.clip(-shade, 0, 1) * 0.7)

    # Dark gold outline around each letter.
    grown = np.clip(blur(letters, 1.6 * SS) * 3.0, 0, 1)
    outline = np.maximum(grown - letters, 0)

    rgb = np.zeros((h, w, 3), np.float32)
    # Faint ember glow behind the word (fades out before reaching black).
    halo = np.clip(blur(letters, 14 * SS) * 1.2, 0, 1)
    rgb = mix(rgb, col((120, 52, 18)), halo * 0.55)
    rgb = mix(rgb, col(ACCENT_MID), outline)
    rgb = mix(rgb, fill, letters)

    # Ornament: a tapered rule under the word with a diamond at its centre.
    cx = w / 2
    rule_y = text_top + cap_h + 34 * SS

    def draw_rule(d):
        half = 390 * SS
        for side in (-1, 1):
            pts = [(cx + side * 40 * SS, rule_y - 3 * SS),
                   (cx + side * half, rule_y),
                   (cx + side * 40 * SS, rule_y + 3 * SS)]
            d.polygon(pts, fill=255)
            # Small diamonds along the rule.
            for off, rad in ((150, 6), (300, 4.5)):
                px = cx + side * off * SS
                r_ = rad * SS
                d.polygon([(px, rule_y - r_), (px + r_, rule_y), (px, rule_y + r_), (px - r_, rule_y)], fill=255)
            # End curls: small open arcs.
            ex = cx + side * (half + 14 * SS)
            d.ellipse([ex - 7 * SS, rule_y - 7 * SS, ex + 7 * SS, rule_y + 7 * SS], outline=255, width=int(2.5 * SS))

    rule = mask_from_draw(w, h, draw_rule)
    centre_star = mask_from_draw(w, h, lambda d: d.polygon(
        star_points(cx, rule_y, 22 * SS, 26 * SS, 2.4), fill=255))
    diag_star = mask_from_draw(w, h, lambda d: d.polygon(
        star_points(cx, rule_y, 15 * SS, 15 * SS, 2.6, np.pi / 4), fill=255))
    rule_col = mix(col(ACCENT), col(ACCENT_LIGHT), smoothstep(400 * SS, 0, np.abs(xx - cx)))
    rgb = mix(rgb, rule_col, rule)
    rgb = mix(rgb, col(ACCENT_MID), diag_star)
    rgb = mix(rgb, col((255, 246, 228)), centre_star)

    # Crown above the word: a small star flanked by short tapered strokes.
    crown_y = text_top - 30 * SS

    def draw_crown(d):
        for side in (-1, 1):
            d.polygon([(cx + side * 22 * SS, crown_y - 2 * SS),
                       (cx + side * 130 * SS, crown_y),
                       (cx + side * 22 * SS, crown_y + 2 * SS)], fill=255)
            px = cx + side * 145 * SS
            r_ = 4 * SS
            d.polygon([(px, crown_y - r_), (px + r_, crown_y), (px, crown_y + r_), (px - r_, crown_y)], fill=255)

    crown = mask_from_draw(w, h, draw_crown)
    crown_star = mask_from_draw(w, h, lambda d: d.polygon(
        star_points(cx, crown_y, 12 * SS, 16 * SS, 2.4), fill=255))
    rgb = mix(rgb, col(ACCENT), crown)
    rgb = mix(rgb, col(TEXT), crown_star)

    img = Image.fromarray(to_u8(rgb), mode="RGB").resize((W, H), Image.LANCZOS)
    arr = np.asarray(img).copy()
    # Anything this faint would be transparent anyway; make the ground pure black.
    arr[arr.max(axis=2) < 6] = 0
    save_png(Image.fromarray(arr, mode="RGB"), "logo.png")


# -------------------------------------------------------------- backdrop

def make_backdrop():
    W, H = 900, 520
    rng = np.random.RandomState(7)
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
    fy = yy / H

    # Night sky: deep blue at the top, warmer near the horizon.
    sky = mix(col((10, 12, 22)), col((24, 20, 26)), smoothstep(0.0, 0.62, fy))
    clouds = value_noise(rng, W, H, 3, octaves=5)
    sky = sky * (0.8 + 0.45 * clouds[..., None])
    rgb = sky

    # Faint stars.
    stars = np.zeros((H, W), np.float32)
    n = 140
    sx = rng.randint(0, W, n)
    sy = rng.randint(0, int(H * 0.45), n)
    sb = rng.random_sample(n) ** 3
    stars[sy, sx] = sb
    stars = blur(stars, 0.7) * 5
    rgb = rgb + stars[..., None] * col((110, 110, 120)) * 0.35

    # Far mountains, two ranges.
    def ridge(seed_cells, base, amp, octaves):
        line = value_noise(rng, W, 2, seed_cells, octaves=octaves)[0]
        return base + (line - 0.5) * amp

    far = ridge(4, H * 0.50, H * 0.22, 5)
    near = ridge(3, H * 0.62, H * 0.20, 5)
    far_mask = smoothstep(-1.0, 1.0, yy - far[None, :])
    near_mask = smoothstep(-1.0, 1.0, yy - near[None, :])
    rim = np.exp(-np.maximum(yy - far[None, :], 0) / 3.0) * far_mask
    rgb = mix(rgb, col((20, 20, 28)), far_mask)
    rgb = rgb + rim[..., None] * col((40, 40, 56)) * 0.5
    rgb = mix(rgb, col((14, 12, 14)), near_mask)

    # Ground: dark stone with warm light pooling toward the sides.
    ground_y = H * 0.80
    ground = smoothstep(ground_y - 2, ground_y + 2, yy)
    rgb = mix(rgb, col((16, 13, 12)), ground)

    # Stone columns framing the scene at both edges.
    stone = value_noise(rng, W, H, 10, octaves=5)
    cols_mask = np.zeros((H, W), np.float32)
    column_shade = np.zeros((H, W), np.float32)
    for (a, b) in ((0, 92), (W - 92, W)):
        m = smoothstep(a - 1, a + 1, xx) * smoothstep(b + 1, b - 1, xx)
        cols_mask = np.maximum(cols_mask, m)
        # Rounded shading across the column.
        t = (xx - a) / (b - a)
        column_shade += m * (np.maximum(np.sin(np.clip(t, 0, 1) * np.pi), 0) ** 0.6)
    # Capitals and bases.
    for (a, b) in ((0, 110), (W - 110, W)):
        for (y0, y1) in ((40, 62), (H - 86, H - 60)):
            m = (smoothstep(a - 1, a + 1, xx) * smoothstep(b + 1, b - 1, xx) *
                 smoothstep(y0 - 1, y0 + 1, yy) * smoothstep(y1 + 1, y1 - 1, yy))
            cols_mask = np.maximum(cols_mask, m)
            column_shade = np.maximum(column_shade, m * 0.9)
    stone_col = mix(col((34, 28, 26)), col((70, 56, 46)), stone)[..., :] * (0.5 + 0.6 * column_shade[..., None])
    rgb = mix(rgb, stone_col, cols_mask)

    # Arch spanning between the columns at the top, seen from below.
    arch_c = (W / 2, -520)
    ar = np.hypot(xx - arch_c[0], (yy - arch_c[1]) * 1.0)
    arch = smoothstep(600, 602, ar) * smoothstep(652, 650, ar)
    arch_band = smoothstep(652, 650, ar)
    rgb = mix(rgb, col((10, 9, 10)), 1 - smoothstep(600, 602, ar) * 0 - (1 - arch_band) * 0 - (1 - arch_band) * 0)  # noqa
    rgb = np.where(arch_band[..., None] > 0.5, rgb, rgb)
    rgb = mix(rgb, stone_col * 0.55, arch)

    # Fires: braziers on both sides, with flames and warm light.
    fires = [(150, 345), (W - 150, 345)]
    light = np.zeros((H, W), np.float32)
    for fx, fy_ in fires:
        d = np.hypot(xx - fx, (yy - fy_) * 1.15)
        light += np.exp(-(d / 150.0) ** 1.6) * 1.0 + np.exp(-(d / 330.0) ** 2) * 0.45
    # Light also spills in from beyond the frame edges.
    edge = np.exp(-(xx / 120.0) ** 2) + np.exp(-((W - 1 - xx) / 120.0) ** 2)
    light += edge * 0.55 * (0.6 + 0.4 * smoothstep(0.2, 0.8, fy))
    flick = value_noise(rng, W, H, 6, octaves=3)
    light *= 0.85 + 0.3 * flick
    warm = col((255, 150, 60))
    rgb = rgb + (rgb * 2.4 + 10) * light[..., None] * (warm / 255.0)

    # Brazier bowls.
    for fx, fy_ in fires:
        bowl = mask_from_draw(W, H, lambda d, fx=fx, fy_=fy_: (
            d.chord([fx - 34, fy_ - 26, fx + 34, fy_ + 22], 0, 180, fill=255),
            d.polygon([(fx - 6, fy_ + 18), (fx + 6, fy_ + 18), (fx + 10, ground_y + 30),
                       (fx - 10, ground_y + 30)], fill=255),
            d.polygon([(fx - 26, ground_y + 30), (fx + 26, ground_y + 30), (fx + 18, ground_y + 22),
                       (fx - 18, ground_y + 22)], fill=255)))
        bowl = np.clip(blur(bowl, 0.6), 0, 1)
        lit_top = smoothstep(fy_ + 26, fy_ - 4, yy)
        bowl_col = mix(col((30, 18, 12)), col((150, 80, 34)), lit_top)
        rgb = mix(rgb, bowl_col, bowl)

        # Flame: layered tongues, from deep red outside to pale gold inside.
        fl_rng = np.random.RandomState(11 + fx)
        tongue = np.zeros((H, W), np.float32)
        for k in range(7):
            ox = fl_rng.uniform(-16, 16)
            hgt = fl_rng.uniform(50, 95)
            wid = fl_rng.uniform(10, 18)
            lean = fl_rng.uniform(-10, 10)
            t = np.clip((fy_ - 4 - yy) / hgt, 0, 1)
            cx_ = fx + ox + lean * t ** 2
            half = wid * (1 - t) ** 0.8 * np.sqrt(np.clip(t * 6, 0, 1))
            m = smoothstep(half + 1.5, half - 1.5, np.abs(xx - cx_)) * (yy < fy_ - 2) * (t < 1)
            tongue = np.maximum(tongue, m * (1 - t * 0.3))
        tongue = blur(tongue, 2.0)
        core = blur(tongue ** 2, 3.0)
        flame = mix(col((120, 30, 10)), col((232, 120, 40)), np.clip(tongue * 1.4, 0, 1))
        flame = mix(flame, col((255, 220, 150)), np.clip(core * 1.3, 0, 1))
        rgb = mix(rgb, flame, np.clip(tongue * 1.6, 0, 1))
        # Embers drifting up.
        emb = np.zeros((H, W), np.float32)
        ex = (fx + fl_rng.normal(0, 30, 26)).astype(int)
        ey = (fy_ - 90 - fl_rng.random_sample(26) * 160).astype(int)
        ok = (ex >= 0) & (ex < W) & (ey >= 0)
        emb[ey[ok], ex[ok]] = fl_rng.uniform(0.4, 1.0, ok.sum())
        emb = blur(emb, 0.8) * 4
        rgb = rgb + emb[..., None] * col(ACCENT) * 0.8

    # Paint texture: brush strokes and canvas-like variation.
    strokes = brush_noise(rng, W, H, 20, 28) * 0.6 + brush_noise(rng, W, H, -35, 20) * 0.4
    rgb = rgb * (1 + 0.07 * strokes[..., None])
    blotch = value_noise(rng, W, H, 8, octaves=3)
    rgb = rgb * (0.9 + 0.2 * blotch[..., None])

    # Keep the middle, where the controls sit, almost black.
    centre = np.abs(xx - W / 2)
    dark = smoothstep(W / 2 - 60, 150, centre)  # 1 in the middle
    rgb = rgb * (1 - 0.78 * dark[..., None])
    # And a gentle vignette top and bottom.
    vig = 1 - 0.35 * (smoothstep(0.55, 1.0, fy) + smoothstep(0.3, 0.0, fy))
    rgb = rgb * vig[..., None]

    img = Image.fromarray(to_u8(rgb), mode="RGB")
    img = img.filter(ImageFilter.GaussianBlur(0.5))
    save_png(img, "launcher-bg.png")


if __name__ == "__main__":
    make_icons()
    make_logo()
    make_backdrop()
