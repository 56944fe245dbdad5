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
    arr = np.asarray(img, np.float32) / 255.0
    # Smear along x, then rotate back: the smears become the strokes.
    arr = _box(arr, max(1, length // scale // 2), 1)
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
        star_points(c, c, 292 * u, 292 * u, 2.7, np.pi / 4), fill=255))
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
    entries = []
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

def make_logo(S=1, name="logo.png"):
    """The logo at S times 1000 x 286 pixels (2 for displays scaled above
    100 %)."""
    W, H = 1000 * S, 286 * S
    SS = 2 * S  # units of the 1000-pixel logo: drawn at twice the size, then filtered down
    w, h = 1000 * SS, 286 * SS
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

    bbox_cap = font.getbbox("T")
    cap_h = bbox_cap[3] - bbox_cap[1]
    # The ornaments reach 46 px above the capitals and 60 px below them:
    # centre the whole group vertically.
    text_top = round((h - cap_h - 14 * SS) / 2)
    x0 = (w - total) / 2
    y = text_top - bbox_cap[1]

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
    save_png(Image.fromarray(arr, mode="RGB"), name)


# -------------------------------------------------------------- backdrop

def kuwahara(rgb, r):
    """Painterly smoothing: each pixel takes the mean of the least varied of
    the four (r+1)-square windows around it, which flattens areas into
    strokes while keeping edges."""
    lum = rgb @ np.array([0.3, 0.59, 0.11], np.float32)

    def box_mean(a):
        # Mean over an (r+1) x (r+1) window whose corner is the pixel.
        pad = [(r, r), (r, r)] + [(0, 0)] * (a.ndim - 2)
        p = np.pad(a, pad, mode="edge").astype(np.float64)
        c = p.cumsum(0).cumsum(1)
        c = np.pad(c, [(1, 0), (1, 0)] + [(0, 0)] * (a.ndim - 2))
        k = r + 1
        s = c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]
        return (s / (k * k)).astype(np.float32)

    m_l = box_mean(lum)
    m_l2 = box_mean(lum * lum)
    m_c = box_mean(rgb)
    h, w = lum.shape
    best = np.full((h, w), np.inf, np.float32)
    out = np.zeros_like(rgb)
    # Window corner offsets in the padded sums: the four quadrants.
    for oy in (0, r):
        for ox in (0, r):
            var = m_l2[oy:oy + h, ox:ox + w] - m_l[oy:oy + h, ox:ox + w] ** 2
            take = var < best
            best = np.where(take, var, best)
            out = np.where(take[..., None], m_c[oy:oy + h, ox:ox + w], out)
    return out


# Where the launcher's card sits on the backdrop, in points: its texts need
# dark, quiet ground.
CARD = (34.0, 184.0, 866.0, 446.0)


def make_backdrop(S=1, name="launcher-bg.png"):
    """A hall at night: stone pillars at both window edges with a torch on
    each, above the card, a wide arch opening on dark mountains, and an
    almost black middle and card.

    Drawn in points of the 900 x 520 window at S pixels a point (1, or 2 for
    displays scaled above 100 %)."""
    W, H = 900, 520  # points
    PW, PH = W * S, H * S  # pixels
    rng = np.random.RandomState(7)
    yy, xx = np.mgrid[0:PH, 0:PW].astype(np.float32) / S
    fy = yy / H

    # ---- what is seen through the arch: night sky and mountains (emissive)
    sky = mix(col((12, 15, 30)), col((34, 30, 42)), smoothstep(0.05, 0.62, fy))
    clouds = value_noise(rng, PW, PH, 3, octaves=5)
    sky = sky * (0.75 + 0.5 * clouds[..., None])
    stars = np.zeros((PH, PW), np.float32)
    n = 160
    sx, sy = rng.randint(0, W, n), rng.randint(0, int(H * 0.5), n)
    stars[sy * S, sx * S] = rng.random_sample(n) ** 2.5
    sky = sky + (blur(stars, 0.6 * S) * 4 * S * S)[..., None] * col((150, 150, 170)) * 0.5

    def ridge(cells, base, amp):
        line = value_noise(rng, PW, 2, cells, octaves=6)[0]
        return base + (line - 0.5) * amp

    far, near = ridge(4, H * 0.55, H * 0.26), ridge(3, H * 0.68, H * 0.18)
    far_m = smoothstep(-0.8, 0.8, yy - far[None, :])
    near_m = smoothstep(-0.8, 0.8, yy - near[None, :])
    snow = np.exp(-np.maximum(yy - far[None, :], 0) / 6.0) * far_m
    view = mix(sky, col((24, 26, 40)), far_m)
    view = view + snow[..., None] * col((60, 64, 90))
    view = mix(view, col((12, 11, 15)), near_m)

    # ---- the hall (lit surfaces: albedo, shaded by firelight below)
    stone_n = value_noise(rng, PW, PH, 12, octaves=5)
    grain = value_noise(rng, PW, PH, 60, octaves=2)

    # Back wall of blocks around the arch opening.
    # Courses of uneven ashlar: every course has its own block length and offset.
    bh = 34.0
    row = np.floor(yy / bh)
    block_rng = np.random.RandomState(3)
    rows_n = int(H / bh) + 2
    bw_row = block_rng.uniform(58, 96, rows_n).astype(np.float32)
    off_row = block_rng.uniform(0, 96, rows_n).astype(np.float32)
    bw = bw_row[row.astype(int)]
    xs = xx + off_row[row.astype(int)]
    bx = np.floor(xs / bw)
    tone = block_rng.random_sample((rows_n, 40)).astype(np.float32)
    block_tone = tone[row.astype(int), bx.astype(int) % 40]
    # Wobbly joints, as if drawn by hand.
    wob = (value_noise(rng, PW, PH, 30, octaves=2) - 0.5) * 3.0
    ym = (yy + wob) % bh
    xm = (xs + wob) % bw
    mortar = np.maximum(smoothstep(2.0, 0.5, np.minimum(ym, bh - ym)),
                        smoothstep(2.0, 0.5, np.minimum(xm, bw - xm)))
    wall = mix(col((64, 56, 52)), col((98, 86, 76)), block_tone * 0.5 + stone_n * 0.5)
    wall = wall * (1 - 0.45 * mortar[..., None])
    wall = wall * (0.85 + 0.3 * grain[..., None])
    # Soot and damp running down the wall.
    streaks = np.asarray(Image.fromarray((value_noise(rng, PW, 8, 40, octaves=2) * 255).astype(np.uint8))
                         .resize((PW, PH), Image.BICUBIC), np.float32) / 255.0
    wall = wall * (0.8 + 0.35 * streaks[..., None])

    # Arch opening: straight sides rising into a round top.
    ax0, ax1, spring = 210.0, 690.0, 250.0
    acx, ar = (ax0 + ax1) / 2, (ax1 - ax0) / 2
    inside = np.where(yy > spring,
                      smoothstep(ax0 - 1, ax0 + 1, xx) * smoothstep(ax1 + 1, ax1 - 1, xx),
                      smoothstep(ar + 1, ar - 1, np.hypot(xx - acx, yy - spring)))
    # Voussoir band around the opening.
    ring_d = np.where(yy > spring, np.minimum(np.abs(xx - ax0), np.abs(xx - ax1)),
                      np.abs(np.hypot(xx - acx, yy - spring) - ar))
    band = smoothstep(26, 24, ring_d) * (1 - inside)
    wall = mix(wall, mix(col((110, 96, 84)), col((150, 132, 112)), stone_n), band)

    albedo = wall
    # Floor: large flagstones, slightly polished.
    floor_y = 440.0
    floor = smoothstep(floor_y - 1, floor_y + 1, yy)
    fl_joint = smoothstep(1.8, 0.4, np.minimum((yy - floor_y) % 28.0, 28.0 - (yy - floor_y) % 28.0)) * floor
    # Joints between the slabs run towards a vanishing point in the arch.
    vx, vy = W / 2, 250.0
    spread = (xx - vx) / np.maximum(yy - vy, 1.0) * 60.0
    fl_joint = np.maximum(fl_joint, smoothstep(0.05, 0.015, np.abs(spread / 32.0 - np.round(spread / 32.0))) * floor)
    floor_col = mix(col((70, 62, 58)), col((96, 86, 78)), stone_n) * (1 - 0.5 * fl_joint[..., None])
    albedo = mix(albedo, floor_col, floor)

    # Side pillars with vertical fluting, standing in front of the wall at the
    # window's edges, half out of view, clear of the card's texts.
    pillar_w = 86.0
    reach = 34.0  # how far into the window each pillar's shaft comes
    pillars = np.zeros((PH, PW), np.float32)
    fluting = np.zeros((PH, PW), np.float32)
    for a_, b_ in ((reach - pillar_w, reach), (W - reach, W - reach + pillar_w)):
        m = (smoothstep(a_ - 1, a_ + 1, xx) * smoothstep(b_ + 1, b_ - 1, xx) *
             smoothstep(floor_y + 1, floor_y - 1, yy))
        t = np.clip((xx - a_) / (b_ - a_), 0, 1)
        round_ = np.maximum(np.sin(t * np.pi), 0) ** 0.5
        flutes = 0.5 + 0.5 * np.cos(t * np.pi * 10)
        pillars = np.maximum(pillars, m)
        fluting += m * (0.55 * round_ + 0.45 * round_ * flutes)
        # Capital and base blocks, a little wider.
        for y0, y1 in ((28, 52), (410, 440)):
            cap = (smoothstep(a_ - 13, a_ - 11, xx) * smoothstep(b_ + 13, b_ + 11, xx) *
                   smoothstep(y0 - 1, y0 + 1, yy) * smoothstep(y1 + 1, y1 - 1, yy))
            pillars = np.maximum(pillars, cap)
            # Moulded block: lit top edge, shadowed underside.
            mould = (0.8 + 0.2 * smoothstep(y1, y0, yy) + 0.35 * smoothstep(y0 + 5, y0 + 1, yy)
                     - 0.35 * smoothstep(y1 - 6, y1 - 1, yy))
            fluting = np.where(cap > 0.5, mould, fluting)
    pillar_col = mix(col((84, 74, 66)), col((124, 110, 98)), stone_n) * (0.35 + 0.75 * fluting[..., None])
    # Shadow of each pillar on the wall and floor right beside it.
    ao = 1 - 0.6 * (np.exp(-np.maximum(xx - reach, 0) / 18.0) * (xx > reach) +
                    np.exp(-np.maximum(W - reach - xx, 0) / 18.0) * (xx < W - reach))
    albedo = albedo * ao[..., None]
    albedo = mix(albedo, pillar_col, pillars)

    # ---- light: two torches on the pillars, ending above the card; embers
    # glowing in the lower corners
    torches = [(20.0, 96.0), (W - 20.0, 96.0)]
    light = np.zeros((PH, PW), np.float32)
    for tx, ty in torches:
        d = np.hypot(xx - tx, (yy - ty) * 0.9)
        light += 1.9 * np.exp(-(d / 110.0) ** 1.5) + 0.5 * np.exp(-(d / 280.0) ** 2)
    for cx_ in (0.0, float(W)):
        d = np.hypot(xx - cx_, (yy - H) * 1.3)
        light += 0.9 * np.exp(-(d / 170.0) ** 2)
    # Floor catches a soft reflection below each torch.
    for tx, ty in torches:
        light += floor * 0.8 * np.exp(-((xx - tx) / 70.0) ** 2) * np.exp(-((yy - 470) / 40.0) ** 2)
    flick = value_noise(rng, PW, PH, 5, octaves=3)
    light *= 0.8 + 0.4 * flick
    warm = col((1.0, 0.56, 0.24))
    ambient = col((0.07, 0.075, 0.11))
    lit = albedo * (ambient + light[..., None] * warm)

    rgb = mix(lit, view, inside * (1 - pillars))

    # Torches: iron bracket, cup and a layered flame.
    for tx, ty in torches:
        side = 1 if tx < W / 2 else -1
        def at(*v):
            return [c * S for c in v]
        iron = mask_from_draw(PW, PH, lambda d, tx=tx, ty=ty: (
            d.polygon([tuple(at(tx - 4, ty + 16)), tuple(at(tx + 4, ty + 16)), tuple(at(tx + 3, ty + 62)),
                       tuple(at(tx - 3, ty + 62))], fill=255),
            d.chord(at(tx - 17, ty - 6, tx + 17, ty + 22), 0, 180, fill=255),
            d.rectangle(at(tx - 9, ty + 58, tx + 9, ty + 66), fill=255)))
        iron = np.clip(blur(iron, 0.5 * S), 0, 1)
        iron_col = mix(col((22, 16, 14)), col((150, 84, 40)), smoothstep(ty + 20, ty, yy))
        # The side of the stem facing the middle of the pillar catches the light.
        iron_col = mix(iron_col, col((120, 66, 30)), smoothstep(1, 3, (xx - tx) * -side) * smoothstep(ty + 70, ty + 20, yy) * 0.6)
        rgb = mix(rgb, iron_col, iron)
        rim = mask_from_draw(PW, PH, lambda d, tx=tx, ty=ty: d.ellipse(at(tx - 17, ty + 2, tx + 17, ty + 10),
                                                                      outline=255, width=2 * S))
        rgb = mix(rgb, col((230, 150, 70)), np.clip(blur(rim, 0.4 * S), 0, 1) * smoothstep(ty + 10, ty + 4, yy))

        fl_rng = np.random.RandomState(11 + int(tx))
        heat = np.zeros((PH, PW), np.float32)
        base_y = ty + 2
        for k in range(9):
            ox = fl_rng.uniform(-9, 9)
            hgt = fl_rng.uniform(38, 78)
            wid = fl_rng.uniform(6, 12)
            lean = fl_rng.uniform(-8, 8) + 4 * side
            t = np.clip((base_y - yy) / hgt, 0, 1)
            cxk = tx + ox + lean * t ** 2
            half = wid * (1 - t) ** 0.9 * np.sqrt(np.clip(t * 5, 0, 1)) + 0.1
            m = smoothstep(half + 1.2, half - 1.2, np.abs(xx - cxk)) * (yy < base_y) * (t < 1)
            heat += m * (1 - t) * 0.5
        heat = np.clip(blur(heat, 1.5 * S), 0, 1.4)
        f = np.clip(heat, 0, 1)
        flame = mix(col((150, 34, 8)), col((236, 118, 36)), smoothstep(0.05, 0.45, f))
        flame = mix(flame, col((255, 196, 96)), smoothstep(0.45, 0.8, f))
        flame = mix(flame, col((255, 242, 205)), smoothstep(0.8, 1.2, heat))
        rgb = mix(rgb, flame, smoothstep(0.0, 0.12, f))
        # Hot halo around the flame.
        dd = np.hypot(xx - tx, (yy - (ty - 22)) * 0.8)
        rgb = rgb + (np.exp(-(dd / 38.0) ** 2) * 0.5)[..., None] * col((255, 130, 40))
        # Sparks rising.
        sp = np.zeros((PH, PW), np.float32)
        k = 22
        ex = (tx + side * np.abs(fl_rng.normal(0, 26, k)) * 0.6 + fl_rng.normal(0, 14, k)).astype(int)
        ey = (ty - 70 - fl_rng.random_sample(k) * 110).astype(int)
        ok = (ex >= 0) & (ex < W) & (ey >= 0)
        sp[ey[ok] * S, ex[ok] * S] = fl_rng.uniform(0.3, 1.0, ok.sum())
        rgb = rgb + (blur(sp, 0.7 * S) * 5 * S * S)[..., None] * col((255, 170, 90)) * 0.7

    # Painted look: flatten into strokes, then a little brush texture.
    rgb = kuwahara(rgb, 3 * S)
    strokes = brush_noise(rng, PW, PH, 25, 24 * S, 3 * S) * 0.6 + brush_noise(rng, PW, PH, -40, 18 * S, 3 * S) * 0.4
    rgb = rgb * (1 + 0.06 * strokes[..., None])

    # Keep the middle, where the controls sit, almost black, and the card's
    # ground dark, fading out over 24 points beyond its edges; vignette
    # above and below.
    dxc = np.abs(xx - W / 2)
    keep = 0.3 + 0.7 * smoothstep(230, 380, dxc)
    cx0, cy0, cx1, cy1 = CARD
    edge = np.maximum.reduce([cx0 - xx, xx - cx1, cy0 - yy, yy - cy1])
    card = smoothstep(24.0, 0.0, edge)
    keep = np.minimum(keep, 1 - 0.7 * card)
    vig = 1 - 0.3 * smoothstep(0.7, 1.0, fy) - 0.25 * smoothstep(0.2, 0.0, fy)
    rgb = rgb * (keep * vig)[..., None]

    img = Image.fromarray(to_u8(rgb), mode="RGB")
    save_png(img, name)


if __name__ == "__main__":
    make_icons()
    make_logo()
    make_logo(2, "logo@2x.png")
    make_backdrop()
    make_backdrop(2, "launcher-bg@2x.png")
