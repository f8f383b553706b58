#!/bin/sh
# The gridhost commands caps, slots, hosts, reserve, gethost, status, kill and meta on a private local grid,
# with --json: their answers, their refusals and their failures, each with its JSON object; a kill the grid
# refuses (another user's job, as a user made for the test when run as root), and --timeout against a stopped
# batch service.
# Usage: gridhost_commands.sh GRIDHOST LSFCTL
set -u
gridhost=$1
lsfctl=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/gridhostcmd.XXXXXX") || exit 1
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=2\nhost hostB slots=1\nqueue normal\n' >"$LSF_LOCAL_CONF"
user=ks28k$$
made=
service=
cleanup() {
    [ -n "$service" ] && kill -CONT "$service" 2>/dev/null
    "$lsfctl" shutdown >/dev/null 2>&1
    [ -n "$made" ] && userdel "$user" >/dev/null 2>&1
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP
failures=0

# expect NAME EXIT PATTERN COMMAND...: the command ends with EXIT and its standard output matches PATTERN.
expect() {
    name=$1 code=$2 pattern=$3
    shift 3
    out=$("$gridhost" --json "$@" 2>"$dir/stderr")
    got=$?
    if [ "$got" -ne "$code" ] || ! printf '%s\n' "$out" | grep -Eq -- "$pattern"; then
        echo "FAIL $name: exit $got (wanted $code), output: $out" >&2
        cat "$dir/stderr" >&2
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

expect caps 0 '"canStageFiles": false, "canReserveHosts": true, "canSpecifyHosts": false, "canRestartJobs": true' caps
expect slots 0 '"slots": 3, "status": "0x00000000"' slots
expect slots-resource 1 '"status": "0x81ffe807"' slots --resources nosuchresource
expect hosts 0 '"hostList": "hostA,hostB", "hosts": \["hostA", "hostB"\]' hosts
expect reserve 0 '"host": "hostB", "held": 0, "release": "asked", "status": "0x00000000"' reserve --hosts hostB
# A job of limited length, so that an interrupted run leaves nothing running for long.
expect gethost 0 '"host": "host[AB]", "held": 0, "status": "0x00000000"' gethost -- sleep 30
expect reserve-nothing 1 '"host": "", "status": "0x803fc004"' reserve --hosts nosuchhost
expect gethost-named 0 '"host": "host[AB]", "held": 0' gethost --name held --arm QUJD --job-options PRIORITY=3 -- sleep 30
expect status-unknown 1 '"state": "undetermined".*"status": "0x803fc004"' status 999999
grep -q "the grid does not know job 999999" "$dir/stderr" ||
    { echo "FAIL status-unknown: no word that the grid does not know it" >&2; failures=$((failures + 1)); }
# Job IDs are whole decimal numbers in range; a job the grid does not know is not killed.
for bad in 26xyz 4294967323 0 -5 ""; do
    expect "status-id-$bad" 1 '"status": "0x803fc003"' status "$bad"
    expect "kill-id-$bad" 1 '"status": "0x803fc003"' kill "$bad"
done
expect kill-unknown 1 '"jobId": "999999", "status": "0x803fc004"' kill 999999
expect meta-unknown 1 '"command": "meta", "appServer": "NoSuchServer", "status": "0x803fc004"' meta NoSuchServer
expect init-failure 1 '"command": "caps", "status": "0x81ffe80a"' --module nosuchmodule caps

# A module named clustex that is not the grid extension is refused before any call.
mkdir "$dir/fake"
cp "${VX_PATHLIST%%;*}/lsfplug9.so" "$dir/fake/clustex.so"
out=$(VX_PATHLIST="$dir/fake;$VX_PATHLIST" "$gridhost" caps 2>&1)
if [ $? -ne 1 ] || ! printf '%s\n' "$out" | grep -q "clustex.so is not the clustex grid extension"; then
    echo "FAIL not-clustex: $out" >&2
    failures=$((failures + 1))
else
    echo "ok not-clustex"
fi

id=$("$gridhost" submit --name done --arm QUJD --job-options PRIORITY=3 -- true 2>"$dir/stderr")
state=
for _ in $(seq 1 300); do
    state=$("$gridhost" --json status "$id" 2>/dev/null | sed -n 's/.*"state": "\([a-z]*\)".*/\1/p')
    [ "$state" = done ] && break
    sleep 0.1
done
expect status-done 0 "\"jobId\": \"$id\", \"state\": \"done\", \"hosts\": \"host[AB]\", \"exitCode\": 0" status "$id"
expect status-plain-id 0 "\"jobId\": \"$id\", \"state\": \"done\"" status "00$id"
out=$("$gridhost" kill "$id" 2>&1)
[ "$out" = "job $id had already ended: done, exit code 0" ] || { echo "FAIL kill-ended: $out" >&2; failures=$((failures + 1)); }

# SIGINT and SIGTERM end a holding gethost or reserve, which exits as a signalled program would, and what it held
# goes with it: no job runs, no reservation stays; its JSON gives the time it really held. A gethost whose job
# still pends (on a locked host) when the signal comes ends that job, and names it. They run side by side on a
# host of their own.
# hold NAME SIGNAL CODE ARGS...: gridhost ARGS in the background (env gives back the default action of the SIGINT
# that a shell ignores in background commands), to be ended by SIGNAL with CODE; its output in NAME.out.
holders=
hold() {
    name=$1 signal=$2 code=$3
    shift 3
    env --default-signal=INT "$gridhost" "$@" >"$dir/$name.out" 2>&1 &
    echo "$! $signal $code" >"$dir/$name.hold"
    holders="$holders $name"
}
# holding NAME PATTERN: waits until NAME's output, or the grid's list of jobs, matches PATTERN.
holding() {
    i=0
    until grep -q "$2" "$dir/$1.out" || "$lsfctl" jobs 2>/dev/null | grep -q "$2"; do
        i=$((i + 1))
        [ $i -gt 1200 ] && return
        sleep 0.05
    done
}
"$lsfctl" addhost hostC 6 >/dev/null
"$lsfctl" hoststatus hostB 8 >/dev/null
hold gethost-int INT 130 --json gethost --hosts hostC --hold 600 -- sleep 600
hold gethost-term TERM 143 gethost --hosts hostC --hold 600 -- sleep 600
hold reserve-int INT 130 reserve --hosts hostC --hold 600
hold reserve-term TERM 143 reserve --hosts hostC --hold 600
hold gethost-pending INT 130 --json gethost --hosts hostB --hold 600 -- sleep 599
holding gethost-int "holds hostC"
holding gethost-term "holds hostC"
holding reserve-int "reserved hostC"
holding reserve-term "reserved hostC"
holding gethost-pending "status=0x1 .*cmd=sleep 599"
for name in $holders; do
    read -r pid signal code <"$dir/$name.hold"
    kill -"$signal" "$pid"
done
for name in $holders; do
    read -r pid signal code <"$dir/$name.hold"
    wait "$pid"
    got=$?
    if [ "$got" -ne "$code" ]; then
        echo "FAIL $name: exit $got (wanted $code), output: $(cat "$dir/$name.out")" >&2
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
done
grep -Eq '"held": [0-9], ' "$dir/gethost-int.out" ||
    { echo "FAIL gethost-int: not the time it held: $(cat "$dir/gethost-int.out")" >&2; failures=$((failures + 1)); }
pending=$(sed -n 's/.*"jobId": "\([0-9][0-9]*\)".*/\1/p' "$dir/gethost-pending.out")
[ -n "$pending" ] && grep -q "before its job ran: job $pending was withdrawn" "$dir/gethost-pending.out" ||
    { echo "FAIL gethost-pending: its job not named: $(cat "$dir/gethost-pending.out")" >&2; failures=$((failures + 1)); }
left=$("$lsfctl" jobs | grep -E "status=0x(1|4) .*cmd=sleep (600|599)")
reserved=$("$lsfctl" dump | sed -n '/^reservations:/,/^injected/p' | grep '^  ')
if [ -n "$left$reserved" ]; then
    echo "FAIL held: left on the grid: $left $reserved" >&2
    failures=$((failures + 1))
else
    echo "ok held"
fi
"$lsfctl" hoststatus hostB 0 >/dev/null

# A release the batch service refuses is told with its reason; the reservation stays.
"$lsfctl" fail unreserve 1 65 >/dev/null
expect release-refused 1 '"host": "hostB", "held": 0, "release": "failed", "status": "0x81ffe813", "statusText": "LSF: Batch service is not answering' reserve --hosts hostB

# A job query the batch service fails is the grid's failure, with its reason, not a job the grid does not know.
"$lsfctl" fail jobinfo 1 65 >/dev/null
expect status-unanswered 1 '"jobId": "1", "state": "undetermined".*"status": "0x81ffe80e"' status 1
if grep -q "does not know" "$dir/stderr" || ! grep -q "Batch service is not answering" "$dir/stderr"; then
    echo "FAIL status-unanswered: not the service's failure with its reason" >&2
    cat "$dir/stderr" >&2
    failures=$((failures + 1))
fi

# A kill the grid refuses fails with its reason, and the job runs on: root's job, killed by another user.
if [ "$(id -u)" -eq 0 ] && useradd -M -s /bin/sh "$user" >/dev/null 2>&1; then
    made=1
    chmod 755 "$dir"
    id=$("$gridhost" submit -- sleep 60 2>"$dir/stderr")
    out=$(setpriv --reuid="$user" --regid="$user" --clear-groups "$gridhost" --json kill "$id" 2>"$dir/stderr")
    got=$?
    if [ "$got" -ne 1 ] || ! printf '%s\n' "$out" | grep -q "\"jobId\": \"$id\", \"status\": \"0x81ffe80e\"" ||
        ! grep -q "Permission denied" "$dir/stderr"; then
        echo "FAIL kill-refused: exit $got, output: $out" >&2
        cat "$dir/stderr" >&2
        failures=$((failures + 1))
    else
        echo "ok kill-refused"
    fi
    expect kill-refused-runs 0 "\"jobId\": \"$id\", \"state\": \"running\"" status "$id"
    "$gridhost" kill "$id" >/dev/null 2>&1
else
    echo "skipped kill-refused: making a user needs root"
fi

# --timeout bounds each wait of the batch client: a stopped service gives its error after that long, not 30 s.
service=$(pgrep -f -- "--socket $dir/sock")
if [ -n "$service" ] && kill -STOP "$service"; then
    expect timeout 1 '"command": "slots", "status": "0x81ffe80b"' --timeout 2 slots
    grep -q "did not answer within 2 s" "$dir/stderr" || {
        echo "FAIL timeout: the client did not wait 2 s" >&2
        failures=$((failures + 1))
    }
    kill -CONT "$service"
else
    echo "FAIL timeout: the batch service was not found" >&2
    failures=$((failures + 1))
fi

exit $((failures > 0))
