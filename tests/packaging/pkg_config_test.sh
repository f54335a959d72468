#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# A C program built the way the documentation says, with
#   cc prog.c $(pkg-config --cflags --libs tolm)
# against TOLM installed under a temporary prefix that is then moved (the
# pkg-config file must find the libraries from where it is), and run as a
# user would run it: with LD_LIBRARY_PATH for the shared libraries, and on
# its own when linked statically with `pkg-config --static`.
# Usage: pkg_config_test.sh BUILD_DIR WORK_DIR PROGRAM.c CC PKG_CONFIG CMAKE
set -eu
build=$1 work=$2 program=$3 cc=$4 pkg_config=$5 cmake=$6

rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix=$work/moved
pc=$(dirname "$(find "$prefix" -name tolm.pc)")
libdir=$(realpath "$(dirname "$pc")")
export PKG_CONFIG_PATH="$pc"
# Only the moved tree may serve: nothing of the machine's own.
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR LD_LIBRARY_PATH

fail() {
  echo "pkg_config_test: $*" >&2
  exit 1
}

# The flags must lead into the moved tree.
[ "$(realpath "$("$pkg_config" --variable=libdir tolm)")" = "$(realpath "$libdir")" ] ||
  fail "libdir is $("$pkg_config" --variable=libdir tolm), not $libdir"
[ -f "$("$pkg_config" --variable=includedir tolm)/tolm/tolm_c.h" ] ||
  fail "includedir $("$pkg_config" --variable=includedir tolm) holds no tolm/tolm_c.h"

# The codec alone is tolm; the image-file library is tolm-imageio, over it.
case " $("$pkg_config" --libs tolm) " in *" -ltolm_imageio "*) fail "tolm.pc links the image-file library" ;; esac
case " $("$pkg_config" --libs tolm-imageio) " in *" -ltolm_imageio"*" -ltolm "*) ;;
  *) fail "tolm-imageio.pc gives '$("$pkg_config" --libs tolm-imageio)'" ;;
esac

# Shared: the program needs libtolm.so.0 and finds it with LD_LIBRARY_PATH.
# shellcheck disable=SC2046
"$cc" -o "$work/shared" "$program" $("$pkg_config" --cflags --libs tolm)
LD_LIBRARY_PATH=$libdir ldd "$work/shared" | grep -q "libtolm\.so\.0 => $libdir/" ||
  fail "the shared build does not load libtolm.so.0 from $libdir"
LD_LIBRARY_PATH=$libdir "$work/shared" || fail "the shared build failed"

# Static: everything in the program, which runs without the tree; the codec
# alone needs neither libpng nor libjpeg.
case " $("$pkg_config" --static --libs tolm) " in *" -lpng"*|*" -ljpeg"*) fail "a static codec link needs image libraries" ;; esac
# shellcheck disable=SC2046
"$cc" -static -o "$work/static" "$program" $("$pkg_config" --static --cflags --libs tolm)
if objdump -p "$work/static" | grep -q NEEDED; then fail "the static build needs shared libraries"; fi
rm -rf "$prefix"
"$work/static" || fail "the static build failed"
rm -rf "$work"
