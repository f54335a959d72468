#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Deblocking on decode: what `TOLM d --deblock` gains, and what it costs.

    /usr/bin/python3 bench/deblock.py [--tolm build/release/TOLM] [--images DIR ...] [--held-out]
        [--mosaics 2x2 6x4] [--q 10 20 30 40 50 60 70 80 90] [--rounds 7] [--core 3]

Encodes every image at each -Q point with the rate-distortion encoder,
decodes each file exactly and with --deblock, and prints per image and on
average the BD-rate of the deblocked decode against the exact one (cubic fit
of log rate against PSNR-Y, and against SSIM-Y in decibels, as
bench/rd_curves.py measures them), its gain in PSNR-Y at each point and the
worst point. Then times the decodes of the largest image's -Q30 and -Q70
files on one core (taskset), exact and deblocked, with the fastest kernels
and with TOLM_KERNELS=plain, interleaved round after round, and prints the
median ratios of CPU time (user and system) against the exact decode.

--images takes folders of 24-bit BMP files; --held-out adds photographs the
project was never tuned on, from the data of Debian's python3-skimage when
installed (read with Pillow). Without either, the corpus photos and their
mosaics (--mosaics, 2x2 by default), on which the filter was tuned. Needs numpy (python3-numpy).
"""
import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rd_curves as rc  # noqa: E402

# Photographs among the scikit-image data: a street scene, a rocket launch,
# a man with a camera (grey) and a lawn (a texture, grey).
HELD_OUT = ["motorcycle_left.png", "rocket.jpg", "camera.png", "grass.png"]
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"


def held_out_images():
    from PIL import Image

    images = []
    for name in HELD_OUT:
        path = os.path.join(SKIMAGE_DATA, name)
        if not os.path.exists(path):
            continue
        img = np.asarray(Image.open(path).convert("RGB"))
        h, w = img.shape[0] // 8 * 8, img.shape[1] // 8 * 8
        images.append((os.path.splitext(name)[0], np.ascontiguousarray(img[:h, :w])))
    if not images:
        sys.exit(f"no held-out photographs: install python3-skimage (its data in {SKIMAGE_DATA})")
    return images


def cpu_seconds(argv, env=None):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(rc.ROOT, "build", "release", "TOLM"))
    parser.add_argument("--images", nargs="*", default=[])
    parser.add_argument("--held-out", action="store_true")
    parser.add_argument("--mosaics", nargs="*", default=["2x2"], help="mosaics of the corpus photos, ACROSSxDOWN")
    parser.add_argument("--q", nargs="*", type=int, default=[10, 20, 30, 40, 50, 60, 70, 80, 90])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--core", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=6)
    args = parser.parse_args()
    tolm = os.path.abspath(args.tolm)
    if args.held_out or args.images:
        images = (held_out_images() if args.held_out else []) + rc.load_images(args.images, [])
    else:
        mosaics = [tuple(int(v) for v in m.split("x")) for m in args.mosaics]
        images = rc.load_images([os.path.join(rc.ROOT, "tests", "corpus")], mosaics)
    work = tempfile.mkdtemp(prefix="tolm-deblock-")

    def point(name, q):
        img = dict(images)[name]
        stem = os.path.join(work, f"{name}.{q}")
        subprocess.run([tolm, "e", "-T1", "--quiet", f"-Q{q}", os.path.join(work, name + ".bmp"), stem + ".tlm"],
                       check=True)
        out = []
        for flags in ([], ["--deblock"]):
            subprocess.run([tolm, "d", "-T1", "--quiet", *flags, stem + ".tlm", stem + ".out.bmp"], check=True)
            decoded = rc.read_bmp(stem + ".out.bmp")
            out.append((os.path.getsize(stem + ".tlm") * 8.0 / (img.shape[0] * img.shape[1]), rc.psnr_y(img, decoded),
                        rc.ssim_db(rc.ssim_y(img, decoded))))
        return out

    for name, img in images:
        rc.write_bmp(os.path.join(work, name + ".bmp"), img)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {(n, q): pool.submit(point, n, q) for n, _ in images for q in args.q}
        res = {k: f.result() for k, f in futures.items()}

    print(f"-Q points {args.q}")
    print()
    print("| image | BD-rate PSNR-Y | BD-rate SSIM-Y | PSNR-Y gain by -Q (dB) | worst point |")
    print("|---|---|---|---|---|")
    all_p, all_s, worst_all = [], [], 99.0
    for name, img in images:
        exact = [res[(name, q)][0] for q in args.q]
        deblocked = [res[(name, q)][1] for q in args.q]
        bp = rc.bd_rate([p[:2] for p in exact], [p[:2] for p in deblocked])
        bs = rc.bd_rate([(p[0], p[2]) for p in exact], [(p[0], p[2]) for p in deblocked])
        gains = [d[1] - e[1] for e, d in zip(exact, deblocked)]
        worst = min(gains)
        worst_all = min(worst_all, worst)
        all_p.append(bp)
        all_s.append(bs)
        print(f"| {name} ({img.shape[1]} x {img.shape[0]}) | {bp:+.2f} % | {bs:+.2f} % | "
              f"{' '.join(f'{g:+.2f}' for g in gains)} | {worst:+.3f} dB |")
    print(f"| mean | **{np.mean(all_p):+.2f} %** | **{np.mean(all_s):+.2f} %** | | {worst_all:+.3f} dB |")

    # Decode time, on the largest image.
    name = max(images, key=lambda i: i[1].shape[0] * i[1].shape[1])[0]
    print()
    print(f"decode time on one core ({name}), median of {args.rounds} interleaved rounds, against the exact decode:")
    plain = dict(os.environ, TOLM_KERNELS="plain")
    for q in (30, 70):
        tlm = os.path.join(work, f"{name}.{q}.tlm")
        if not os.path.exists(tlm):
            subprocess.run([tolm, "e", "-T1", "--quiet", f"-Q{q}", os.path.join(work, name + ".bmp"), tlm], check=True)
        settings = [("exact", [], None), ("deblock", ["--deblock"], None), ("exact, plain kernels", [], plain),
                    ("deblock, plain kernels", ["--deblock"], plain)]
        times = {label: [] for label, _, _ in settings}
        for _ in range(args.rounds):
            for label, flags, env in settings:
                # Ten decodes a run: a decode of a small image is short beside starting a process.
                argv = ["taskset", "-c", str(args.core), "/bin/sh", "-c",
                        "; ".join(f"'{tolm}' d -T1 --quiet {' '.join(flags)} '{tlm}' /dev/null" for _ in range(10))]
                times[label].append(cpu_seconds(argv, env))
        base = statistics.median(times["exact"])
        base_plain = statistics.median(times["exact, plain kernels"])
        print(f"  -Q{q}: deblock {statistics.median(times['deblock']) / base:.2f}x, "
              f"with the plain kernels {statistics.median(times['deblock, plain kernels']) / base_plain:.2f}x "
              f"(of the plain exact decode); exact decode {base / 10 * 1000:.1f} ms")


if __name__ == "__main__":
    main()
