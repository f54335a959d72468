#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Peak memory of standard input against the same file by name.

    /usr/bin/python3 bench/stdin_memory.py --tolm build/release/TOLM [--baseline OTHER_TOLM]
                                           [--image corpus.bmp] [--rounds 3]

Makes a 4000 x 3000 BMP from the image given (tiled; the sample image by
default) and its PNG, JPEG and TLM files, then measures with /usr/bin/time -v
the peak resident size of each command, by name, with the file redirected in
(<) and through a pipe (cat |), and of 2 GB of zeros through a pipe (refused
after its first bytes). Rounds are interleaved, the median kept. Prints a
Markdown table; with --baseline, a column for that build too.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_kib(command: str) -> int:
    done = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command], capture_output=True, text=True)
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise RuntimeError(f"no peak for {command}: {done.stderr}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tolm", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--image", default=os.path.join(HERE, "..", "examples", "sample.bmp"))
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    from PIL import Image

    builds = [("this build", os.path.abspath(arguments.tolm))]
    if arguments.baseline:
        builds.append(("baseline", os.path.abspath(arguments.baseline)))
    with tempfile.TemporaryDirectory() as work:
        with Image.open(arguments.image) as tile:
            tile = tile.convert("RGB")
            big = Image.new("RGB", (4000, 3000))
            for y in range(0, 3000, tile.height):
                for x in range(0, 4000, tile.width):
                    big.paste(tile, (x, y))
        big.save(os.path.join(work, "big.bmp"))
        big.save(os.path.join(work, "big.png"))
        big.save(os.path.join(work, "big.jpg"), quality=90)
        subprocess.run([builds[0][1], "e", "--quiet", "big.bmp", "big.tlm"], cwd=work, check=True)
        cases = []
        for source, command, output in (("big.bmp", "e", "o.tlm"), ("big.png", "e", "o.tlm"),
                                        ("big.jpg", "e", "o.tlm"), ("big.tlm", "d", "o.bmp")):
            cases += [(f"{command} {source}", f"BIN {command} {source} {output}"),
                      (f"{command} - < {source}", f"BIN {command} - {output} < {source}"),
                      (f"cat {source} | {command} -", f"cat {source} | BIN {command} - {output}")]
        cases += [("2 GB of zeros | e -", "head -c 2000000000 /dev/zero | BIN e - o.tlm"),
                  ("2 GB of zeros | d -", "head -c 2000000000 /dev/zero | BIN d - o.bmp")]
        peaks = {(name, case): [] for name, _ in builds for case, _ in cases}
        for _ in range(arguments.rounds):
            for case, command in cases:
                for name, binary in builds:
                    line = command.replace("BIN e", f"{binary} e --quiet").replace("BIN d", f"{binary} d --quiet")
                    peaks[(name, case)].append(peak_kib(f"cd {work} && {line}"))
    print("| command | " + " | ".join(f"peak, {name} (MiB)" for name, _ in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for case, _ in cases:
        row = [f"{statistics.median(peaks[(name, case)]) / 1024:.1f}" for name, _ in builds]
        shown = case.replace("|", "\\|")
        print(f"| `{shown}` | " + " | ".join(row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
