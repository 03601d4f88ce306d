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
for path in ./usr/bin/tonecalc ./usr/share/man/man1/tonecalc.1.gz; do
    grep -q " $path\$" <<< "$contents" || { echo "$path is not in $tool:" >&2; echo "$contents" >&2; exit 1; }
done
grep -q " ./usr/include/tessel/tessel.h\$" <<< "$(dpkg-deb -c "$dev")" || { echo "no header in $dev" >&2; exit 1; }
depends=$(dpkg-deb -f "$tool" Depends)
grep -q "libc6" <<< "$depends" || { echo "Depends was not computed from the binary: '$depends'" >&2; exit 1; }
[ "$(dpkg-deb -f "$tool" Maintainer)" = "The tonecalc project <tonecalc@invalid>" ]
gzip -t "$out"/_CPack_Packages/*/DEB/*/tonecalc/usr/share/man/man1/tonecalc.1.gz
echo "packages: $(basename "$tool") (Depends: $depends), $(basename "$dev")"
