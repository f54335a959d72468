#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The private-prefix recipe of docs/desktop.md, run as written in a scratch
# HOME, then what the page says a user can do with it: encode, make a
# thumbnail through gdk-pixbuf, tell the MIME type, convert through
# ImageMagick, import the Python module, each from the private prefix.
# Usage: private_prefix.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -euo pipefail
source_dir=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/home"
recipe=$(sed -n '/^<!-- private-prefix -->$/,/^<!-- \/private-prefix -->$/p' "$source_dir/docs/desktop.md" |
  sed '/^<!--/d; /^```/d')
[ -n "$recipe" ] || { echo "docs/desktop.md holds no private-prefix recipe" >&2; exit 1; }
fail() {
  echo "private_prefix: $*" >&2
  exit 1
}
(
  export HOME=$work/home BUILD=$build
  unset GDK_PIXBUF_MODULE_FILE MAGICK_CODER_MODULE_PATH PYTHONPATH PKG_CONFIG_PATH LD_LIBRARY_PATH
  eval "$recipe" >"$work/install.log"
  cd "$work"
  cp "$source_dir/examples/sample.bmp" photo.bmp
  [ "$(command -v TOLM)" = "$HOME/.local/tolm/bin/TOLM" ] || fail "TOLM is $(command -v TOLM)"
  TOLM e photo.bmp photo.tlm >/dev/null 2>&1
  gdk-pixbuf-thumbnailer -s 128 photo.tlm thumb.png || fail "no thumbnail"
  file thumb.png | grep -q 'PNG image data, 128 x' || fail "the thumbnail is $(file thumb.png)"
  gio info -a standard::content-type photo.tlm | grep -q 'image/x-tlm' || fail "gio does not know image/x-tlm"
  if command -v convert >/dev/null 2>&1 && [ -n "$(find "$HOME/.local/tolm" -name tlm.so)" ]; then
    convert photo.tlm photo-back.png || fail "convert cannot read the TLM file"
    identify photo.tlm | grep -q 'TLM 448x296' || fail "identify says $(identify photo.tlm)"
  fi
  if [ -d "$HOME/.local/tolm/lib/python3.11/dist-packages/tolm" ]; then
    case $(/usr/bin/python3 -c "import tolm; print(tolm.__file__)") in
      "$HOME"/.local/tolm/*) ;;
      *) fail "python3 imports tolm from $(/usr/bin/python3 -c 'import tolm; print(tolm.__file__)')" ;;
    esac
  fi
)
rm -rf "$work"
