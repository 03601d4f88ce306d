#!/usr/bin/env bash
# tonecalc under valgrind memcheck: no memory error on any path, everything
# freed after a complete run, no allocation that grows with the rows.
# usage: memcheck.sh TONECALC SAMPLE_IMAGE [SAMPLE_PNG]
set -euo pipefail
tonecalc=$1
sample=$2
png=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full --suppressions="$(dirname "$0")/valgrind.supp")

# Complete runs free every block, in raw, plain and bitmap encodings.
printf 'P2\n3 2\n65535\n0 100 250\n5 1 3\n' > "$work/plain.pgm"
printf 'P4\n10 2\n\x5a\x3f\x00\x40' > "$work/bits.pbm"
images=("$sample" "$work/plain.pgm" "$work/bits.pbm")
cut_images=("$sample")
# PNG too where it is built in: libpng's state must go with the streams.
if [ -n "$png" ] && "$tonecalc" -adder 0 "$png" > /dev/null 2>&1; then
    images+=("$png")
    cut_images+=("$png")
fi
for image in "${images[@]}"; do
    "${memcheck[@]}" --errors-for-leak-kinds=all "$tonecalc" -multiplier 1.5 "$image" > /dev/null
done

# A failure ends the process with its rows still in use; nothing may be lost.
for image in "${cut_images[@]}"; do
    head -c 1000 "$image" > "$work/cut"
    status=0
    "${memcheck[@]}" --errors-for-leak-kinds=definite,indirect "$tonecalc" -adder 1 "$work/cut" \
        > /dev/null 2> "$work/cut.err" || status=$?
    if [ "$status" != 1 ]; then
        echo "$image cut short ended with status $status under memcheck:" >&2
        cat "$work/cut.err" >&2
        exit 1
    fi
done

# The number of allocations does not depend on the height.
allocations() {
    { printf 'P5\n50 %d\n255\n' "$1"; head -c $((50 * $1)) /dev/zero; } > "$work/rows.pgm"
    valgrind "$tonecalc" -adder 1 "$work/rows.pgm" 2>&1 > /dev/null | sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p'
}
few=$(allocations 10)
many=$(allocations 2000)
if [ -z "$few" ] || [ "$few" != "$many" ]; then
    echo "allocations for 10 rows: '$few', for 2000 rows: '$many'" >&2
    exit 1
fi
echo "memcheck: clean; $few allocations for 10 rows and for 2000"
