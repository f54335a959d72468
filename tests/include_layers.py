#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks that includes between the folders of src/ run one way only.

Each folder may include the folders listed for it (and itself) and the public
headers under include/tolm; anything else is a layering fault. Prints the
folder-to-folder include graph.
"""
import os
import re
import sys

ALLOWED = {
    "cli": set(),
    "api": {"rd", "encoder", "decoder", "selfsim", "format", "colour", "dsp", "io"},
    "imageio": {"format", "io"},
    # The rate-distortion encoder starts from the standard encoder's choices.
    "rd": {"encoder", "selfsim", "format", "colour", "dsp", "io"},
    "encoder": {"selfsim", "format", "colour", "dsp", "io"},
    "decoder": {"format", "colour", "dsp", "io"},
    "selfsim": {"format", "colour", "dsp", "io"},
    "format": {"io"},
    "colour": {"dsp", "io"},
    "dsp": set(),
    "io": set(),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main():
    src = sys.argv[1]
    graph = {}
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            faults.append(f"{folder}: a folder the layering does not know")
            continue
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), encoding="utf-8") as f:
                for target in INCLUDE.findall(f.read()):
                    if target in (folder, "tolm"):
                        continue
                    graph.setdefault(folder, set()).add(target)
                    if target not in ALLOWED[folder]:
                        faults.append(f"{folder}/{name} includes {target}/")
    for folder in sorted(graph):
        print(f"{folder} -> {', '.join(sorted(graph[folder]))}")
    for fault in faults:
        print("layering fault:", fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
