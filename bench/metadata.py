#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""What the extension block costs: bytes and time.

Makes 20 photos with an ICC profile and EXIF, reproducibly: the corpus
photographs, whole and cut six ways each (the first 20), saved as JPEG
(quality 92) with a profile of Debian's icc-profiles-free (the .icc files
under /usr/share/color/icc, taken in name order and in turn) and EXIF of a
camera's usual fields (make, model, time, orientation 1, exposure). Then:

- bytes: each photo encoded by `TOLM e` with its metadata (the default) and
  with --metadata none; what the block costs beyond the profile's and EXIF's
  own bytes;
- time: the CPU time of the 20 encodes in one run of the program, with and
  without the block, and of the 20 decodes of each set, interleaved round
  after round on one pinned core (-T1);
- --keep-size: the bytes of each photo padded to the block grid against
  cropped (BMP inputs, so nothing but the size differs).

Needs Pillow (python3-pil) and the profiles (icc-profiles-free). Prints
markdown tables; the figures in docs/performance.md come from it.

    /usr/bin/python3 bench/metadata.py --tolm build/release/TOLM [--rounds 15] [--core 3]
"""

import argparse
import glob
import io
import os
import resource
import statistics
import subprocess
import tempfile

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sources():
    shared = os.path.join(ROOT, "..", "shared", "corpus")
    folder = shared if os.path.isdir(shared) else os.path.join(ROOT, "tests", "corpus")
    return sorted(glob.glob(os.path.join(folder, "*.bmp")))


def cuts(image):
    """The image whole and cut six ways, most of a size off the block grid."""
    w, h = image.size
    boxes = [(0, 0, w, h), (0, 0, w * 3 // 4 + 3, h * 3 // 4 + 1), (w // 4, h // 4, w - 5, h - 3),
             (0, h // 3, w - 1, h - 7), (w // 5, 0, w - 2, h * 2 // 3 + 5), (w // 8, h // 8, w * 7 // 8, h * 7 // 8),
             (3, 5, w // 2 + 3, h // 2 + 6)]
    return [image.crop(box) for box in boxes]


def camera_exif(index):
    exif = Image.Exif()
    exif[0x010F] = "Example Camera Co."  # Make
    exif[0x0110] = f"Model {index % 4 + 1}"  # Model
    exif[0x0132] = f"2026:0{index % 9 + 1}:1{index % 10} 12:34:56"  # DateTime
    exif[0x0112] = 1  # Orientation
    exif[0x0131] = "firmware 1.0"  # Software
    exif[0x829A] = (1, 125)  # ExposureTime
    exif[0x829D] = (28, 10)  # FNumber
    return exif


def make_photos(folder, profiles):
    photos = []
    for source in sources():
        with Image.open(source) as opened:
            for cut in cuts(opened.convert("RGB")):
                n = len(photos)
                if n == 20:
                    break
                profile_path = profiles[n % len(profiles)]
                with open(profile_path, "rb") as f:
                    profile = f.read()
                path = os.path.join(folder, f"photo{n:02d}.jpg")
                exif = camera_exif(n)
                cut.save(path, quality=92, icc_profile=profile, exif=exif)
                # The bytes the reader keeps: EXIF from its TIFF header on.
                raw = exif.tobytes()
                exif_bytes = len(raw) - 6 if raw.startswith(b"Exif\x00\x00") else len(raw)
                photos.append({"path": path, "size": cut.size, "profile": os.path.basename(profile_path),
                               "icc": len(profile), "exif": exif_bytes, "source": cut})
    return photos


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed(cmd):
    """The command's CPU time (user and system) in seconds: on a loaded
    machine the wall time mostly measures the wait for a core."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run(cmd)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(ROOT, "build", "release", "TOLM"))
    parser.add_argument("--profiles", default="/usr/share/color/icc", help="a folder searched for .icc files")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--core", type=int, default=3, help="the core the timed runs are pinned to")
    args = parser.parse_args()
    def rgb_profile(path):
        with open(path, "rb") as f:
            head = f.read(20)
        return len(head) == 20 and head[16:20] == b"RGB "

    profiles = sorted(p for p in glob.glob(os.path.join(args.profiles, "**", "*.icc"), recursive=True)
                      if os.path.getsize(p) < 1 << 20 and rgb_profile(p))
    if not profiles:
        raise SystemExit(f"no .icc profiles under {args.profiles} (Debian package icc-profiles-free)")
    tolm = os.path.abspath(args.tolm)
    pin = ["taskset", "-c", str(args.core)]
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; profiles from {args.profiles}")

    with tempfile.TemporaryDirectory() as folder:
        photos = make_photos(folder, profiles)
        print(f"\n{len(photos)} photos, JPEG quality 92, each with a profile and EXIF\n")
        print("| photo | size | profile | ICC bytes | EXIF bytes | TLM bytes, none | with metadata | "
              "block beyond the data |")
        print("|---|---|---|---|---|---|---|---|")
        beyond_all = []
        for p in photos:
            p["none"] = os.path.join(folder, os.path.basename(p["path"]) + ".none.tlm")
            p["all"] = os.path.join(folder, os.path.basename(p["path"]) + ".all.tlm")
            run([tolm, "e", "-T1", "--metadata", "none", p["path"], p["none"]])
            run([tolm, "e", "-T1", p["path"], p["all"]])
            none, full = os.path.getsize(p["none"]), os.path.getsize(p["all"])
            beyond = full - none - p["icc"] - p["exif"]
            beyond_all.append(beyond)
            w, h = p["size"]
            print(f"| {os.path.basename(p['path'])} | {w} x {h} | {p['profile']} | {p['icc']} | {p['exif']} | "
                  f"{none} | {full} | {beyond} |")
        print(f"\nblock beyond its data: {min(beyond_all)} to {max(beyond_all)} bytes "
              f"(two chunks: at most 16 + 2 x 12 = 40 allowed)")

        # Time: all 20 photos in one run of the program (--out-dir), the run
        # without the block and the run with it in turn, round after round,
        # on one core; the ratio of each round's pair, and its median.
        inputs = [p["path"] for p in photos]
        dirs = {kind: os.path.join(folder, kind) for kind in ("none", "all", "none-d", "all-d")}
        for d in dirs.values():
            os.makedirs(d)
        flags = {"none": ["--metadata", "none"], "all": []}
        files = {kind: [p[kind] for p in photos] for kind in ("none", "all")}
        ratio_e, ratio_d = [], []
        for _ in range(args.rounds):
            t = {kind: timed(pin + [tolm, "e", "-T1", "--quiet", *flags[kind], "--out-dir", dirs[kind], *inputs])
                 for kind in ("none", "all")}
            ratio_e.append(t["all"] / t["none"])
            t = {kind: timed(pin + [tolm, "d", "-T1", "--quiet", "--out-dir", dirs[kind + "-d"], *files[kind]])
                 for kind in ("none", "all")}
            ratio_d.append(t["all"] / t["none"])
        print(f"\nCPU time with the block / without, all {len(photos)} photos in one run each, {args.rounds} "
              f"interleaved rounds pinned to core {args.core} (-T1); median ratio (min to max):")
        print(f"- encode: {statistics.median(ratio_e):.3f} ({min(ratio_e):.3f} to {max(ratio_e):.3f})")
        print(f"- decode to BMP: {statistics.median(ratio_d):.3f} ({min(ratio_d):.3f} to {max(ratio_d):.3f})")

        # --keep-size against cropping, from BMP inputs.
        print("\n| photo | size | cropped bytes | --keep-size bytes | cost |")
        print("|---|---|---|---|---|")
        costs = []
        for p in photos:
            bmp = p["path"] + ".bmp"
            p["source"].save(bmp)
            run([tolm, "e", "-T1", bmp, bmp + ".crop.tlm"])
            run([tolm, "e", "-T1", "--keep-size", bmp, bmp + ".kept.tlm"])
            cropped, kept = os.path.getsize(bmp + ".crop.tlm"), os.path.getsize(bmp + ".kept.tlm")
            cost = kept / cropped - 1
            costs.append(cost)
            w, h = p["size"]
            print(f"| {os.path.basename(p['path'])} | {w} x {h} | {cropped} | {kept} | {100 * cost:+.2f} % |")
        print(f"\n--keep-size: {100 * min(costs):+.2f} % to {100 * max(costs):+.2f} %, "
              f"median {100 * statistics.median(costs):+.2f} %")
    print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
