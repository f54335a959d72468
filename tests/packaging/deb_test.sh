#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages `cpack -G DEB` makes of the build, one per install
# component: together they hold exactly what `cmake --install` installs,
# under /usr, each file in one package; the libraries are in the multiarch
# folder, each runtime library in a package named for its SONAME with a
# shlibs file and the ldconfig trigger instead of maintainer scripts; each
# package depends on the package of every shared library its binaries
# load, and only the desktop package on gdk-pixbuf; lintian finds no error
# and no warning. Then, as root, the packages are installed together, each
# is used (the program, a C program through `pkg-config tolm`, `import
# tolm`, the thumbnailer through the pixbuf loader, convert through the
# ImageMagick coder, file(1) with the magic entry) and all are purged,
# leaving nothing behind.
# Usage: deb_test.sh BUILD_DIR WORK_DIR CPACK CMAKE SAMPLE.bmp PROGRAM.c CC PKG_CONFIG VERSION PACKAGES [MANPAGE...]
# PACKAGES: the packages expected, separated by commas (empty entries ignored).
set -eu
build=$1 work=$2 cpack=$3 cmake=$4 sample=$5 program=$6 cc=$7 pkg_config=$8 version=$9
shift 9
expected=$(echo "$1" | tr ',' '\n' | sed '/^$/d' | sort)
shift

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=$(find "$work/out" -maxdepth 1 -name '*.deb' | sort)
made=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done | sort)
[ "$made" = "$expected" ] || fail "cpack made the packages '$(echo $made)', not '$(echo $expected)'"
deb_of() { find "$work/out" -maxdepth 1 -name "$1_*.deb"; }
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
for package in $made; do
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version is $(field "$package" Version), not $version"
  [ "$(field "$package" Architecture)" = "$(dpkg --print-architecture)" ] || fail "$package: Architecture"
done

# The contents: what an install under /usr writes, each file in one package.
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sort) >"$work/installed"
for package in $made; do
  dpkg-deb -c "$(deb_of "$package")" | grep -v '^d' | sed 's/ -> .*//' | awk '{print $NF}' | sort >"$work/$package.files"
done
cat "$work"/*.files | sort >"$work/packaged"
diff "$work/installed" "$work/packaged" >"$work/contents.diff" || {
  cat "$work/contents.diff" >&2
  fail "the packages do not hold what the install writes, once each (< installed, > packaged)"
}
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=./usr/lib/$arch
holds() { grep -qx "$2" "$work/$1.files" || fail "$1 lacks $2"; }
holds libtolm0 "$lib/libtolm.so.0"
holds libtolm-imageio0 "$lib/libtolm_imageio.so.0"
for path in "$lib/libtolm.so" "$lib/libtolm_imageio.so" "$lib/libtolm.a" "$lib/libtolm_imageio.a" \
  ./usr/include/tolm/tolm.h ./usr/include/tolm/tolm_c.h ./usr/include/tolm/imageio.h ./usr/include/tolm/version.h \
  "$lib/pkgconfig/tolm.pc" "$lib/pkgconfig/tolm-imageio.pc" "$lib/cmake/tolm/tolmConfig.cmake"; do
  holds libtolm-dev "$path"
done
for path in ./usr/bin/TOLM ./usr/share/bash-completion/completions/TOLM ./usr/share/tolm/tolm.magic; do
  holds tolm "$path"
done
for page in "$@"; do
  name=$(basename "$page")
  holds tolm "./usr/share/man/man${name##*.}/$name.gz"
done
for package in $made; do
  holds "$package" "./usr/share/doc/$package/copyright"
  holds "$package" "./usr/share/doc/$package/changelog.gz"
done
if echo "$made" | grep -qx python3-tolm; then
  grep -q '^\./usr/lib/python3/dist-packages/tolm/_tolm\..*\.so$' "$work/python3-tolm.files" ||
    fail "python3-tolm does not put the module in /usr/lib/python3/dist-packages"
  for need in python3 python3-numpy; do
    field python3-tolm Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$need" ||
      fail "python3-tolm does not depend on $need"
  done
fi

# The runtime libraries: shlibs with a minimum version, the ldconfig
# trigger, no maintainer script.
for pair in libtolm:libtolm0 libtolm_imageio:libtolm-imageio0; do
  name=${pair%%:*} package=${pair#*:}
  deb=$(deb_of "$package")
  dpkg-deb --info "$deb" shlibs | grep -qx "$name 0 $package (>= $version)" ||
    fail "the shlibs of $package is not '$name 0 $package (>= $version)': $(dpkg-deb --info "$deb" shlibs)"
  dpkg-deb --info "$deb" triggers | grep -qx 'activate-noawait ldconfig' || fail "$package has no ldconfig trigger"
done
for package in $made; do
  scripts=$(dpkg-deb --ctrl-tarfile "$(deb_of "$package")" | tar t | grep -E 'preinst|postinst|prerm|postrm' || true)
  [ -z "$scripts" ] || fail "$package has maintainer scripts: $scripts"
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

# Every shared library a package's binaries need comes from a package in
# its Depends; only the desktop, libvips and GIMP packages need gdk-pixbuf or
# GLib.
dpkg-deb -x "$(deb_of libtolm0)" "$work/root"
dpkg-deb -x "$(deb_of libtolm-imageio0)" "$work/root"
libdir=$work/root/usr/lib/$arch
for package in $made; do
  dpkg-deb -x "$(deb_of "$package")" "$work/unpacked-$package"
  depends=$(field "$package" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  case $package in tolm-desktop | tolm-vips | tolm-gimp) ;; *)
    if echo "$depends" | grep -qE '^(libgdk-pixbuf|libglib)'; then fail "$package depends on gdk-pixbuf or GLib"; fi ;;
  esac
  for binary in $(find "$work/unpacked-$package" -type f \( -perm -u+x -o -name '*.so*' \) ! -name '*.py'); do
    objdump -p "$binary" >/dev/null 2>&1 || continue
    loaded=$(LD_LIBRARY_PATH=$libdir ldd "$binary")
    for needed in $(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}'); do
      case $needed in
        libtolm.so.*) echo "$depends" | grep -qx libtolm0 || fail "$package needs $needed but not libtolm0"; continue ;;
        libtolm_imageio.so.*) echo "$depends" | grep -qx libtolm-imageio0 || fail "$package needs $needed"; continue ;;
      esac
      path=$(echo "$loaded" | awk -v n="$needed" '$1 == n && $2 == "=>" {print $3} $1 ~ "/" n "$" {print $1}')
      [ -n "$path" ] || fail "$(basename "$binary") needs $needed, which is not found"
      owner=$(owner_of "$path") || fail "no package holds $path, which $(basename "$binary") needs"
      echo "$depends" | grep -qx "$owner" ||
        fail "$(basename "$binary") of $package needs $needed of $owner, not in Depends: $(field "$package" Depends)"
    done
  done
done

# What the libraries' packages unpack works where it is unpacked.
PKG_CONFIG_PATH=$work/unpacked-libtolm-dev/usr/lib/$arch/pkgconfig "$pkg_config" --exists tolm-imageio ||
  fail "tolm-imageio.pc does not resolve tolm.pc"

# lintian, the packager's check: no error and no warning.
if command -v lintian >/dev/null 2>&1; then
  lintian --no-tag-display-limit $debs >"$work/lintian.log" 2>&1 || true
  if grep -E '^(E|W): ' "$work/lintian.log" >"$work/lintian.found"; then
    cat "$work/lintian.found" >&2
    fail "lintian reports errors or warnings"
  fi
else
  echo "deb_test: lintian not found: the packages are not checked by it" >&2
fi

# Installed together on this machine, used and purged: as root only, one
# run at a time, and only where none of them is installed already.
if [ "$(id -u)" != 0 ] || ! command -v dpkg >/dev/null 2>&1; then
  echo "deb_test: not root: the packages are not installed" >&2
  rm -rf "$work"
  exit 0
fi
for package in $made; do
  if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "deb_test: $package is installed on this machine: the packages are not installed again" >&2
    rm -rf "$work"
    exit 0
  fi
done
exec 9>/var/lock/tolm-deb-test.lock
flock 9
purge() { dpkg -P $made >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P failed"; }; }
dpkg -i $debs >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; dpkg -P $made >/dev/null 2>&1; fail "dpkg -i failed"; }
status=0
(
  set -e
  cd "$work"
  env -i PATH=/usr/bin:/bin TOLM e "$sample" used.tlm >/dev/null
  env -i PATH=/usr/bin:/bin TOLM d used.tlm used.bmp >/dev/null
  [ -s used.bmp ] || fail "the installed program made no image"
  flags=$(env -i PATH=/usr/bin:/bin "$pkg_config" --cflags --libs tolm)
  [ "$(echo $flags)" = "-ltolm" ] || fail "pkg-config --cflags --libs tolm gives '$flags', not -ltolm"
  # shellcheck disable=SC2086
  "$cc" -o c_program "$program" $flags
  objdump -p c_program | grep -q 'NEEDED.*libtolm\.so\.0' || fail "the C program does not load libtolm.so.0"
  if objdump -p c_program | grep -qE 'NEEDED.*(libpng|libjpeg)'; then fail "the C program needs libpng or libjpeg"; fi
  env -i PATH=/usr/bin:/bin ./c_program >/dev/null || fail "the C program on the installed library failed"
  file -m /usr/share/tolm/tolm.magic used.tlm | grep -q 'TLM compressed image, 448 x 296' ||
    fail "file(1) with the magic entry says: $(file -m /usr/share/tolm/tolm.magic used.tlm)"
  if echo "$made" | grep -qx python3-tolm; then
    env -i PATH=/usr/bin:/bin /usr/bin/python3 -c "if True:
      import numpy, tolm
      assert tolm.__file__.startswith('/usr/lib/python3/dist-packages/'), tolm.__file__
      assert tolm.decode(tolm.encode(numpy.full((16, 16, 3), 90, numpy.uint8))).shape == (16, 16, 3)" ||
      fail "the installed Python module does not work from /usr/lib/python3/dist-packages"
  fi
  if echo "$made" | grep -qx tolm-desktop && command -v gdk-pixbuf-thumbnailer >/dev/null 2>&1; then
    env -i PATH=/usr/bin:/bin gdk-pixbuf-thumbnailer -s 64 used.tlm thumbnail.png || fail "the thumbnailer failed"
    file thumbnail.png | grep -q 'PNG image data, 64 x' || fail "the thumbnail is $(file thumbnail.png)"
  fi
  if echo "$made" | grep -qx tolm-imagemagick && command -v convert >/dev/null 2>&1; then
    env -i PATH=/usr/bin:/bin convert used.tlm magick.png || fail "convert cannot read a TLM file"
    env -i PATH=/usr/bin:/bin convert magick.png -quality 40 magick.tlm || fail "convert cannot write a TLM file"
    env -i PATH=/usr/bin:/bin TOLM e -Q40 magick.png cli.tlm >/dev/null
    cmp -s magick.tlm cli.tlm || fail "convert -quality 40 does not write the bytes of TOLM e -Q40"
  fi
  if echo "$made" | grep -qx tolm-vips && command -v vips >/dev/null 2>&1; then
    env -i PATH=/usr/bin:/bin vips copy used.tlm vips.png || fail "vips cannot read a TLM file"
    env -i PATH=/usr/bin:/bin vips copy vips.png 'vips.tlm[Q=40]' || fail "vips cannot write a TLM file"
    env -i PATH=/usr/bin:/bin TOLM e -Q40 vips.png vips-cli.tlm >/dev/null
    cmp -s vips.tlm vips-cli.tlm || fail "vips with Q=40 does not write the bytes of TOLM e -Q40"
  fi
) || status=$?
purge
for package in $made; do
  if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'installed'; then fail "$package is still installed"; fi
done
sed 's|^\./|/|' "$work/packaged" | while read -r path; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after dpkg -P"
done
[ "$status" = 0 ] || exit "$status"
rm -rf "$work"
