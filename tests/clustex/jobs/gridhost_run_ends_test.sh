#!/bin/sh
# How gridhost run ends when its job does not end by itself, on a private local grid: a job killed from
# outside, and a job failed while it pended, make run exit 125 and say that the grid ended the job; SIGINT,
# SIGTERM and SIGHUP (its terminal closed) to run kill the job it started, saying so, and run exits 130, 143 and
# 129. The cases run side by side.
set -u
bin=$1
dir=$(mktemp -d)
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; rm -rf "$dir"' EXIT
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=5\nqueue normal\nqueue one slots=1\n' >"$dir/cluster.conf"
failures=0
fail() {
    echo "FAIL $1"
    for f in "$dir"/*.out; do echo "== $f"; cat "$f"; done
    failures=$((failures + 1))
}

# start NAME ARGS...: gridhost ARGS in the background, its output in NAME.out, its pid in NAME.pid. The shell
# starts background commands with SIGINT ignored (and a caller may have SIGHUP ignored), which gridhost keeps so:
# env gives them back their default.
start() {
    name=$1
    shift
    env --default-signal=INT,HUP "$bin/gridhost" "$@" >"$dir/$name.out" 2>&1 &
    echo $! >"$dir/$name.pid"
}
# running NAME: waits until the job of NAME is seen running, and prints its ID
running() {
    i=0
    until grep -q "running on hostA" "$dir/$1.out"; do
        i=$((i + 1))
        [ $i -gt 1200 ] && return 1
        sleep 0.05
    done
    sed -n 's/^job \([0-9]*\) pending$/\1/p' "$dir/$1.out"
}
# ended NAME: waits for gridhost NAME; code is its exit code
ended() {
    wait "$(cat "$dir/$1.pid")"
    code=$?
}

# A job that pends in a queue of one slot beyond its MAXPENDINGTIME fails; the slot is held meanwhile, by a job
# killed once that case has ended, however long the machine takes to get there.
"$bin/gridhost" submit --job-options QUEUE=one -- sleep 120 >"$dir/blocker.out" 2>&1 || fail "blocker not submitted"
start pending --json run --job-options "QUEUE=one MAXPENDINGTIME=1" -- true
start killed run -- sleep 60
start interrupted run -- sleep 60
start terminated --json run -- sleep 60
start hungup run -- sleep 60

killedId=$(running killed) || fail "killed: not seen running"
interruptedId=$(running interrupted) || fail "interrupted: not seen running"
terminatedId=$(running terminated) || fail "terminated: not seen running"
hungupId=$(running hungup) || fail "hungup: not seen running"
"$bin/gridhost" kill "$killedId" >"$dir/kill.out" 2>&1 || fail "kill $killedId"
kill -INT "$(cat "$dir/interrupted.pid")"
kill -TERM "$(cat "$dir/terminated.pid")"
kill -HUP "$(cat "$dir/hungup.pid")"

ended pending
[ "$code" -eq 125 ] || fail "pending: exit $code, expected 125"
grep -q '"state": "failed".*"status": "0x81ffe803", "statusText": "Job failed to run"' "$dir/pending.out" ||
    fail "pending: not shown failed with its status"
"$bin/gridhost" kill "$(cat "$dir/blocker.out")" >/dev/null 2>&1 || fail "blocker not killed"
ended killed
[ "$code" -eq 125 ] || fail "killed: exit $code, expected 125"
grep -q "the grid ended job $killedId" "$dir/killed.out" || fail "killed: no word that the grid ended it"
ended interrupted
[ "$code" -eq 130 ] || fail "interrupted: exit $code, expected 130"
grep -q "interrupted, killing job $interruptedId" "$dir/interrupted.out" || fail "interrupted: no word of the kill"
grep -q "^job $interruptedId killed: failed" "$dir/interrupted.out" || fail "interrupted: the job did not end"
ended terminated
[ "$code" -eq 143 ] || fail "terminated: exit $code, expected 143"
grep -q '"state": "failed"' "$dir/terminated.out" || fail "terminated: the job did not end"
ended hungup
[ "$code" -eq 129 ] || fail "hungup: exit $code, expected 129"
grep -q "hung up, killing job $hungupId" "$dir/hungup.out" || fail "hungup: no word of the kill"
grep -q "^job $hungupId killed: failed" "$dir/hungup.out" || fail "hungup: the job did not end"

# Nothing is left running.
for id in "$interruptedId" "$terminatedId" "$hungupId"; do
    "$bin/gridhost" status "$id" | grep -q ": failed, " || fail "job $id still there: $("$bin/gridhost" status "$id")"
done
[ $failures -eq 0 ] && echo "passed"
