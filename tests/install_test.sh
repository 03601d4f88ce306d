#!/usr/bin/env bash
# Installs the build into a new prefix and builds examples/describe against
# it both ways a program of one's own would, with find_package(tessel) and
# with pkg-config (static), then runs each on the sample images.
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > /dev/null
for f in bin/tonecalc share/man/man1/tonecalc.1 share/tonecalc/slurm/tonecalc-array.sbatch include/tessel/tessel.h; do
    [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
pc=$(find "$prefix" -name tessel.pc)
config=$(find "$prefix" -name tesselConfig.cmake)
[ -n "$pc" ] && [ -n "$config" ] && [ -n "$(find "$prefix" -name 'libtessel.*')" ] ||
    { echo "the library, its CMake package or its pkg-config file is missing" >&2; exit 1; }
# The public header is the whole interface.
if [ "$(find "$prefix/include" -type f | wc -l)" != 1 ]; then
    echo "more than tessel.h was installed:" >&2
    find "$prefix/include" -type f >&2
    exit 1
fi
"$prefix/bin/tonecalc" -multiplier 1.5 "$source/examples/sample.ppm" > "$prefix/out.ppm"

expect() {  # program, image, description
    local got
    got=$("$1" "$2")
    if [ "$got" != "$3" ]; then
        echo "$1 $2 printed '$got', not '$3'" >&2
        exit 1
    fi
}

cmake -S "$source/examples/describe" -B "$prefix/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
cmake --build "$prefix/with-cmake" > /dev/null
expect "$prefix/with-cmake/describe" "$source/examples/sample.ppm" "P6 96 x 64, 3 samples a pixel, maxval 255"

export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046 # the flags are words
c++ -std=c++20 -o "$prefix/with-pkg-config" "$source/examples/describe/describe.cpp" \
    $(pkg-config --cflags --libs --static tessel)
# A program outside a bin folder beside lib/tessel is told where the modules are.
export TESSEL_MODULE_PATH=$prefix/lib/tessel
expect "$prefix/with-pkg-config" "$source/examples/sample.ppm" "P6 96 x 64, 3 samples a pixel, maxval 255"
if grep -q libpng "$pc"; then
    "$prefix/bin/tonecalc" -multiplier 1.5 "$source/examples/sample.png" > "$prefix/out.png"
    expect "$prefix/with-cmake/describe" "$prefix/out.png" "PNG 96 x 64, 3 samples a pixel, maxval 255"
    expect "$prefix/with-pkg-config" "$prefix/out.png" "PNG 96 x 64, 3 samples a pixel, maxval 255"
fi
# Each format of a module, through the installed program and a program of
# one's own, made by the codec libraries' own tools where they are here.
if [ -d "$prefix/lib/tessel" ]; then
    make_input() {  # kind, file
        case $1 in
            HEIF) command -v heif-enc > /dev/null && heif-enc -q 50 -o "$2" "$source/examples/sample.png" > /dev/null ;;
            AVIF) command -v heif-enc > /dev/null && heif-enc -A -q 50 -o "$2" "$source/examples/sample.png" > /dev/null ;;
            TIFF) command -v ppm2tiff > /dev/null && ppm2tiff -c lzw "$source/examples/sample.ppm" "$2" > /dev/null ;;
            WebP) command -v cwebp > /dev/null && cwebp -quiet "$source/examples/sample.png" -o "$2" ;;
        esac
    }
    for kind in HEIF AVIF TIFF WebP; do
        in="$prefix/in.$kind"
        make_input $kind "$in" || continue
        "$prefix/bin/tonecalc" -multiplier 1.2 "$in" > "$prefix/out.$kind"
        described=$([ $kind = AVIF ] && echo HEIF || echo $kind)
        expect "$prefix/with-cmake/describe" "$prefix/out.$kind" "$described 96 x 64, 3 samples a pixel, maxval 255"
        expect "$prefix/with-pkg-config" "$prefix/out.$kind" "$described 96 x 64, 3 samples a pixel, maxval 255"
    done
fi
unset TESSEL_MODULE_PATH
# No installed file holds the build tree's path, and the installed program
# looks for a module only where the install put it: with the installed HEIF
# module hidden, a HEIF is not read, though the build tree holds a working
# module where older builds looked.
if grep -r -l -a -F "$(cd "$build" && pwd -P)" "$prefix" --exclude-dir=with-cmake --exclude='with-pkg-config' --exclude='out.*' --exclude='in.*'; then
    echo "the installed files above name the build tree" >&2
    exit 1
fi
if [ -e "$prefix/lib/tessel/tessel_heif.so" ] && [ -e "$prefix/in.HEIF" ] && [ -e "$build/lib/tessel/tessel_heif.so" ]; then
    mv "$prefix/lib/tessel/tessel_heif.so" "$prefix/hidden.so"
    if said=$("$prefix/bin/tonecalc" -multiplier 1.2 "$prefix/in.HEIF" 2>&1 > /dev/null); then
        echo "the installed tonecalc read a HEIF without its installed module" >&2
        exit 1
    fi
    [ "$said" = "tonecalc: The input is a HEIF image, and HEIF support is not installed" ] ||
        { echo "with its HEIF module hidden, the installed tonecalc said: $said" >&2; exit 1; }
    mv "$prefix/hidden.so" "$prefix/lib/tessel/tessel_heif.so"
fi
echo "installed into a new prefix; describe built with find_package and with pkg-config; no build-tree path"
