#!/usr/bin/python3
"""Draws ui/assets/scene.jpg, the empty state's night scene.

The picture is drawn small (240 x 160) and scaled up by whole pixels (x5) to
1200 x 800, so it stays pixel art. Everything is derived from fixed numbers and
one seeded generator: the same Pillow gives the same bytes. The subject (a cat on
a hill under the moon) sits at the right, because the page crops the picture on
every side but the right; the bottom left stays dark for the text over it.

Run with Debian's python3-pil: /usr/bin/python3 scripts/make-scene.py
"""
import math
import pathlib
import random

from PIL import Image, ImageDraw

W, H, SCALE = 240, 160, 5
OUT = pathlib.Path(__file__).resolve().parent.parent / "ui" / "assets" / "scene.jpg"

BAYER4 = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def dithered(pixels, x, y, a, b, t):
    """Two-colour ordered dither: pixel art has no smooth gradients."""
    threshold = (BAYER4[y % 4][x % 4] + 0.5) / 16
    pixels[x, y] = b if t > threshold else a


def sky(img):
    px = img.load()
    bands = [hexrgb(c) for c in ("#060914", "#0a0f22", "#0f1630", "#161d3d", "#22224a", "#3a2448")]
    for y in range(H):
        # Position in the band list; the last band is a faint glow at the horizon.
        pos = (y / (H * 0.78)) ** 1.35 * (len(bands) - 1)
        i = min(int(pos), len(bands) - 2)
        for x in range(W):
            dithered(px, x, y, bands[i], bands[i + 1], min(pos - i, 1.0))


def stars(img, rng):
    px = img.load()
    dim, mid, bright = hexrgb("#59627f"), hexrgb("#b4bad0"), hexrgb("#f2efe9")
    for _ in range(140):
        x, y = rng.randrange(W), int(rng.random() ** 1.6 * H * 0.62)
        px[x, y] = rng.choice((dim, dim, mid))
    for _ in range(9):
        x, y = rng.randrange(20, W - 4), rng.randrange(4, int(H * 0.45))
        px[x, y] = bright
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            px[x + dx, y + dy] = mid


def moon(img, cx, cy, r):
    px = img.load()
    face, shade, halo = hexrgb("#f2efe9"), hexrgb("#cfcbd6"), hexrgb("#2b3360")
    for y in range(cy - r * 2, cy + r * 2 + 1):
        for x in range(cx - r * 2, cx + r * 2 + 1):
            if not (0 <= x < W and 0 <= y < H):
                continue
            d = math.hypot(x - cx, y - cy)
            if d <= r:
                px[x, y] = face
            elif d <= r * 1.9:
                # A dithered halo that fades with distance.
                t = (1 - (d - r) / (r * 0.9)) * 0.55
                dithered(px, x, y, px[x, y], halo, t)
    for ox, oy, cr in ((-5, -3, 3), (4, 4, 2), (-1, 6, 2), (6, -5, 1)):
        for y in range(cy + oy - cr, cy + oy + cr + 1):
            for x in range(cx + ox - cr, cx + ox + cr + 1):
                if math.hypot(x - cx - ox, y - cy - oy) <= cr:
                    px[x, y] = shade


def ridge(img, base, amp, colour, seed_phase, rise=0.0):
    """A hill line made of two sine waves; `rise` lifts its right side."""
    draw = ImageDraw.Draw(img)
    for x in range(W):
        t = x / W
        top = base - amp * (math.sin(t * 5.1 + seed_phase) * 0.6 + math.sin(t * 11.3 + seed_phase * 2) * 0.4)
        top -= rise * max(0.0, t - 0.45) / 0.55 * 1.0
        draw.line([(x, round(top)), (x, H)], fill=colour)


def house(img, x, y):
    draw = ImageDraw.Draw(img)
    wall, roof, light = hexrgb("#0b1024"), hexrgb("#080c1a"), hexrgb("#ffc866")
    draw.rectangle([x, y, x + 9, y + 6], fill=wall)
    draw.polygon([(x - 1, y), (x + 5, y - 5), (x + 10, y)], fill=roof)
    draw.rectangle([x + 2, y + 2, x + 3, y + 3], fill=light)
    draw.rectangle([x + 6, y + 2, x + 7, y + 3], fill=light)


def hill_top(img, x):
    """Row of the first non-sky pixel of the near hill in column x."""
    px = img.load()
    near = hexrgb("#090d1b")
    for y in range(H):
        if px[x, y] == near:
            return y
    return H


def cat(img, x0, y0):
    """A sitting cat seen from behind, looking up at the moon, rim-lit from the upper right."""
    ink, rim, collar = hexrgb("#05070d"), hexrgb("#6a7294"), hexrgb("#ef4444")
    mask = Image.new("1", (W, H), 0)
    d = ImageDraw.Draw(mask)
    d.ellipse([x0, y0 + 12, x0 + 17, y0 + 34], fill=1)          # body
    d.ellipse([x0 + 2, y0 + 1, x0 + 15, y0 + 13], fill=1)        # head
    d.polygon([(x0 + 2, y0 + 6), (x0 + 3, y0 - 3), (x0 + 8, y0 + 2)], fill=1)    # left ear
    d.polygon([(x0 + 9, y0 + 2), (x0 + 14, y0 - 3), (x0 + 15, y0 + 6)], fill=1)  # right ear
    # The tail curls along the ground to the left.
    d.line([(x0 + 2, y0 + 32), (x0 - 6, y0 + 33), (x0 - 10, y0 + 30), (x0 - 11, y0 + 27)], fill=1, width=3)
    m = mask.load()
    px = img.load()
    for y in range(H):
        for x in range(W):
            if not m[x, y]:
                continue
            lit = x + 1 < W and y > 0 and not m[x + 1, y - 1]
            px[x, y] = rim if lit else ink
    ImageDraw.Draw(img).line([(x0 + 4, y0 + 13), (x0 + 13, y0 + 13)], fill=collar)


def grass(img, rng, y_from):
    px = img.load()
    tuft = hexrgb("#111833")
    for _ in range(160):
        x, y = rng.randrange(W), rng.randrange(y_from, H)
        if px[x, y] == hexrgb("#090d1b") and y > 0:
            px[x, y - 1] = tuft


def main():
    rng = random.Random(20251216)
    img = Image.new("RGB", (W, H))
    sky(img)
    stars(img, rng)
    moon(img, 192, 38, 13)
    ridge(img, 120, 7, hexrgb("#151b38"), 0.7)
    house(img, 150, 104)
    ridge(img, 132, 5, hexrgb("#0f1429"), 2.1)
    ridge(img, 142, 3, hexrgb("#090d1b"), 4.0, rise=34)
    top = hill_top(img, 205)
    cat(img, 197, top - 33)
    grass(img, rng, 100)
    big = img.resize((W * SCALE, H * SCALE), Image.NEAREST)
    OUT.parent.mkdir(parents=True, exist_ok=True)
    # Full-resolution chroma keeps the hard pixel edges free of colour fringes.
    big.save(OUT, "JPEG", quality=90, subsampling=0, optimize=True)
    print(f"make-scene: wrote {OUT} ({big.width}x{big.height})")


if __name__ == "__main__":
    main()
