#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# file(1) with the installed magic entry tells a TLM file, its size and its
# MIME type, and does not take for one a file that only starts with "TLM".
# Usage: magic_test.sh TOLM MAGIC SAMPLE.bmp WORK_DIR
set -eu
tolm=$1 magic=$2 sample=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
"$tolm" e "$sample" "$work/sample.tlm" >/dev/null
said=$(file -b -m "$magic" "$work/sample.tlm")
[ "$said" = "TLM compressed image, 448 x 296" ] || { echo "file says '$said'" >&2; exit 1; }
mime=$(file -b --mime-type -m "$magic" "$work/sample.tlm")
[ "$mime" = image/x-tlm ] || { echo "file --mime-type says '$mime'" >&2; exit 1; }
printf 'TLM is a word\n' >"$work/text.tlm"
case $(file -b -m "$magic" "$work/text.tlm") in TLM*) echo "a text file is taken for a TLM file" >&2; exit 1 ;; esac
rm -rf "$work"
