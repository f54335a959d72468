#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The Debian package `cpack -G DEB` makes of the build: it holds exactly
# what `cmake --install` installs, under /usr; it depends on the package of
# every shared library its binaries load; its shlibs file names the
# libraries; and what it unpacks works: the program encodes and decodes, and
# a C program builds through its pkg-config file and runs on its libraries.
# Usage: deb_test.sh BUILD_DIR WORK_DIR CPACK CMAKE SAMPLE.bmp PROGRAM.c CC PKG_CONFIG VERSION [MANPAGE...]
set -eu
build=$1 work=$2 cpack=$3 cmake=$4 sample=$5 program=$6 cc=$7 pkg_config=$8 version=$9
shift 9

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb')
[ "$(echo "$deb" | wc -w)" = 1 ] || fail "cpack made '$deb', not one .deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolm ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is $(field Architecture)"

# The contents: what an install under /usr writes, nothing more or less.
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sort) >"$work/installed"
dpkg-deb -c "$deb" | grep -v '^d' | sed 's/ -> .*//' | awk '{print $NF}' | sort >"$work/packaged"
diff "$work/installed" "$work/packaged" >"$work/contents.diff" || {
  cat "$work/contents.diff" >&2
  fail "the package does not hold what the install writes (< installed, > packaged)"
}
# The libraries' folder: /usr/lib, or Debian's multiarch one below it.
lib=$(grep -E '^\./usr/lib/([^/]+/)?libtolm\.so\.0$' "$work/packaged" | sed 's|/libtolm\.so\.0$||')
[ -n "$lib" ] || fail "the package lacks libtolm.so.0"
for path in ./usr/bin/TOLM "$lib/libtolm_imageio.so.0" "$lib/libtolm.so" "$lib/libtolm.a" \
  ./usr/include/tolm/tolm.h ./usr/include/tolm/tolm_c.h ./usr/include/tolm/imageio.h ./usr/include/tolm/version.h \
  "$lib/pkgconfig/tolm.pc" "$lib/cmake/tolm/tolmConfig.cmake" ./usr/share/bash-completion/completions/TOLM; do
  grep -qx "$path" "$work/packaged" || fail "the package lacks $path"
done
for page in "$@"; do
  name=$(basename "$page")
  grep -qx "./usr/share/man/man${name##*.}/$name.gz" "$work/packaged" || fail "the package lacks the manual page $name"
done

# The package that holds a library, by the path the loader gives or the
# file it leads to, with or without the merged /usr.
owner_of() {
  real=$(realpath "$1")
  for path in "$1" "$real" "${real#/usr}" "/usr$1"; do
    if found=$(dpkg -S "$path" 2>/dev/null); then
      echo "${found%%:*}"
      return 0
    fi
  done
  return 1
}

# Every shared library the binaries need comes from a package in Depends.
dpkg-deb -x "$deb" "$work/root"
root=$work/root
libdir=$root/${lib#./}
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for binary in "$root/usr/bin/TOLM" "$libdir"/lib*.so.*.*; do
  loaded=$(LD_LIBRARY_PATH=$libdir ldd "$binary")
  for needed in $(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}'); do
    case $needed in libtolm*)
      [ -e "$libdir/$needed" ] || fail "$(basename "$binary") needs $needed, which the package lacks"
      continue ;;
    esac
    path=$(echo "$loaded" | awk -v n="$needed" '$1 == n && $2 == "=>" {print $3} $1 ~ "/" n "$" {print $1}')
    [ -n "$path" ] || fail "$(basename "$binary") needs $needed, which is not found"
    owner=$(owner_of "$path") || fail "no package holds $path, which $(basename "$binary") needs"
    echo "$depends" | grep -qx "$owner" || fail "$(basename "$binary") needs $needed of $owner, not in Depends: $(field Depends)"
  done
done
dpkg-deb --info "$deb" shlibs | grep -q "^libtolm 0 tolm" || fail "the shlibs file does not name libtolm 0"
dpkg-deb --info "$deb" shlibs | grep -q "^libtolm_imageio 0 tolm" || fail "the shlibs file does not name libtolm_imageio 0"

# What it unpacks works where it is unpacked.
LD_LIBRARY_PATH=$libdir "$root/usr/bin/TOLM" e "$sample" "$work/sample.tlm" >/dev/null
LD_LIBRARY_PATH=$libdir "$root/usr/bin/TOLM" d "$work/sample.tlm" "$work/sample.bmp" >/dev/null
[ -s "$work/sample.bmp" ] || fail "the packaged program made no image"
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$cc" -o "$work/c_program" "$program" $("$pkg_config" --cflags --libs tolm)
LD_LIBRARY_PATH=$libdir "$work/c_program" || fail "a C program on the packaged library failed"
rm -rf "$work"
