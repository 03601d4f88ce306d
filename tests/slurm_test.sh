#!/usr/bin/env bash
# The job array script on a one-node Slurm cluster of this test's own (its
# own munged, slurmctld and slurmd, in a temporary folder, on free ports):
# the README's Slurm recipe as written but for its sizes, on pictures of
# every format the build has; then a task cancelled and one killed in the
# middle of their work, and the same line again finishing the rest.
# usage: slurm_test.sh TONECALC MAKE_FIXTURE README JOB_SCRIPT FORMATS
# FORMATS: the build's optional formats, comma-separated (png,jpeg,tiff,...).
set -euo pipefail
export LC_ALL=C
tonecalc=$1 make_fixture=$2 readme=$3 job_script=$4 formats=",$5,"
me=slurm_test
skip() { echo "$me: skipped: $*"; exit 77; }
fail() { echo "$me: $*" >&2; exit 1; }
case $job_script in *[!A-Za-z0-9/._+-]*) fail "the path $job_script needs quoting" ;; esac

# The daemons are in sbin, which a plain user's PATH may not have.
PATH=$PATH:/usr/sbin
for tool in munged slurmctld slurmd sbatch scontrol scancel squeue sinfo python3; do
    command -v "$tool" > /dev/null || skip "$tool is not installed (Debian packages slurm-wlm, munge and python3)"
done
[ "$(id -u)" = 0 ] || skip "slurmd runs jobs as their user only as root"
cores=$(nproc)
[ "$cores" -ge 2 ] || skip "two CPUs are needed for tasks of two"

dir=$(mktemp -d "${TMPDIR:-/tmp}/tonecalc-slurm.XXXXXX")
# munged wants a socket folder that everyone can search.
chmod 755 "$dir"
# The job script's own temporary folders too.
export TMPDIR=$dir/tmp
mkdir "$TMPDIR"
export SLURM_CONF=$dir/slurm.conf
munged_pid='' slurmctld_pid='' slurmd_pid='' watchdog_pid='' jobs=''
finish() {
    set +e
    cd /
    [ -z "$watchdog_pid" ] || kill "$watchdog_pid" 2> /dev/null
    if [ -n "$slurmctld_pid" ]; then
        # A job's slurmstepd outlives slurmd: the jobs go first.
        [ -z "$jobs" ] || scancel $jobs 2> /dev/null
        for _ in $(seq 100); do
            [ -z "$(squeue -h -o %i 2> /dev/null)" ] && break
            sleep 0.2
        done
    fi
    for pid in $slurmd_pid $slurmctld_pid $munged_pid; do
        kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null
    done
    sweep
    rm -rf "$dir"
}
# What still works in this test's folder (a job's slurmstepd in the spool,
# its processes and the clients in the submit folder) is this test's.
sweep() {
    for proc in /proc/[0-9]*; do
        case $(readlink "$proc/cwd" 2> /dev/null) in
            "$dir" | "$dir"/*) [ "${proc#/proc/}" = "$BASHPID" ] || kill -9 "${proc#/proc/}" 2> /dev/null ;;
        esac
    done
}
trap finish EXIT
trap 'exit 1' INT TERM HUP
show_logs() { tail -n 30 "$dir"/*.log >&2 || true; }

# ---- The cluster.
mkdir -m 755 "$dir/munge"
mkdir -m 700 "$dir/key" "$dir/state" "$dir/spool"
head -c 1024 /dev/urandom > "$dir/key/munge.key"
chmod 600 "$dir/key/munge.key"
socket=$dir/munge/munge.socket
munged -F --socket="$socket" --key-file="$dir/key/munge.key" --pid-file="$dir/munge/munged.pid" \
    --seed-file="$dir/key/munged.seed" --log-file="$dir/munged.log" > "$dir/munged.out" 2>&1 &
munged_pid=$!
for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$munged_pid" 2> /dev/null || { cat "$dir/munged.out" >&2; fail "munged did not start"; }
    sleep 0.1
done
[ -S "$socket" ] || fail "munged made no socket"

free_ports() {
    python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))'
}
host=$(hostname -s)
start_slurm() {
    read -r ctld_port slurmd_port < <(free_ports)
    cat > "$SLURM_CONF" << EOF
ClusterName=tonecalc-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
MinJobAge=600
ReturnToService=2
KillWait=10
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cores RealMemory=1000 State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
    : > "$dir/plugstack.conf"
    slurmctld -D -i > "$dir/slurmctld.out" 2>&1 &
    slurmctld_pid=$!
    slurmd -D > "$dir/slurmd.out" 2>&1 &
    slurmd_pid=$!
    for _ in $(seq 150); do
        [ "$(sinfo -h -n "$host" -o %t 2> /dev/null)" = idle ] && return 0
        kill -0 "$slurmctld_pid" 2> /dev/null && kill -0 "$slurmd_pid" 2> /dev/null || break
        sleep 0.2
    done
    kill "$slurmd_pid" "$slurmctld_pid" 2> /dev/null || true
    wait "$slurmd_pid" "$slurmctld_pid" 2> /dev/null || true
    slurmd_pid='' slurmctld_pid=''
    return 1
}
# A port found free may be taken before the daemon binds it: try again.
for _ in 1 2 3; do start_slurm && break; done
[ -n "$slurmctld_pid" ] || { show_logs; fail "the cluster did not come up"; }
# Should this script be killed where no trap runs (a test timeout), the
# daemons go with it.
test_pid=$$
(
    trap - EXIT INT TERM HUP
    cd /
    while kill -0 "$test_pid" 2> /dev/null; do sleep 1; done
    kill "$slurmd_pid" "$slurmctld_pid" "$munged_pid" 2> /dev/null
    sleep 1
    sweep
    rm -rf "$dir"
) > /dev/null 2>&1 < /dev/null &
watchdog_pid=$!

# ---- The pictures: P1 to P7 of every kind written here, the build's other
# formats by make_fixture and the codec libraries' own tools, in folders of
# several levels, names with spaces, and damaged files.
work=$dir/work
mkdir -p "$work/photos" "$work/expected"
cd "$work"
cat > "$dir/pnm.py" << 'EOF'
import random, sys
# Each line: path, kind, width, height, seed.
for line in sys.stdin.read().split("\n"):
    if not line:
        continue
    path, kind, w, h, seed = line.split("\t")
    w, h = int(w), int(h)
    r = random.Random(int(seed))
    maxval = r.choice([255, 1000, 65535]) if kind in "P2 P3 P7".split() else 255
    if kind == "P1":
        bits = [r.randrange(2) for _ in range(w * h)]
        rows = [" ".join(str(b) for b in bits[y * w:(y + 1) * w]) for y in range(h)]
        data = ("P1\n# a comment\n%d %d\n%s\n" % (w, h, "\n".join(rows))).encode()
    elif kind == "P4":
        stride = (w + 7) // 8
        data = b"P4\n%d %d\n" % (w, h) + bytes(r.randrange(256) for _ in range(stride * h))
    elif kind in ("P2", "P3"):
        n = w * h * (3 if kind == "P3" else 1)
        data = ("%s\n%d %d\n%d\n%s\n" % (kind, w, h, maxval, " ".join(str(r.randrange(maxval + 1)) for _ in range(n)))).encode()
    elif kind in ("P5", "P6"):
        n = w * h * (3 if kind == "P6" else 1)
        data = b"%s\n%d %d\n255\n" % (kind.encode(), w, h) + bytes(r.randrange(256) for _ in range(n))
    else:
        tuple_type, depth = r.choice([("GRAYSCALE", 1), ("GRAYSCALE_ALPHA", 2), ("RGB", 3), ("RGB_ALPHA", 4), ("BLACKANDWHITE", 1)])
        if tuple_type == "BLACKANDWHITE":
            maxval = 1
        size = 2 if maxval > 255 else 1
        data = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n" % (w, h, depth, maxval, tuple_type.encode())
        data += b"".join(r.randrange(maxval + 1).to_bytes(size, "big") for _ in range(w * h * depth))
    with open(path, "wb") as f:
        f.write(data)
EOF
# A picture large enough to keep tonecalc busy for a while, which compresses
# to a few MB: a 16-bit RGBA PNG of identical rows.
cat > "$dir/slow.py" << 'EOF'
import struct, sys, zlib
w, h = int(sys.argv[1]), int(sys.argv[2])
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
row = b"\0" + bytes((x * 7) & 255 for x in range(w * 8))
z = zlib.compressobj(9, zlib.DEFLATED, -15)
block = z.compress(row) + z.flush(zlib.Z_FULL_FLUSH)
adler = 1
for _ in range(h):
    adler = zlib.adler32(row, adler)
idat = b"\x78\xda" + block * h + b"\x03\x00" + struct.pack(">I", adler)
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 6, 0, 0, 0))
                        + chunk(b"IDAT", idat) + chunk(b"IEND", b""))
EOF

has() { [[ $formats == *",$1,"* ]]; }
kinds=(P1 P2 P3 P4 P5 P6 P7 png jpeg)
has tiff && command -v ppm2tiff > /dev/null && kinds+=(tiff)
has webp && command -v cwebp > /dev/null && kinds+=(webp)
has gif && kinds+=(gif)
heif_left=0
has heif && command -v heif-enc > /dev/null && heif_left=3 && kinds+=(heif)
folders=("photos" "photos/2026" "photos/2026/trip 1" "photos/2026/trip 1/day two" "photos/scans/a/b/c")
pictures=300
damaged=("photos/2026/cut short.jpg" "photos/scans/a/half.png" "photos/2026/trip 1/short.ppm"
    "photos/not a picture.bmp" "photos/scans/a/b/c/empty.pgm" "photos/2026/trip 1/day two/bad header.pam")
pnm_lines=''
made=()
i=0
while [ "${#made[@]}" -lt $((pictures - ${#damaged[@]})) ]; do
    kind=${kinds[i % ${#kinds[@]}]}
    folder=${folders[i % ${#folders[@]}]}
    w=$((5 + i % 37)) h=$((3 + i * 7 % 29))
    case $kind in
        P1 | P4) ext=pbm ;; P2 | P5) ext=pgm ;; P3 | P6) ext=ppm ;; P7) ext=pam ;;
        jpeg) ext=jpg ;; tiff) ext=tif ;; heif) ext=heic ;; *) ext=$kind ;;
    esac
    name="$folder/picture $i.$ext"
    [ $((i % 3)) = 0 ] && name="$folder/img_$i.$ext"
    mkdir -p "$folder"
    case $kind in
        P?) pnm_lines+="$name"$'\t'"$kind"$'\t'"$w"$'\t'"$h"$'\t'"$i"$'\n' ;;
        png | jpeg | gif) "$make_fixture" "$kind" "$w" "$h" > "$name" ;;
        tiff) printf 'P6\n%d %d\n255\n' "$w" "$h" > "$dir/t.ppm"
              head -c $((w * h * 3)) /dev/urandom >> "$dir/t.ppm"
              ppm2tiff -c lzw "$dir/t.ppm" "$name" ;;
        webp) "$make_fixture" png "$w" "$h" > "$dir/t.png"; cwebp -quiet "$dir/t.png" -o "$name" ;;
        heif) if [ "$heif_left" -gt 0 ]; then
                  heif_left=$((heif_left - 1))
                  "$make_fixture" png $((w + 16)) $((h + 16)) > "$dir/t.png"
                  heif-enc -q 50 -o "$name" "$dir/t.png" > /dev/null
              else
                  i=$((i + 1)); continue
              fi ;;
    esac
    made+=("$name")
    i=$((i + 1))
done
printf '%s' "$pnm_lines" | python3 "$dir/pnm.py"
"$make_fixture" jpeg 64 48 | head -c 400 > "${damaged[0]}"
"$make_fixture" png 40 30 | head -c 200 > "${damaged[1]}"
printf 'P6\n4 4\n255\n0123456789' > "${damaged[2]}"
printf 'BM\036\000\000\000' > "${damaged[3]}"
: > "${damaged[4]}"
printf 'P7\nWIDTH 2\nHEIGHT x\nENDHDR\n' > "${damaged[5]}"
for f in "${made[@]}"; do
    mkdir -p "expected/${f%/*}"
    "$tonecalc" -multiplier 1.2 "$f" > "expected/$f" || fail "tonecalc refused the fixture $f"
done
for f in "${damaged[@]}"; do
    ! "$tonecalc" -multiplier 1.2 "$f" > /dev/null 2>&1 || fail "the damaged $f was read"
done
[ "$(find photos -type f | wc -l)" = "$pictures" ] || fail "made $(find photos -type f | wc -l) pictures, not $pictures"

# ---- The partition, without Slurm: the variables Slurm sets for each task
# of a few array shapes, each task with its own tonecalc log. Every line in
# exactly one task, in contiguous blocks; a task with nothing runs nothing.
printf '%s\n' "${made[@]:0:10}" > ten.txt
printf '#!/bin/sh\necho "$SLURM_ARRAY_TASK_ID $*" >> %s/calls\nexec %s "$@"\n' "$work" "$tonecalc" > logged-tonecalc
chmod +x logged-tonecalc
# min max step count (the ids that Slurm's --array gives)
for shape in "0 6 1 7" "0 99 1 100" "3 9 3 3" "5 5 1 1" "0 13 1 14"; do
    read -r min max step count <<< "$shape"
    rm -rf part-out calls
    ranges=''
    for ((id = min; id <= max; id += step)); do
        set +e
        line=$(SLURM_ARRAY_JOB_ID=1 SLURM_ARRAY_TASK_ID=$id SLURM_ARRAY_TASK_MIN=$min SLURM_ARRAY_TASK_MAX=$max \
            SLURM_ARRAY_TASK_STEP=$step SLURM_ARRAY_TASK_COUNT=$count SLURM_CPUS_PER_TASK=2 \
            TONECALC=$work/logged-tonecalc sh "$job_script" ten.txt part-out -multiplier 1.2)
        status=$?
        set -e
        [ "$status" = 0 ] || fail "array $shape: task $id ended with $status: $line"
        case $line in
            *": lines "*) range=${line#*: lines }; range=${range%%:*}
                          first=${range%% to *} last=${range#* to }; last=${last%% of *}
                          ranges+="$first $last"$'\n'
                          runs=$(grep -c "^$id .* -- " calls)
                          [ "$runs" = $((last - first + 1)) ] || fail "array $shape: task $id ran tonecalc $runs times for lines $range" ;;
            *": none of the 10 lines: 0 done, 0 skipped, 0 failed"*)
                          ! grep -q "^$id " calls 2> /dev/null || fail "array $shape: task $id had no lines and ran tonecalc" ;;
            *) fail "array $shape: task $id said '$line'" ;;
        esac
    done
    expect=1
    while read -r first last; do
        [ "$first" = "$expect" ] || fail "array $shape: a block starts at line $first where $expect was due"
        expect=$((last + 1))
    done <<< "${ranges%$'\n'}"
    [ "$expect" = 11 ] || fail "array $shape: the blocks end at line $((expect - 1)) of 10"
    for f in "${made[@]:0:10}"; do
        cmp -s "part-out/$f" "expected/$f" || fail "array $shape: part-out/$f is not tonecalc's output"
    done
done
# A list of ids cannot be split into blocks that cover the list: refused.
set +e
message=$(SLURM_ARRAY_TASK_ID=5 SLURM_ARRAY_TASK_MIN=1 SLURM_ARRAY_TASK_MAX=7 SLURM_ARRAY_TASK_STEP=1 \
    SLURM_ARRAY_TASK_COUNT=3 TONECALC=$work/logged-tonecalc sh "$job_script" ten.txt part-ids -multiplier 1.2 2>&1)
status=$?
set -e
[ "$status" = 2 ] && [[ $message == *"must be a range"* ]] && [ ! -e part-ids ] ||
    fail "the array 1,5,7 was not refused ($status): $message"

task_states() {  # job: "TASK STATE" lines
    scontrol show job "$1" | sed -n 's/.*ArrayTaskId=\([0-9]*\).*/\1/p;s/.*JobState=\([A-Z_]*\).*/\1/p' | paste - - | sort -n
}
wait_for_job() {  # sbatch --wait polls every few seconds, and later less often
    for _ in $(seq 600); do
        [ -z "$(squeue -h -j "$1" -o %i)" ] && return 0
        sleep 0.2
    done
    fail "job $1 did not end: $(task_states "$1")"
}

# Where outputs go, without Slurm: absolute paths under OUT without their
# leading slash, "." and empty components dropped, ".." refused, odd names
# as they are; in the failure list a tab or backslash is escaped.
cp "${made[0]}" ./-dash.pgm
cp "${made[1]}" "tab"$'\t'"and\\back.pgm"
# entry, then where its output goes (or "refused: " and the failure's line)
mapping=(
    "$work/${made[2]}" "${work#/}/${made[2]}"
    "./photos//./${made[3]#photos/}" "${made[3]}"
    "-dash.pgm" "-dash.pgm"
    "tab"$'\t'"and\\back.pgm" "tab"$'\t'"and\\back.pgm"
    "photos/../${made[4]}" "refused: photos/../${made[4]}"$'\t'"The path has a .. component, which could lead outside the output folder"
    ".tonecalc-failed/x.pgm" "refused: .tonecalc-failed/x.pgm"$'\t'"The path would write into the folder of failure lists"
    "no such"$'\t'"file.png" "refused: no such\\tfile.png"$'\t'"Cannot open 'no such\\tfile.png': No such file or directory"
)
: > mapping.txt
for ((m = 0; m < ${#mapping[@]}; m += 2)); do printf '%s\0' "${mapping[m]}" >> mapping.txt; done
set +e
TONECALC=$tonecalc sh "$job_script" -0 mapping.txt mapped -multiplier 1.2 > mapping.out 2>&1
status=$?
set -e
[ "$status" = 1 ] || fail "the mapping list ended with $status: $(cat mapping.out)"
refused=''
for ((m = 0; m < ${#mapping[@]}; m += 2)); do
    case ${mapping[m + 1]} in
        "refused: "*) refused+=${mapping[m + 1]#refused: }$'\n' ;;
        *) in=${mapping[m]}; [[ $in == /* ]] || in=./$in
           cmp -s "mapped/${mapping[m + 1]}" <("$tonecalc" -multiplier 1.2 -- "$in") ||
               fail "the output of '${mapping[m]}' is not at mapped/${mapping[m + 1]}" ;;
    esac
done
[ "$(sort mapped/.tonecalc-failed/*.tsv)" = "$(sort <<< "${refused%$'\n'}")" ] ||
    fail "the failure list of the mapping is $(cat mapped/.tonecalc-failed/*.tsv)"
[ "$(find mapped -type f | wc -l)" = 5 ] || fail "the mapping wrote elsewhere: $(find mapped -type f)"
# A task that cannot find tonecalc, or whose operation it refuses, stops
# before it touches anything, with status 2.
for case in "/nonexistent/tonecalc -multiplier 1.2|set TONECALC to its path" \
    "$tonecalc -multiplier abc|The value 'abc' for option -multiplier is not a number"; do
    read -r program operation value <<< "${case%%|*}"
    set +e
    message=$(TONECALC=$program sh "$job_script" ten.txt refused "$operation" "$value" 2>&1)
    status=$?
    set -e
    [ "$status" = 2 ] && [[ $message == *"${case#*|}"* ]] && [ ! -e refused ] ||
        fail "with $program $operation $value the task ended with $status: $message"
done

# ---- The README's recipe, as written but for the sizes and the script's
# place: 7 tasks of 2 CPUs, waited for.
recipe=$(sed -n '/^On a Slurm cluster/,/^```$/p' "$readme" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')
[ -n "$recipe" ] || fail "the README has no Slurm recipe"
replace() {
    local before=$recipe
    recipe=${recipe//"$1"/"$2"}
    [ "$recipe" != "$before" ] || fail "the recipe no longer has \"$1\""
}
replace "sbatch --array=0-99 --cpus-per-task=8 /usr/share/tonecalc/slurm/tonecalc-array.sbatch" \
    "sbatch --wait --array=0-6 --cpus-per-task=2 $job_script"
printf '%s\n' "$recipe" > recipe.sh
export TONECALC=$tonecalc
start=$(date +%s.%N)
set +e
sh recipe.sh > recipe.out 2> recipe.err
status=$?
set -e
slurm_seconds=$(awk "BEGIN { print $(date +%s.%N) - $start }")
job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' recipe.out)
[ -n "$job" ] || { cat recipe.out recipe.err >&2; show_logs; fail "the recipe submitted no job"; }
jobs+=" $job"
[ "$status" = 0 ] || { cat recipe.out recipe.err >&2; fail "the recipe ended with $status"; }

# Each damaged file in the failure list of its task, with tonecalc's
# message, and nothing else.
listed=$(cat out/.tonecalc-failed/"${job}"_*.tsv 2> /dev/null | cut -f1 | sort)
[ "$listed" = "$(printf '%s\n' "${damaged[@]}" | sort)" ] ||
    fail "the failure lists name $(printf '[%s]' $listed), not the damaged files"
for f in "${damaged[@]}"; do
    grep -qF "$f"$'\t' recipe.out || fail "the recipe did not show the failure of $f: $(cat recipe.out)"
    message=$(grep -hF "$f"$'\t' out/.tonecalc-failed/*.tsv | cut -f2)
    [ "$message" = "$("$tonecalc" -multiplier 1.2 "$f" 2>&1 > /dev/null | sed 's/^tonecalc: //')" ] ||
        fail "the failure list gives '$message' for $f"
done
failed_tasks=$(ls out/.tonecalc-failed/ | sed -n "s/^${job}_\([0-9]*\)\.tsv$/\1/p" | sort -n | tr '\n' ' ')
states=$(task_states "$job")
while read -r task state; do
    case " $failed_tasks" in
        *" $task "*) [ "$state" = FAILED ] || fail "task $task has failures but is $state" ;;
        *) [ "$state" = COMPLETED ] || fail "task $task has no failures but is $state" ;;
    esac
done <<< "$states"
[ "$(wc -l <<< "$states")" = 7 ] || fail "the job has not 7 tasks: $states"
# Every output as a direct run's, at the input's path under out/, and
# nothing else there.
for f in "${made[@]}"; do
    cmp -s "out/$f" "expected/$f" || fail "out/$f is not what tonecalc gives"
done
[ "$(find out -type f ! -path 'out/.tonecalc-failed/*' | wc -l)" = "${#made[@]}" ] ||
    fail "out/ holds more than the outputs: $(find out -type f ! -path 'out/.tonecalc-failed/*' | grep -v '^out/photos/' | head)"
# The summary lines: contiguous blocks covering the list, and their counts.
summaries=$(cat slurm-"${job}"_*.out | grep '^tonecalc-array: task ')
expect=1
while read -r first last finished skipped failed; do
    [ "$first" = "$expect" ] || fail "a task's block starts at line $first where $expect was due: $summaries"
    [ $((finished + skipped + failed)) = $((last - first + 1)) ] || fail "a task's counts do not add up: $summaries"
    expect=$((last + 1))
done < <(sed 's/.*: lines \([0-9]*\) to \([0-9]*\) of [0-9]*: \([0-9]*\) done, \([0-9]*\) skipped, \([0-9]*\) failed.*/\1 \2 \3 \4 \5/' <<< "$summaries" | sort -n)
[ "$expect" = $((pictures + 1)) ] || fail "the tasks' blocks end at line $((expect - 1)) of $pictures: $summaries"

# From the first task's start to the last one's end, as Slurm has it.
span=$(scontrol show job "$job" | tr ' ' '\n' | sed -n 's/^\(Start\|End\)Time=//p' |
    while read -r t; do date -d "$t" +%s; done | sort -n | sed -n '1p;$p' | paste -sd' ' | awk '{ print $2 - $1 }')

# A throttled array of more tasks than lines, on a list of lines: each line
# done once, the tasks without lines ran nothing and ended well.
printf '%s\n' "${made[@]:0:12}" > twelve.txt
throttled_start=$(date +%s.%N)
job_t=$(sbatch --parsable --array=0-19%4 --cpus-per-task=1 -o 'throttled-%A_%a.out' "$job_script" twelve.txt throttled/ -multiplier 1.2)
jobs+=" $job_t"
wait_for_job "$job_t"
throttled_seconds=$(awk "BEGIN { print $(date +%s.%N) - $throttled_start }")
not_completed=$(task_states "$job_t" | awk '$2 != "COMPLETED"')
[ -z "$not_completed" ] || fail "tasks of the throttled array did not complete: $not_completed"
for f in "${made[@]:0:12}"; do
    cmp -s "throttled/$f" "expected/$f" || fail "throttled/$f is not what tonecalc gives"
done
[ "$(cat throttled-"${job_t}"_*.out | grep -c ': 1 done, 0 skipped, 0 failed')" = 12 ] &&
    [ "$(cat throttled-"${job_t}"_*.out | grep -c ': none of the 12 lines: 0 done, 0 skipped, 0 failed')" = 8 ] ||
    fail "the throttled array's tasks said: $(cat throttled-"${job_t}"_*.out | sort | uniq -c | head)"

# The same list with xargs -P on as many cores, for the figures.
mapfile -d '' listed_files < files.txt
start=$(date +%s.%N)
xargs_jobs=$((cores < 14 ? cores : 14))
printf '%s\0' "${listed_files[@]}" | xargs -0 -n 1 -P "$xargs_jobs" sh -c \
    'n=$(printf %s "$2" | cksum | cut -d" " -f1); "$0" -multiplier 1.2 "$2" > "$1/$n" 2> /dev/null || rm -f "$1/$n"' \
    "$tonecalc" "$(mkdir -p xargs-out && echo "$work/xargs-out")" || true
xargs_seconds=$(awk "BEGIN { print $(date +%s.%N) - $start }")

# ---- Requeued, cancelled and killed in the middle of their work: the list
# again, NUL-separated, with a slow picture first in the blocks of tasks 1,
# 3 and 5, into a new folder.
mkdir slow
python3 "$dir/slow.py" 12000 12000 > "slow/big three.png"
cp "slow/big three.png" "slow/big five.png"
cp "slow/big three.png" "slow/big one.png"
mkdir -p expected/slow
"$tonecalc" -multiplier 1.2 "slow/big three.png" > "expected/slow/big three.png"
cp "expected/slow/big three.png" "expected/slow/big five.png"
cp "expected/slow/big three.png" "expected/slow/big one.png"
n2=$((${#listed_files[@]} + 3))
at1=$((n2 / 7)) at3=$((3 * n2 / 7)) at5=$((5 * n2 / 7))
second=()
k=0
for ((j = 0; j < n2; j++)); do
    case $j in
        "$at1") second+=("slow/big one.png") ;;
        "$at3") second+=("slow/big three.png") ;;
        "$at5") second+=("slow/big five.png") ;;
        *) second+=("${listed_files[k]}"); k=$((k + 1)) ;;
    esac
done
printf '%s\0' "${second[@]}" > second.txt
line=$(grep '^sbatch ' recipe.sh)
line=${line/--wait /--parsable }
line=${line/ files.txt out\// second.txt again\/}
[[ $line == *" second.txt again/ "* ]] || fail "the recipe's sbatch line is not as expected: $line"
# Held, and its tasks let go one at a time, so that each slow picture is
# being written when its task is acted on.
job2=$(eval "${line/--parsable /--parsable --hold }")
jobs+=" $job2"
wait_for_part() {  # the output's temporary folder, holding a file
    for _ in $(seq 600); do
        [ -n "$(ls -A "$1" 2> /dev/null)" ] && return 0
        sleep 0.1
    done
    show_logs
    fail "no task started on $1"
}
scontrol release "${job2}_0" "${job2}_2" "${job2}_4" "${job2}_6"
# Requeued, as a preempted task of a job submitted with --requeue would be.
# Slurm holds it back while the node may still hold its old credential,
# two minutes; the test lets it start again as soon as the credential it
# gets is a second newer than the revoked one, which is enough.
scontrol release "${job2}_1"
wait_for_part "again/slow/.big one.png.tonecalc-part"
scontrol requeue "${job2}_1"
for _ in $(seq 150); do
    [ "$(task_states "$job2" | awk '$1 == 1 { print $2 }')" = PENDING ] && break
    sleep 0.2
done
sleep 2
scontrol update JobId="${job2}_1" StartTime=now
scontrol release "${job2}_3"
wait_for_part "again/slow/.big three.png.tonecalc-part"
scancel "${job2}_3"
for _ in $(seq 150); do
    [ "$(task_states "$job2" | awk '$1 == 3 { print $2 }')" = CANCELLED ] && break
    sleep 0.2
done
[ "$(task_states "$job2" | awk '$1 == 3 { print $2 }')" = CANCELLED ] || fail "task 3 was not cancelled: $(task_states "$job2")"
scontrol release "${job2}_5"
wait_for_part "again/slow/.big five.png.tonecalc-part"
task5=$(scontrol show job "${job2}_5" | sed -n 's/^JobId=\([0-9]*\) .*/\1/p')
pids=$(scontrol listpids "$task5" | awk 'NR > 1 { print $1 }')
[ -n "$pids" ] || fail "scontrol listpids gave no pid for task 5"
# As a dying node would: nothing of the task gets to clean up.
kill -9 $pids 2> /dev/null || true  # a short-lived one may have ended already
wait_for_job "$job2"
state5=$(task_states "$job2" | awk '$1 == 5 { print $2 }')
[ "$state5" != COMPLETED ] || fail "the killed task 5 is COMPLETED"
# The requeued task ran again to its end: its block done, but its damaged
# files, and its state for them.
state1=COMPLETED
[ ! -s "again/.tonecalc-failed/${job2}_1.tsv" ] || state1=FAILED
[ "$(task_states "$job2" | awk '$1 == 1 { print $2 }')" = "$state1" ] &&
    scontrol show job "${job2}_1" | grep -q ' Restarts=1 ' ||
    fail "the requeued task 1 did not run again to its end: $(scontrol show job "${job2}_1" | grep -E 'JobState|Restarts'; cat "slurm-${job2}_1.out")"
for ((j = at1; j < 2 * n2 / 7; j++)); do
    [ ! -e "expected/${second[j]}" ] || cmp -s "again/${second[j]}" "expected/${second[j]}" ||
        fail "the requeued task did not finish again/${second[j]}"
done
# No half file: whatever stands at an output's name is the whole output; the
# cancelled task removed what it was writing, the killed one left its
# temporary folder, nowhere else.
[ ! -e "again/slow/big three.png" ] && [ ! -e "again/slow/big five.png" ] || fail "a slow picture's output is there"
[ ! -e "again/slow/.big three.png.tonecalc-part" ] || fail "the cancelled task left its temporary folder"
[ -d "again/slow/.big five.png.tonecalc-part" ] || fail "the killed task's temporary folder is gone"
declare -A in_block5
for ((j = at5; j < 6 * n2 / 7; j++)); do in_block5[${second[j]}]=1; done
done_before=0
while IFS= read -r -d '' f; do
    rel=${f#again/}
    case $rel in
        .tonecalc-failed/*) ;;
        */.*.tonecalc-part/*)
            part=${rel%/*} name=${part##*/.}
            name=${part%/*}/${name%.tonecalc-part}
            [ -n "${in_block5[$name]-}" ] || fail "$f is left, not by the killed task" ;;
        *) cmp -s "$f" "expected/$rel" || fail "$f is not the whole output"; done_before=$((done_before + 1)) ;;
    esac
done < <(find again -type f -print0)
[ "$done_before" -lt $((${#made[@]} + 1)) ] || fail "the cancelled and killed tasks did all their work"
snapshot() { find again -type f ! -path 'again/.tonecalc-failed/*' ! -path '*.tonecalc-part/*' -printf '%p %i %s %T@\n' | sort; }
before=$(snapshot)

# The same line again: the rest done, what was done untouched, leftovers gone.
line=${line/--parsable /--wait }
set +e
eval "$line" > again.out 2>&1
status=$?
set -e
job3=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' again.out)
jobs+=" $job3"
[ "$status" != 0 ] || fail "the second submission's status was 0 though some inputs are damaged"
for f in "${made[@]}" "slow/big one.png" "slow/big three.png" "slow/big five.png"; do
    cmp -s "again/$f" "expected/$f" || fail "again/$f is not what tonecalc gives"
done
[ -z "$(find again -name '*.tonecalc-part')" ] || fail "temporary folders are left: $(find again -name '*.tonecalc-part')"
after=$(snapshot)
unchanged=$(comm -12 <(echo "$before") <(echo "$after") | wc -l)
[ "$unchanged" = "$(grep -c . <<< "$before" | tr -d ' ')" ] ||
    fail "the second submission touched outputs that were done: $(diff <(echo "$before") <(echo "$after") | head)"
[ "$(grep -c . <<< "$before")" = "$done_before" ] || fail "the snapshot holds other files than the outputs done"
listed=$(cat again/.tonecalc-failed/"${job3}"_*.tsv | cut -f1 | sort)
[ "$listed" = "$(printf '%s\n' "${damaged[@]}" | sort)" ] || fail "the second submission lists $listed as failed"
skipped=$(cat slurm-"${job3}"_*.out | sed -n 's/.* \([0-9]*\) skipped.*/\1/p' | awk '{ n += $1 } END { print n }')
[ "$skipped" = "$done_before" ] || fail "the second submission skipped $skipped files where $done_before were done"

echo "$me: $pictures pictures (${kinds[*]}), ${#damaged[@]} of them damaged, in 7 tasks of 2 CPUs:" \
    "$(printf '%.1f' "$slurm_seconds") s from sbatch --wait (the tasks ran within $span s), $(printf '%.2f' "$xargs_seconds") s with xargs -P $xargs_jobs;" \
    "20 tasks 4 at a time on 12 lines: $(printf '%.1f' "$throttled_seconds") s;" \
    "task 1 requeued, 3 cancelled and 5 killed with $done_before outputs done, the same line again did the other $((${#made[@]} + 3 - done_before))"
