#!/usr/bin/env bash
# cpack -G DEB makes a tonecalc package with the binary, its manual page
# compressed as Debian does and dependencies taken from the binary, and a
# libtessel-dev package with the library and its one header.
# usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log" >&2; exit 1; }
tool=$(ls "$out"/tonecalc_*.deb)
dev=$(ls "$out"/libtessel-dev_*.deb)
contents=$(dpkg-deb -c "$tool")
for path in ./usr/bin/tonecalc ./usr/share/man/man1/tonecalc.1.gz ./usr/share/tonecalc/slurm/tonecalc-array.sbatch; do
    grep -q " $path\$" <<< "$contents" || { echo "$path is not in $tool:" >&2; echo "$contents" >&2; exit 1; }
done
grep -q " ./usr/include/tessel/tessel.h\$" <<< "$(dpkg-deb -c "$dev")" || { echo "no header in $dev" >&2; exit 1; }
depends=$(dpkg-deb -f "$tool" Depends)
grep -q "libc6" <<< "$depends" || { echo "Depends was not computed from the binary: '$depends'" >&2; exit 1; }
[ "$(dpkg-deb -f "$tool" Maintainer)" = "The tonecalc project <tonecalc@invalid>" ]
gzip -t "$out"/_CPack_Packages/*/DEB/*/tonecalc/usr/share/man/man1/tonecalc.1.gz
# Each module's package, unpacked beside tonecalc's: the program finds it
# where it lies, and reads a HEIF through it.
modules=""
for deb in "$out"/tonecalc-*.deb; do
    [ -e "$deb" ] || continue
    name=$(dpkg-deb -f "$deb" Package)
    grep -q "tonecalc (= " <<< "$(dpkg-deb -f "$deb" Depends)" || { echo "$name does not depend on tonecalc" >&2; exit 1; }
    dpkg-deb -x "$deb" "$out/root"
    modules+=" $name"
done
if [ -n "$modules" ] && command -v heif-enc > /dev/null; then
    dpkg-deb -x "$tool" "$out/root"
    grep -q libheif <<< "$(dpkg-deb -f "$out"/tonecalc-heif_*.deb Depends)" ||
        { echo "tonecalc-heif's Depends were not computed from its module" >&2; exit 1; }
    examples=$(dirname "$0")/../examples
    heif-enc -q 50 -o "$out/in.heic" "$examples/sample.png" > /dev/null
    heif-enc -A -q 50 -o "$out/in.avif" "$examples/sample.png" > /dev/null
    "$out/root/usr/bin/tonecalc" -multiplier 1.2 "$out/in.heic" > "$out/out.heic"
    "$out/root/usr/bin/tonecalc" -multiplier 1.2 "$out/in.avif" > "$out/out.avif"
    [ "$(head -c 12 "$out/out.heic" | tail -c 8)" = ftypheic ] && [ "$(head -c 12 "$out/out.avif" | tail -c 8)" = ftypavif ] ||
        { echo "the packaged tonecalc wrote no HEIF or no AVIF" >&2; exit 1; }
    if command -v ppm2tiff > /dev/null && command -v cwebp > /dev/null; then
        ppm2tiff -c lzw "$examples/sample.ppm" "$out/in.tif"
        cwebp -quiet "$examples/sample.png" -o "$out/in.webp"
        "$out/root/usr/bin/tonecalc" -multiplier 1.2 "$out/in.tif" > "$out/out.tif"
        "$out/root/usr/bin/tonecalc" -multiplier 1.2 "$out/in.webp" > "$out/out.webp"
        [ "$(head -c 2 "$out/out.tif")" = II ] && [ "$(head -c 4 "$out/out.webp")" = RIFF ] ||
            { echo "the packaged tonecalc wrote no TIFF or no WebP" >&2; exit 1; }
    fi
fi
# No packaged file names the build tree, where a module could be planted.
mkdir -p "$out/all"
for deb in "$out"/*.deb; do dpkg-deb -x "$deb" "$out/all"; done
if grep -r -l -a -F "$(cd "$build" && pwd -P)" "$out/all"; then
    echo "the packaged files above name the build tree" >&2
    exit 1
fi
echo "packages: $(basename "$tool") (Depends: $depends), $(basename "$dev"),$modules"
