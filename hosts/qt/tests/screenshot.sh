#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A screenshot of a Qt viewer showing a TLM file through the plug-in of a
# build tree, on a virtual X display:
#   hosts/qt/tests/screenshot.sh BUILD_DIR FILE.tlm OUT.png [VIEWER]
# VIEWER defaults to qimgv (Debian package qimgv); Xvfb (xvfb) and
# ImageMagick's import (imagemagick-6.q16) take the picture.
set -euo pipefail
build=$1 file=$2 out=$3 viewer=${4:-qimgv}
export QT_PLUGIN_PATH=$build/hosts/qt/plugins
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x700x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
home=$(mktemp -d)
HOME=$home XDG_CONFIG_HOME=$home/.config "$viewer" "$file" >/dev/null 2>&1 &
shown=$!
trap 'kill "$shown" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; rm -rf "$home"' EXIT
sleep 4
import-im6.q16 -window root "$out"
echo "$out"
