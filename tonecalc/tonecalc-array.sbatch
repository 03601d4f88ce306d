#!/bin/sh
# tonecalc over a list of images as one Slurm job array:
#   sbatch --array=0-99 --cpus-per-task=8 tonecalc-array.sbatch [-0] LIST OUT OPERATION VALUE
# LIST holds one path a line (NUL-separated with -0), each absolute or
# relative to the folder sbatch ran in. Each task takes a contiguous block of
# the list and runs SLURM_CPUS_PER_TASK tonecalc processes at a time on it.
# The output of IN is OUT/IN (an absolute IN without its leading slashes);
# a path with a '..' component is refused. An output that exists is left as
# it is; a new one appears whole or not at all, so submitting the same line
# again finishes what is left. Each failure goes to
# OUT/.tonecalc-failed/ARRAYJOB_TASK.tsv as "path<TAB>message", and makes the
# task's status 1. TONECALC names the program where it is not on the PATH.

me='tonecalc-array'
usage() {
    echo "usage: sbatch --array=0-N [--cpus-per-task=C] $me [-0] LIST OUT OPERATION VALUE" >&2
    exit 2
}
nul=false
if [ "${1-}" = -0 ]; then
    nul=true
    shift
fi
[ $# -ge 3 ] || usage
list=$1 outdir=$2
shift 2
case $outdir in
    '') usage ;;
    */) ;;
    *) outdir=$outdir/ ;;
esac

# Paths are relative to where sbatch ran; the job itself may have been sent
# elsewhere with --chdir.
if [ -n "${SLURM_SUBMIT_DIR-}" ]; then
    cd "$SLURM_SUBMIT_DIR" || exit 2
fi
[ -f "$list" ] && [ -r "$list" ] || { echo "$me: cannot read the list '$list'" >&2; exit 2; }

# This task's place among the tasks. Only a range (0-99, 0-99%10, 1-50:2)
# gives every line to exactly one task; a list of ids such as 1,5,7 cannot.
if [ -n "${SLURM_ARRAY_TASK_ID-}" ]; then
    id=$SLURM_ARRAY_TASK_ID
    min=${SLURM_ARRAY_TASK_MIN:-$id}
    max=${SLURM_ARRAY_TASK_MAX:-$id}
    step=${SLURM_ARRAY_TASK_STEP:-1}
    tasks=${SLURM_ARRAY_TASK_COUNT:-1}
    if [ $(((max - min) / step + 1)) -ne "$tasks" ] || [ $(((id - min) % step)) -ne 0 ]; then
        echo "$me: --array must be a range such as 0-99, 0-99%10 or 0-98:2, not a list of ids" >&2
        exit 2
    fi
    task=$(((id - min) / step))
    job=${SLURM_ARRAY_JOB_ID:-${SLURM_JOB_ID:-$$}}_$id
else
    id=0 task=0 tasks=1
    job=${SLURM_JOB_ID:-$$}_0
fi
if [ -n "${SLURM_CPUS_PER_TASK-}" ]; then
    cpus=$SLURM_CPUS_PER_TASK
elif [ -n "${SLURM_JOB_ID-}" ]; then
    cpus=1
else
    cpus=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
fi

# The number of entries: separators, and one more for a last entry without.
if $nul; then
    total=$(tr -cd '\000' < "$list" | wc -c)
    last_open=$(tail -c 1 "$list" | tr -d '\000' | wc -c)
else
    total=$(tr -cd '\n' < "$list" | wc -c)
    last_open=$(tail -c 1 "$list" | tr -d '\n' | wc -c)
fi
total=$((total + last_open))
# Contiguous blocks whose sizes differ by one at most, lines first to last.
first=$((task * total / tasks + 1))
last=$(((task + 1) * total / tasks))

started=$(date +%s)
failed_list=${outdir}.tonecalc-failed/$job.tsv
summary() {  # done skipped failed
    if [ "$first" -le "$last" ]; then
        lines="lines $first to $last of $total"
    else
        lines="none of the $total lines"
    fi
    echo "$me: task $task of $tasks (job $job): $lines: $1 done, $2 skipped, $3 failed, $(($(date +%s) - started)) s"
}
if [ "$first" -gt "$last" ]; then
    summary 0 0 0
    exit 0
fi

tonecalc=${TONECALC:-tonecalc}
if ! command -v "$tonecalc" > /dev/null 2>&1; then
    echo "$me: '$tonecalc' is not found on $(uname -n); set TONECALC to its path on the compute nodes" >&2
    exit 2
fi
# tonecalc checks its command line before it reads: a wrong operation is
# told once here rather than once a file.
refused=$("$tonecalc" "$@" < /dev/null 2>&1 > /dev/null)
case $refused in
    *"The input is empty"*) ;;
    *) echo "$me: $tonecalc $*: ${refused:-does not read an image}" >&2; exit 2 ;;
esac
mkdir -p -- "${outdir}.tonecalc-failed" || exit 2
# A requeued task does its share again: its earlier list would repeat.
rm -f -- "$failed_list"
work=${TMPDIR:-/tmp}/$me.$job.$$
(umask 077 && mkdir -- "$work") || exit 2
trap 'rm -rf -- "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
: > "$work/tally"

# One input; its arguments are the operation, then the path. Each result is
# one line of the tally. The output is written in a folder of its own
# beside it, .NAME.tonecalc-part, and linked into place, which fails rather
# than replace a file: a killed run leaves at most that folder, which the
# next run removes by name, and a second writer of the same output (a path
# named twice) can take away the other's folder but never publish its half
# file.
worker='
n=$# i=1
for a do
    if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; else p=$a; fi
    i=$((i + 1))
done
shift "$n"
[ -n "$p" ] || exit 0
tab=$(printf "\t")
nl="
"
escape() {
    case $1 in
        *\\* | *"$tab"* | *"$nl"*) printf "%sx\n" "$1" | sed "$TC_ESCAPE" | awk "$TC_JOIN" ;;
        *) printf "%sx" "$1" ;;
    esac
}
fail() {
    shown=$(escape "$p") && message=$(escape "$1")
    printf "%s\t%s\n" "${shown%x}" "${message%x}" >> "$TC_FAILED"
    echo failed >> "$TC_WORK/tally"
    exit 0
}
first_line() { sed -n "1{s/^tonecalc: //;p;}" "$1"; }

rel=
set -f
IFS=/
for c in $p; do
    case $c in
        "" | .) ;;
        ..) fail "The path has a .. component, which could lead outside the output folder" ;;
        *) rel=${rel:+$rel/}$c ;;
    esac
done
unset IFS
set +f
case $rel in
    "") fail "The path names no file" ;;
    .tonecalc-failed | .tonecalc-failed/*) fail "The path would write into the folder of failure lists" ;;
esac
out=$TC_OUT$rel
case $rel in
    */*) dir=${out%/*} ;;
    *) dir=${TC_OUT%/} ;;
esac
part=$dir/.${out##*/}.tonecalc-part
if [ -e "$out" ] || [ -h "$out" ]; then
    [ ! -d "$part" ] || rm -rf -- "$part"
    echo skipped >> "$TC_WORK/tally"
    exit 0
fi
err=$TC_WORK/err.$$
[ -d "$dir" ] || mkdir -p -- "$dir" 2> "$err" || fail "$(first_line "$err")"
[ ! -e "$part" ] || rm -rf -- "$part"
mkdir -- "$part" 2> "$err" || fail "$(first_line "$err")"
tmp=$part/$TC_JOB.$$
trap "rm -f -- \"\$tmp\"; rmdir -- \"\$part\" 2> /dev/null; exit 143" TERM
trap "rm -f -- \"\$tmp\"; rmdir -- \"\$part\" 2> /dev/null; exit 130" INT
# "-" alone would be standard input.
case $p in
    -) in=./- ;;
    *) in=$p ;;
esac
"$TC_TONECALC" "$@" -- "$in" < /dev/null > "$tmp" 2> "$err"
status=$?
if [ "$status" -eq 0 ]; then
    ln -- "$tmp" "$out" 2> "$err"
    status=$?
    rm -f -- "$tmp"
    rmdir -- "$part" 2> /dev/null
    if [ "$status" -eq 0 ]; then
        echo done >> "$TC_WORK/tally"
    elif [ -e "$out" ]; then
        echo skipped >> "$TC_WORK/tally"
    else
        fail "$(first_line "$err")"
    fi
    exit 0
fi
rm -f -- "$tmp"
rmdir -- "$part" 2> /dev/null
message=$(first_line "$err")
[ -n "$message" ] || message="tonecalc ended with status $status"
fail "$message"
'
# A path or message with a backslash, tab or newline is written escaped,
# as \\, \t and \n, so that each failure stays one line of two fields.
TC_ESCAPE='s/\\/\\\\/g; s/'"$(printf '\t')"'/\\t/g'
# shellcheck disable=SC2089 # awk's program, its quotes meant
TC_JOIN='NR > 1 { printf "\\n" } { printf "%s", $0 }'
# shellcheck disable=SC2090
export TC_ESCAPE TC_JOIN TC_OUT="$outdir" TC_TONECALC="$tonecalc" TC_FAILED="$failed_list" TC_WORK="$work" TC_JOB="$job"
if $nul; then
    tr '\n\000' '\000\n' < "$list" | sed -n "${first},${last}p;${last}q" | tr '\n\000' '\000\n'
else
    sed -n "${first},${last}p;${last}q" "$list" | tr '\n' '\000'
fi | xargs -0 -n 1 -P "$cpus" sh -c "$worker" "$me" "$@"

finished=$(grep -c '^done$' "$work/tally")
skipped=$(grep -c '^skipped$' "$work/tally")
failed=$(grep -c '^failed$' "$work/tally")
summary "$finished" "$skipped" "$failed"
[ "$failed" -eq 0 ] || { echo "$me: the failures are listed in $failed_list" >&2; exit 1; }
exit 0
