#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Rate-distortion curves of TOLM's encoders beside JPEG and WebP.

Encodes every 24-bit BMP of the corpus (and of any folder given) with TOLM's
standard encoder at -V0..-V4, its rate-distortion encoder at several -Q, and,
when installed, cjpeg -optimize (4:2:0) and cwebp at several qualities; decodes
each file, measures bits per pixel, PSNR-Y and SSIM on Y, prints every point,
the Bjontegaard rates (BD-rate: cubic fit of log rate against PSNR-Y, and
against SSIM-Y in decibels, -10 log10(1 - SSIM), integrated over the common
interval) and draws the curves as a PNG.

    /usr/bin/python3 bench/rd_curves.py --tolm build/release/TOLM [--images DIR ...]
        [--mosaics 2x2 6x4 | --no-mosaic] [--baseline OLD_TOLM] [--only-q] [--jobs N]
        [--plot bench/rd_curves.png] [--speed [--rounds N] [--core C]]

--baseline adds the -Q points of another build (an earlier rate-distortion
encoder) and its BD-rates against this one; --only-q leaves out the standard
encoder and the peers (for tuning the rate-distortion encoder); --jobs runs
that many encodes at once, each on one thread (the bytes do not depend on it).

Needs numpy and matplotlib (Debian: apt-get install python3-numpy
python3-matplotlib, then run with /usr/bin/python3). Every image is first
cropped to a multiple of 8 pixels both ways, so that every codec codes the
same pixels. With --speed it also times the encodes of TOLM's two encoders
side by side (interleaved rounds, pinned to one core with taskset) and prints
megapixels per second at each operating point.
"""
import argparse
import concurrent.futures
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TOLM_V = [0, 1, 2, 3, 4]
TOLM_Q = [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100]
JPEG_Q = [5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95]
WEBP_Q = [0, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95]


# -- images -------------------------------------------------------------------

def read_bmp(path):
    """An uncompressed 24-bit BMP as an H x W x 3 uint8 array, top row first."""
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError(f"{path}: not a BMP file")
    offset = int.from_bytes(data[10:14], "little")
    width = int.from_bytes(data[18:22], "little", signed=True)
    height = int.from_bytes(data[22:26], "little", signed=True)
    bits = int.from_bytes(data[28:30], "little")
    if bits != 24 or int.from_bytes(data[30:34], "little") != 0:
        raise ValueError(f"{path}: only uncompressed 24-bit BMP files are measured")
    top_down = height < 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * height, offset).reshape(height, stride)[:, :width * 3]
    img = rows.reshape(height, width, 3)[:, :, ::-1]
    return np.ascontiguousarray(img if top_down else img[::-1])


def write_bmp(path, img):
    h, w, _ = img.shape
    stride = (w * 3 + 3) & ~3
    body = np.zeros((h, stride), np.uint8)
    body[:, :w * 3] = img[::-1, :, ::-1].reshape(h, w * 3)
    with open(path, "wb") as f:
        f.write(b"BM" + (54 + stride * h).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little"))
        f.write((40).to_bytes(4, "little") + w.to_bytes(4, "little") + h.to_bytes(4, "little") +
                (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24))
        f.write(body.tobytes())


def write_ppm(path, img):
    h, w, _ = img.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(img).tobytes())


def make_mosaic(images, across, down):
    """The images tiled across x down (cycling through them), each tile cropped
    to the smallest width and height among them: a larger photo-like image."""
    w = min(i.shape[1] for _, i in images)
    h = min(i.shape[0] for _, i in images)
    tiles = [images[k % len(images)][1][:h, :w] for k in range(across * down)]
    return np.vstack([np.hstack(tiles[r * across:(r + 1) * across]) for r in range(down)])


def load_images(folders, mosaics):
    images = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith(".bmp"):
                continue
            try:
                img = read_bmp(os.path.join(folder, name))
            except ValueError as e:
                print(f"skipped: {e}", file=sys.stderr)
                continue
            h, w = img.shape[0] // 8 * 8, img.shape[1] // 8 * 8
            images.append((os.path.splitext(name)[0], np.ascontiguousarray(img[:h, :w])))
    if len(images) > 1:
        # The mosaics of the speed benchmark: larger photo-like images.
        photos = list(images)
        for across, down in mosaics:
            images.append((f"mosaic{across}x{down}", make_mosaic(photos, across, down)))
    return images


# -- metrics ------------------------------------------------------------------

def luma(img):
    f = img.astype(np.float64)
    return 0.299 * f[:, :, 0] + 0.587 * f[:, :, 1] + 0.114 * f[:, :, 2]


def psnr_y(a, b):
    mse = np.mean((luma(a) - luma(b)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def _blur(x, kernel):
    x = np.apply_along_axis(lambda r: np.convolve(r, kernel, "valid"), 1, x)
    return np.apply_along_axis(lambda c: np.convolve(c, kernel, "valid"), 0, x)


def ssim_y(a, b):
    """SSIM of the luma planes: 11 x 11 Gaussian window, sigma 1.5."""
    t = np.arange(11) - 5
    kernel = np.exp(-t * t / (2 * 1.5 ** 2))
    kernel /= kernel.sum()
    x, y = luma(a), luma(b)
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    mx, my = _blur(x, kernel), _blur(y, kernel)
    sxx = _blur(x * x, kernel) - mx * mx
    syy = _blur(y * y, kernel) - my * my
    sxy = _blur(x * y, kernel) - mx * my
    s = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
    return float(s.mean())


def ssim_db(s):
    return 99.0 if s >= 1 else -10 * math.log10(1 - s)


def bd_rate(ref, test):
    """Bjontegaard rate of `test` against `ref`, in percent: the mean
    difference of log rate at equal quality over the common quality interval,
    from cubic fits of log rate against quality. Each argument is a list of
    (bpp, quality), the quality in decibels."""
    if len(ref) < 4 or len(test) < 4:
        return float("nan")
    r1 = np.log([p[0] for p in ref])
    q1 = np.array([p[1] for p in ref])
    r2 = np.log([p[0] for p in test])
    q2 = np.array([p[1] for p in test])
    lo, hi = max(q1.min(), q2.min()), min(q1.max(), q2.max())
    if hi <= lo:
        return float("nan")
    p1 = np.polyint(np.polyfit(q1, r1, 3))
    p2 = np.polyint(np.polyfit(q2, r2, 3))
    mean1 = (np.polyval(p1, hi) - np.polyval(p1, lo)) / (hi - lo)
    mean2 = (np.polyval(p2, hi) - np.polyval(p2, lo)) / (hi - lo)
    return (math.exp(mean2 - mean1) - 1) * 100


# -- codecs -------------------------------------------------------------------

def run(argv, cwd):
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tolm_point(tolm, option, name, work, tag_prefix=""):
    """TOLM takes names relative to the working folder on its command line."""
    tag = tag_prefix + option.lstrip("-")
    run([tolm, "e", option, "-T1", name + ".bmp", f"{name}.{tag}.tlm"], work)
    run([tolm, "d", f"{name}.{tag}.tlm", f"{name}.{tag}.out.bmp"], work)
    return os.path.join(work, f"{name}.{tag}.tlm"), os.path.join(work, f"{name}.{tag}.out.bmp")


def jpeg_point(q, name, work):
    jpg = os.path.join(work, f"{name}.q{q}.jpg")
    out = os.path.join(work, f"{name}.q{q}.jpg.bmp")
    run(["cjpeg", "-optimize", "-quality", str(q), "-outfile", jpg, os.path.join(work, name + ".bmp")], work)
    run(["djpeg", "-bmp", "-outfile", out, jpg], work)
    return jpg, out


def webp_point(q, name, work):
    webp = os.path.join(work, f"{name}.q{q}.webp")
    out = os.path.join(work, f"{name}.q{q}.webp.bmp")
    run(["cwebp", "-quiet", "-q", str(q), os.path.join(work, name + ".ppm"), "-o", webp], work)
    run(["dwebp", "-quiet", "-bmp", webp, "-o", out], work)
    return webp, out


def curves_for(tolm, name, img, work, pool, cached=None, baseline=None, only_q=False):
    write_bmp(os.path.join(work, name + ".bmp"), img)
    write_ppm(os.path.join(work, name + ".ppm"), img)
    pixels = img.shape[0] * img.shape[1]
    jobs = []

    def add(label, setting, fn, *args):
        jobs.append((label, setting, pool.submit(fn, *args)))

    for q in TOLM_Q:
        add("TOLM -Q", f"-Q{q}", tolm_point, tolm, f"-Q{q}", name, work)
    if baseline:
        for q in TOLM_Q:
            add("baseline -Q", f"-Q{q}", tolm_point, baseline, f"-Q{q}", name, work, "base")
    if not cached and not only_q:
        for v in TOLM_V:
            add("TOLM -V", f"-V{v}", tolm_point, tolm, f"-V{v}", name, work)
        if shutil.which("cjpeg") and shutil.which("djpeg"):
            for q in JPEG_Q:
                add("cjpeg -optimize", f"q{q}", jpeg_point, q, name, work)
        if shutil.which("cwebp") and shutil.which("dwebp"):
            for q in WEBP_Q:
                add("cwebp", f"q{q}", webp_point, q, name, work)
    series = {}
    for label, setting, job in jobs:
        path, decoded = job.result()
        out = read_bmp(decoded)
        series.setdefault(label, []).append(
            (os.path.getsize(path) * 8.0 / pixels, psnr_y(img, out), ssim_y(img, out), setting))
    if cached:
        for label, points in cached.items():
            if label not in series:
                series[label] = [tuple(p) for p in points]
    for label in series:
        series[label].sort()
    return series


# -- speed --------------------------------------------------------------------

def speed(tolm, images, work, rounds, core):
    """Median encode seconds of each TOLM setting, interleaved, one core."""
    settings = ["-V2"] + [f"-Q{q}" for q in TOLM_Q]
    pin = ["taskset", "-c", str(core)] if shutil.which("taskset") else []
    times = {(s, n): [] for s in settings for n, _ in images}
    for _ in range(rounds):
        for name, _ in images:
            for s in settings:
                start = time.perf_counter()
                run(pin + [tolm, "e", s, name + ".bmp", f"{name}.speed.tlm"], work)
                times[(s, name)].append(time.perf_counter() - start)
    print(f"\n## encode speed, one core ({'pinned to core %d' % core if pin else 'not pinned'}), "
          f"median of {rounds} interleaved rounds: MP/s, and time against the default -V2\n")
    print("setting".ljust(9) + "".join(n.rjust(12) for n, _ in images) + "   time / -V2 (geomean)")
    for s in settings:
        line = s.ljust(9)
        ratios = []
        for name, img in images:
            mp = img.shape[0] * img.shape[1] / 1e6
            t = statistics.median(times[(s, name)])
            line += f"{mp / t:12.3f}"
            ratios.append(t / statistics.median(times[("-V2", name)]))
        print(line + f"   {math.exp(sum(map(math.log, ratios)) / len(ratios)):6.2f}x")


# -- report -------------------------------------------------------------------

def plot(all_series, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = list(all_series)
    cols = min(3, len(names))
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5.2 * cols, 4.2 * rows), squeeze=False)
    styles = {"TOLM -Q": "o-", "TOLM -V": "s--", "cjpeg -optimize": "^-", "cwebp": "v-"}
    for ax, name in zip(axes.flat, names):
        for label, points in all_series[name].items():
            ax.plot([p[0] for p in points], [p[1] for p in points], styles.get(label, ".-"), label=label, ms=3)
        ax.set_title(name)
        ax.set_xscale("log")
        ax.set_xlabel("bits per pixel")
        ax.set_ylabel("PSNR-Y (dB)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    print(f"\nplot written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(ROOT, "build", "release", "TOLM"))
    parser.add_argument("--images", nargs="*", default=[], help="further folders of 24-bit BMP files")
    parser.add_argument("--no-mosaic", action="store_true", help="leave out the mosaics of the images")
    parser.add_argument("--mosaics", nargs="*", default=["2x2"],
                        help="mosaics of the images to add, ACROSSxDOWN (default 2x2)")
    parser.add_argument("--baseline", help="another TOLM build whose -Q points are measured beside")
    parser.add_argument("--only-q", action="store_true", help="only the -Q points (and the baseline's)")
    parser.add_argument("--jobs", type=int, default=1, help="encodes run at once, each on one thread")
    parser.add_argument("--plot", default=os.path.join(HERE, "rd_curves.png"), help="the PNG to draw, or none")
    parser.add_argument("--speed", action="store_true", help="also time the encodes of TOLM's two encoders")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--reuse", help="a JSON file of the other codecs' points, read when it exists and written "
                                        "when not: for re-running only TOLM -Q while tuning it")
    parser.add_argument("--core", type=int, default=2)
    args = parser.parse_args()

    shared = os.path.join(ROOT, "..", "shared", "corpus")
    folders = [shared if os.path.isdir(shared) else os.path.join(ROOT, "tests", "corpus")] + args.images
    mosaics = [] if args.no_mosaic else [tuple(int(v) for v in m.split("x")) for m in args.mosaics]
    images = load_images(folders, mosaics)
    if not images:
        sys.exit("no images")
    tolm = os.path.abspath(args.tolm)
    work = tempfile.mkdtemp(prefix="tolm-rd-")
    try:
        all_series = {}
        cache = None
        if args.reuse and os.path.exists(args.reuse):
            import json
            cache = json.load(open(args.reuse))
        baseline = os.path.abspath(args.baseline) if args.baseline else None
        pool = concurrent.futures.ThreadPoolExecutor(max(1, args.jobs))
        for name, img in images:
            all_series[name] = curves_for(tolm, name, img, work, pool, cache.get(name) if cache else None, baseline,
                                          args.only_q)
            print(f"\n## {name} ({img.shape[1]} x {img.shape[0]})")
            print("codec              setting      bpp   PSNR-Y   SSIM-Y")
            for label, points in all_series[name].items():
                for bpp, p, s, setting in points:
                    print(f"{label:<18} {setting:<8} {bpp:7.3f} {p:8.2f} {s:8.4f}")

        pairs = [("TOLM -Q", "baseline -Q"), ("TOLM -Q", "TOLM -V"), ("TOLM -Q", "cjpeg -optimize"),
                 ("TOLM -Q", "cwebp"), ("TOLM -V", "cjpeg -optimize")]
        pairs = [p for p in pairs if any(p[0] in s and p[1] in s for s in all_series.values())]
        metrics = [("PSNR-Y", lambda p: (p[0], p[1])), ("SSIM-Y", lambda p: (p[0], ssim_db(p[2])))]
        for metric, point in metrics:
            print(f"\n## Bjontegaard rate on {metric} (negative: fewer bits at equal {metric})\n")
            print("image".ljust(14) + "".join(f"{t} vs {r}".rjust(32) for t, r in pairs))
            overall = {pair: [] for pair in pairs}
            for name, series in all_series.items():
                line = name.ljust(14)
                for t, r in pairs:
                    if t in series and r in series:
                        v = bd_rate([point(p) for p in series[r]], [point(p) for p in series[t]])
                        if not math.isnan(v):
                            overall[(t, r)].append(v)
                        line += f"{v:31.2f}%"
                    else:
                        line += "skipped".rjust(32)
                print(line)
            line = "geomean".ljust(14)
            for pair in pairs:
                v = overall[pair]
                g = (math.exp(sum(math.log(1 + x / 100) for x in v) / len(v)) - 1) * 100 if v else float("nan")
                line += f"{g:31.2f}%"
            print(line)
        if args.reuse and not cache:
            import json
            json.dump(all_series, open(args.reuse, "w"))
        lowest = {name: min(p[0] for p in s["TOLM -Q"]) for name, s in all_series.items()}
        print("\nlowest rate of TOLM -Q (bpp): " + ", ".join(f"{n} {b:.3f}" for n, b in lowest.items()))
        falls = [f"{name} {a[3]}..{b[3]}" for name, s in all_series.items()
                 for a, b in zip(*(lambda by_n: (by_n, by_n[1:]))(sorted(s["TOLM -Q"], key=lambda p: int(p[3][2:]))))
                 if b[0] <= a[0]]
        print("rate of TOLM -Q rises with n on every image: " + ("yes" if not falls else "NO: " + ", ".join(falls)))
        if args.plot != "none":
            plot({n: {l: p for l, p in s.items() if l != "baseline -Q"} for n, s in all_series.items()}, args.plot)
        if args.speed:
            speed(tolm, images, work, args.rounds, args.core)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
