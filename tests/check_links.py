#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Checks the relative links of the project's Markdown files.

    check_links.py ROOT

Every relative link, image and reference definition (and an HTML href or
src) must name a file or folder of the project, inside ROOT; one with a
#fragment into a Markdown file must name a heading of it (as the web view
makes anchors: lower case, punctuation dropped, spaces as hyphens, -1, -2 for
repeats) or an explicit id. Links in code are not links. Web addresses are
not fetched. "Of the project" means tracked by git, or not ignored by it,
when ROOT is a git checkout: a link into the build folder exists here but not
in a fresh clone. Elsewhere every file under ROOT counts but build folders.
Prints each broken link as FILE:LINE: TARGET: why, and exits with 1 if any.
First the checker tries itself on a small tree it writes, with known good and
broken links, and fails if it does not name exactly the broken ones.
"""
import os
import re
import subprocess
import sys
import tempfile
import unicodedata
import urllib.parse

SKIPPED_DIRS = {".git", "build", "node_modules"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
INLINE = re.compile(r"!?\[[^\]]*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*\"([^\"]+)\"", re.I)
EXPLICIT_ID = re.compile(r"<[a-z]+\b[^>]*?\b(?:id|name)\s*=\s*\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)


def project_files(root):
    """The project's files relative to root, and whether git said so."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-prefix"], capture_output=True,
                             check=True, text=True).stdout.strip()
        if top == "":
            files = {f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(root, f))}
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    files = set()
    for folder, dirs, names in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_DIRS and not d.startswith("build"))
        for name in names:
            files.add(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return files


def plain_heading(text):
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), text)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    return re.sub(r"[*_]{1,3}(\S.*?)[*_]{1,3}", r"\1", text)


def slug(text):
    kept = []
    for c in plain_heading(text).strip().lower():
        if c.isalnum() or c in " -_" or unicodedata.category(c).startswith("M"):
            kept.append(c)
    return "".join(kept).replace(" ", "-")


def read_markdown(path):
    """The lines outside code blocks (others blank, to keep line numbers)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    kept, fence = [], None
    for line in lines:
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)[0] * len(m.group(1))
            kept.append("")
        elif fence is not None:
            if line.strip().startswith(fence) and line.strip().strip(fence[0]) == "":
                fence = None
            kept.append("")
        else:
            kept.append(line)
    return kept


def anchors(lines):
    seen, result = {}, set()
    previous = ""
    for line in lines:
        heading = None
        m = ATX.match(line)
        if m:
            heading = m.group(2)
        elif SETEXT.match(line) and previous.strip() and not ATX.match(previous):
            heading = previous
        if heading is not None:
            base = slug(heading)
            n = seen.get(base, 0)
            seen[base] = n + 1
            result.add(base if n == 0 else f"{base}-{n}")
        result.update(EXPLICIT_ID.findall(line))
        previous = line
    return result


def links(lines):
    for number, line in enumerate(lines, 1):
        text = CODE_SPAN.sub("code", line)
        for pattern in (INLINE, REFERENCE, HTML):
            for target in pattern.findall(text):
                yield number, target.strip("<>")


def broken_links(root):
    """Each broken link under root as "FILE:LINE: TARGET: why", and the
    number of Markdown files read."""
    root = os.path.abspath(root)
    files = project_files(root)
    folders = {os.path.dirname(f) for f in files}
    for f in list(folders):
        while f:
            f = os.path.dirname(f)
            folders.add(f)
    markdown = sorted(f for f in files if f.lower().endswith(".md"))
    cache = {}

    def anchors_of(name):
        if name not in cache:
            cache[name] = anchors(read_markdown(os.path.join(root, name)))
        return cache[name]

    faults = []
    for name in markdown:
        for number, target in links(read_markdown(os.path.join(root, name))):
            if SCHEME.match(target) or target.startswith("//"):
                continue
            where = f"{name}:{number}: {target}"
            path, _, fragment = target.partition("#")
            path = urllib.parse.unquote(path)
            if path.startswith("/"):
                faults.append(f"{where}: an absolute path; links are relative to the file")
                continue
            resolved = os.path.normpath(os.path.join(os.path.dirname(name), path)).replace(os.sep, "/")
            if resolved == "." and path:
                resolved = ""
            if resolved.startswith("../") or resolved == "..":
                faults.append(f"{where}: leaves the project")
                continue
            if path == "":
                resolved = name
            if resolved not in files and resolved.rstrip("/") not in folders:
                reason = "exists here but not in a fresh clone" if os.path.exists(os.path.join(root, resolved)) \
                    else "no such file or folder"
                faults.append(f"{where}: {reason}")
                continue
            if fragment and resolved.lower().endswith(".md") and fragment not in anchors_of(resolved):
                faults.append(f"{where}: {resolved} has no heading or id '{fragment}'")
    return faults, len(markdown)


def self_test():
    """The checker on a tree with known good and broken links: whether it
    named exactly the broken ones."""
    files = {
        "README.md": """# Top

See [the guide](docs/guide.md), [its part](docs/guide.md#part-two-b), ![a picture](pic.png),
[here](#top), [a folder](docs/), <a href="docs/guide.md#the-rate-encoder--qn">and</a>,
[the web](https://example.org/nowhere.md) and `[code](missing-in-code.md)`.
[ref]: docs/guide.md#part-two-b-1

```sh
[in a block](missing-in-block.md)
```

Broken: [a](docs/missing.md), [b](docs/guide.md#no-such-part), [c](#nowhere),
[d](../outside.md), [e](/abs.md), [f](build/made.md)
""",
        "docs/guide.md": """# Guide

## Part *two* (b)
## Part two (b)
## The rate encoder (`-Qn`)
""",
        "pic.png": "",
        "build/made.md": "# Made\n",
    }
    broken = {"docs/missing.md", "docs/guide.md#no-such-part", "#nowhere", "../outside.md", "/abs.md",
              "build/made.md"}
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        faults, _ = broken_links(root)
    reported = {fault.split(": ")[1] for fault in faults if fault.startswith("README.md:")}
    if reported == broken and len(faults) == len(broken):
        return True
    print("the link checker is wrong on its own test tree:")
    print(f"  missed {sorted(broken - reported)}, wrongly reported {sorted(reported - broken)}")
    return False


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not self_test():
        return 1
    faults, files = broken_links(sys.argv[1])
    for fault in faults:
        print(fault)
    print(f"{files} Markdown files, {len(faults)} broken links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
