#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds a host against
# it twice, with find_package and with pkg-config, and runs both.
set -euo pipefail
build=$1
source=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -L "$work/prefix/lib/liborvasdk.so"
test -f "$work/prefix/include/orvasdk.h"

cmake -S "$source/tests/install" -B "$work/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake/consumer"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
test "$(pkg-config --modversion orvasdk)" = "$version"
cc -o "$work/consumer-pc" "$source/tests/install/consumer.c" $(pkg-config --cflags --libs orvasdk)
LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer-pc"
