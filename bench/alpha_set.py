#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Makes the benchmark set of images with alpha, reproducibly.

    /usr/bin/python3 bench/alpha_set.py OUT_DIR [--corpus DIR]

Writes OUT_DIR/NAME.png (RGBA) and OUT_DIR/NAME.pgm (its alpha plane) for:
icons and logos of several sizes from the installed icon themes (Adwaita,
hicolor), cut-out photos made from the corpus (a colour-keyed subject with a
feathered edge, an anti-aliased ellipse, a rounded card with a soft shadow),
UI graphics drawn at four times their size and reduced (buttons, toggles,
panels with shadows, a progress bar), and anti-aliased text at several sizes.
Needs Pillow and numpy. The icons are taken in sorted order from the themes
as installed, so the set depends only on the installed package versions.
"""
import argparse
import glob
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

ICON_SIZES = [16, 24, 32, 48, 64, 96, 256, 512]
ICONS_PER_SIZE = 3
FONT_DIR = "/usr/share/fonts/truetype/dejavu"


def has_transparency(img):
    a = np.asarray(img.getchannel("A"))
    return a.min() < 255


def icons():
    out = []
    for size in ICON_SIZES:
        found = sorted(glob.glob(f"/usr/share/icons/Adwaita/{size}x{size}/*/*.png"))
        # Two full-colour icons and one symbolic (a single-colour shape) per
        # size where the theme has both, spread over the sorted names so that
        # they come from several categories.
        full = [p for p in found if ".symbolic." not in p]
        symbolic = [p for p in found if ".symbolic." in p]
        for group, count in ((full, ICONS_PER_SIZE - 1 if symbolic else ICONS_PER_SIZE), (symbolic, 1 if full else ICONS_PER_SIZE)):
            picked = 0
            step = max(1, len(group) // (count * 4))
            for path in group[::step]:
                img = Image.open(path).convert("RGBA")
                if img.size[0] < 16 or img.size[1] < 16 or not has_transparency(img):
                    continue
                stem = os.path.splitext(os.path.basename(path))[0].replace(".symbolic", "")
                out.append((f"icon{size}-{os.path.basename(os.path.dirname(path))}-{stem}", img))
                picked += 1
                if picked == count:
                    break
    for path in sorted(glob.glob("/usr/share/icons/hicolor/256x256/apps/*.png"))[:2]:
        img = Image.open(path).convert("RGBA")
        if has_transparency(img):
            out.append((f"logo256-{os.path.splitext(os.path.basename(path))[0]}", img))
    return out


def supersampled_mask(w, h, draw_fn, factor=4):
    big = Image.new("L", (w * factor, h * factor), 0)
    draw_fn(ImageDraw.Draw(big), factor)
    return big.resize((w, h), Image.LANCZOS)


def cutouts(corpus):
    out = []
    for path in sorted(glob.glob(os.path.join(corpus, "*.bmp"))):
        base = os.path.splitext(os.path.basename(path))[0]
        photo = Image.open(path).convert("RGB")
        w, h = photo.size
        rgb = np.asarray(photo).astype(np.int32)
        # A keyed cut-out: the pixels whose colour lies far from the mean
        # colour of the border, cleaned up and feathered.
        border = np.concatenate([rgb[0], rgb[-1], rgb[:, 0], rgb[:, -1]])
        key = np.median(border, axis=0)
        dist = np.sqrt(((rgb - key) ** 2).sum(axis=2))
        mask = Image.fromarray(((dist > np.percentile(dist, 45)) * 255).astype(np.uint8))
        mask = mask.filter(ImageFilter.MedianFilter(9)).filter(ImageFilter.GaussianBlur(1.2))
        out.append((f"cutout-{base}-keyed", Image.merge("RGBA", (*photo.split(), mask))))
        ellipse = supersampled_mask(w, h, lambda d, f: d.ellipse([w * f * 0.1, h * f * 0.05, w * f * 0.9, h * f * 0.95], fill=255))
        out.append((f"cutout-{base}-ellipse", Image.merge("RGBA", (*photo.split(), ellipse))))
        # A rounded card over its own soft shadow.
        card = supersampled_mask(w, h, lambda d, f: d.rounded_rectangle([w * f * 0.08, h * f * 0.08, w * f * 0.86, h * f * 0.86], radius=24 * f, fill=255))
        shadow = Image.new("L", (w, h), 0)
        shadow.paste(card, (int(w * 0.04), int(h * 0.04)))
        shadow = shadow.filter(ImageFilter.GaussianBlur(10)).point(lambda v: v * 6 // 10)
        alpha = np.maximum(np.asarray(card), np.asarray(shadow)).astype(np.uint8)
        cut = photo.copy()
        cut_px = np.asarray(cut).copy()
        cut_px[np.asarray(card) == 0] = 0
        out.append((f"cutout-{base}-card", Image.merge("RGBA", (*Image.fromarray(cut_px).split(), Image.fromarray(alpha)))))
    return out


def ui_graphics():
    out = []
    rng = np.random.default_rng(32)

    def drawn(name, w, h, fn, blur_shadow=0):
        f = 4
        big = Image.new("RGBA", (w * f, h * f), (0, 0, 0, 0))
        fn(ImageDraw.Draw(big), f, w * f, h * f)
        img = big.resize((w, h), Image.LANCZOS)
        if blur_shadow:
            a = img.getchannel("A")
            shadow = a.filter(ImageFilter.GaussianBlur(blur_shadow)).point(lambda v: v // 2)
            shadow = Image.merge("RGBA", (Image.new("L", (w, h), 0),) * 3 + (shadow,))
            shadow = shadow.transform((w, h), Image.AFFINE, (1, 0, -2, 0, 1, -3))
            img = Image.alpha_composite(shadow, img)
        out.append((name, img))

    drawn("ui-button-wide", 240, 64, lambda d, f, W, H: d.rounded_rectangle([4 * f, 4 * f, W - 8 * f, H - 10 * f], radius=16 * f, fill=(53, 132, 228, 255)), 3)
    drawn("ui-button-round", 48, 48, lambda d, f, W, H: d.ellipse([2 * f, 2 * f, W - 6 * f, H - 6 * f], fill=(224, 27, 36, 255)), 2)
    drawn("ui-toggle", 96, 48, lambda d, f, W, H: (d.rounded_rectangle([2 * f, 6 * f, W - 2 * f, H - 6 * f], radius=18 * f, fill=(46, 194, 126, 255)), d.ellipse([W - 40 * f, 8 * f, W - 6 * f, H - 8 * f], fill=(255, 255, 255, 255))), 2)
    drawn("ui-panel", 400, 300, lambda d, f, W, H: d.rounded_rectangle([12 * f, 10 * f, W - 16 * f, H - 20 * f], radius=12 * f, fill=(250, 250, 250, 235), outline=(0, 0, 0, 60), width=f), 8)
    drawn("ui-progress", 320, 24, lambda d, f, W, H: (d.rounded_rectangle([2 * f, 6 * f, W - 2 * f, H - 6 * f], radius=6 * f, fill=(0, 0, 0, 40)), d.rounded_rectangle([2 * f, 6 * f, int(W * 0.62), H - 6 * f], radius=6 * f, fill=(53, 132, 228, 255))))

    def checkbox(d, f, W, H):
        d.rounded_rectangle([2 * f, 2 * f, W - 2 * f, H - 2 * f], radius=4 * f, fill=(53, 132, 228, 255))
        d.line([(6 * f, 12 * f), (10 * f, 17 * f), (18 * f, 7 * f)], fill=(255, 255, 255, 255), width=3 * f)
    drawn("ui-checkbox", 24, 24, checkbox)

    def badges(d, f, W, H):
        for i in range(12):
            x, y = rng.integers(0, W - 40 * f), rng.integers(0, H - 40 * f)
            r = int(rng.integers(8, 20)) * f
            d.ellipse([x, y, x + 2 * r, y + 2 * r], fill=(int(rng.integers(0, 255)), 80, 160, int(rng.integers(120, 256))))
    drawn("ui-badges", 256, 160, badges, 2)
    return out


def text_images():
    out = []
    lines = [
        "The quick brown fox jumps over the lazy dog.",
        "Transparency travels losslessly beside the colour.",
        "0123456789 !?&@# ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    ]
    for size, font_name, width in [(11, "DejaVuSans.ttf", 320), (14, "DejaVuSerif.ttf", 420), (18, "DejaVuSansMono.ttf", 560),
                                   (32, "DejaVuSans-Bold.ttf", 900), (64, "DejaVuSerif-Bold.ttf", 1000), (120, "DejaVuSans.ttf", 760)]:
        font = ImageFont.truetype(os.path.join(FONT_DIR, font_name), size)
        text = "\n".join(lines) if size < 60 else ("Alpha" if size > 100 else "TOLM alpha")
        probe = ImageDraw.Draw(Image.new("L", (1, 1)))
        box = probe.multiline_textbbox((0, 0), text, font=font, spacing=size // 3)
        w = min(width, box[2] + 8)
        h = box[3] + 8
        img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        ImageDraw.Draw(img).multiline_text((4, 2), text, font=font, fill=(20, 20, 30, 255), spacing=size // 3)
        out.append((f"text{size}-{os.path.splitext(font_name)[0]}", img))
    # A caption with a soft drop shadow, as on a video frame.
    font = ImageFont.truetype(os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf"), 40)
    img = Image.new("RGBA", (640, 80), (0, 0, 0, 0))
    shadow = Image.new("L", img.size, 0)
    ImageDraw.Draw(shadow).text((14, 18), "Subtitle with a shadow", font=font, fill=200)
    shadow = shadow.filter(ImageFilter.GaussianBlur(3))
    img = Image.merge("RGBA", (Image.new("L", img.size, 0),) * 3 + (shadow,))
    ImageDraw.Draw(img).text((10, 14), "Subtitle with a shadow", font=font, fill=(255, 255, 255, 255))
    out.append(("text40-shadowed", img))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--corpus", default=os.path.join(here, "..", "tests", "corpus"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    images = icons() + cutouts(args.corpus) + ui_graphics() + text_images()
    for name, img in images:
        img = img.convert("RGBA")
        img.save(os.path.join(args.out, name + ".png"))
        img.getchannel("A").save(os.path.join(args.out, name + ".pgm"))
    print(f"{len(images)} images in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
