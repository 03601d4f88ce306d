#!/usr/bin/env bash
# The README's recipe for many machines, run as written but for its logins,
# against a real sshd of this test's own on 127.0.0.1: two "machines" that
# are both that server, plus this one.
# usage: remote_test.sh TONECALC MAKE_FIXTURE README EXAMPLES_DIR
set -euo pipefail
tonecalc=$1 make_fixture=$2 readme=$3 examples=$4

sshd=$(command -v sshd || echo /usr/sbin/sshd)
for tool in "$sshd" ssh ssh-keygen parallel rsync python3; do
    command -v "$tool" >/dev/null || { echo "remote_test: $tool is not installed" >&2; exit 77; }
done
case $tonecalc in *[!A-Za-z0-9/._+-]*) echo "remote_test: the path $tonecalc needs quoting" >&2; exit 1 ;; esac

dir=$(mktemp -d "${TMPDIR:-/tmp}/tonecalc-remote.XXXXXX")
sshd_pid=
finish() {
    if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
    rm -rf "$dir"
}
trap finish EXIT
fail() { echo "remote_test: $*" >&2; exit 1; }

# sshd wants its privilege separation folder; a system's own sshd makes it.
[ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd 2>/dev/null ||
    { echo "remote_test: /run/sshd is missing and cannot be made" >&2; exit 77; }

# Keys made here; the server takes that client key and nothing else. The
# key's forced command starts every session in the server's own folder, so
# the files sent and cleaned up never touch the user's home.
user=$(id -un)
mkdir "$dir/local" "$dir/remote"
ssh-keygen -q -t ed25519 -N '' -C tonecalc-test-host -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C tonecalc-test-client -f "$dir/client_key"
printf 'command="cd %s && exec \\"$SHELL\\" -c \\"$SSH_ORIGINAL_COMMAND\\"",no-port-forwarding,no-agent-forwarding,no-X11-forwarding %s\n' \
    "$dir/remote" "$(cat "$dir/client_key.pub")" > "$dir/authorized_keys"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start_sshd() {
    port=$(free_port)
    cat > "$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
PermitUserEnvironment no
UsePAM no
StrictModes no
LogLevel INFO
EOF
    cat > "$dir/ssh_config" <<EOF
Host tc1 tc2
    HostName 127.0.0.1
    Port $port
    User $user
    IdentityFile $dir/client_key
    IdentitiesOnly yes
    PasswordAuthentication no
    KbdInteractiveAuthentication no
    BatchMode yes
    StrictHostKeyChecking yes
    UserKnownHostsFile $dir/known_hosts
    GlobalKnownHostsFile /dev/null
    LogLevel ERROR
EOF
    echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$dir/host_key.pub")" > "$dir/known_hosts"
    "$sshd" -D -e -f "$dir/sshd_config" 2>> "$dir/sshd.log" &
    sshd_pid=$!
    for _ in $(seq 50); do
        ssh -F "$dir/ssh_config" tc1 true 2>/dev/null && return 0
        kill -0 "$sshd_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
    sshd_pid=
    return 1
}
# The port found free may be taken before sshd binds it: try a few.
for _ in 1 2 3; do start_sshd && break; done
[ -n "$sshd_pid" ] || { cat "$dir/sshd.log" >&2; fail "sshd did not start"; }
# The server refuses a key other than its own.
ssh-keygen -q -t ed25519 -N '' -f "$dir/other_key"
! ssh -F /dev/null -p "$port" -i "$dir/other_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$dir/known_hosts" -o StrictHostKeyChecking=yes "$user@127.0.0.1" true 2>/dev/null ||
    fail "the server let in a key it was not given"

# The pictures: JPEG, PNG and PPM, and one damaged JPEG.
cd "$dir/local"
mkdir photos
"$make_fixture" jpeg 64 48 > photos/a.jpg
"$make_fixture" jpeg 33 17 > photos/b.jpg
"$make_fixture" png 40 30 > photos/c.png
cp "$examples/sample.png" photos/d.png
cp "$examples/sample.ppm" photos/e.ppm
printf 'P6\n2 1\n255\n\001\002\003\200\220\377' > photos/f.ppm
head -c 300 photos/a.jpg > photos/damaged.jpg
good="a.jpg b.jpg c.png d.png e.ppm f.ppm"
mkdir expected
for f in $good; do
    "$tonecalc" -multiplier 1.5 "photos/$f" > "expected/${f%.*}.bright.${f##*.}"
done

# The recipe from the README: its lines from the comment that opens it to
# the end of the block, with the logins, the ssh and tonecalc's path put in.
recipe=$(sed -n '/^# a folder spread over several machines/,/^```/p' "$readme" | sed '$d')
[ -n "$recipe" ] || fail "the README has no recipe for several machines"
replace() {
    local before=$recipe
    recipe=${recipe//"$1"/"$2"}
    [ "$recipe" != "$before" ] || fail "the recipe no longer has \"$1\""
}
replace "--sshlogin 8/alice@host1,8/bob@host2,:" "--ssh 'ssh -F $dir/ssh_config' --sshlogin 2/tc1,2/tc2,:"
replace "{ tonecalc " "{ $tonecalc "
printf '%s\n' "$recipe" > recipe.sh

logins() { grep -c 'Accepted publickey' "$dir/sshd.log" || true; }
snapshot() { (cd photos && find . -type f -printf '%p %s %T@\n' | sort && sha256sum -- *); }

logins_before=$(logins)
set +e
bash recipe.sh > first.out 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || { cat first.out >&2; fail "the recipe's status was 0 though one input is damaged"; }
for f in $good; do
    out="${f%.*}.bright.${f##*.}"
    [ -f "photos/$out" ] || { cat first.out >&2; fail "no result came back for $f"; }
    cmp -s "photos/$out" "expected/$out" || fail "the result for $f differs from a local run's"
done
[ ! -e photos/damaged.bright.jpg ] || fail "the damaged input left a result"
# Every remote job cleaned up after itself.
[ -z "$(find "$dir/remote" -type f)" ] || fail "files were left on the remote: $(find "$dir/remote" -type f)"
# Which hosts did the work is parallel's choice; that the remotes took
# part shows in the server's log.
[ "$(logins)" -gt "$logins_before" ] || fail "no job ran on the remote machines"

before=$(snapshot)
set +e
bash recipe.sh > second.out 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "the second run's status was 0 though the damaged input is still there"
[ "$(snapshot)" = "$before" ] || fail "the second run changed the results"
echo "remote_test: the recipe ran on 127.0.0.1:$port and here; every result as a local run gives"
