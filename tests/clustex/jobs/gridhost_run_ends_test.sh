#!/bin/sh
# How gridhost run ends when its job does not end by itself, on a private local grid: a job killed from
# outside, and a job failed while it pended, make run exit 125 and say that the grid ended the job (one that never
# ran has no exit code, nor has one withdrawn while it pended); SIGINT, SIGTERM and SIGHUP (its terminal closed) to
# run kill the job it started, saying so, and run exits 130, 143 and 129. A job that ended by itself (with a code
# above 128) before the interrupt, and a kill whose job ends by itself in the few seconds the grid gives it, say
# that the job had ended, with its end. The cases run side by side. Last, with the batch service stopped, SIGINT to
# run cannot kill its job: run says so, with the job's ID and the grid's reason, and the job runs on.
set -u
bin=$1
dir=$(mktemp -d)
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; rm -rf "$dir"' EXIT
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=7\nqueue normal\nqueue one slots=1\n' >"$dir/cluster.conf"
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
# A job that exits 200 by itself once its gate opens (after run saw it running), interrupted a second later,
# before the status thread told its end: that run polls every 10 s, and at once for the kill.
gate="i=0; while [ ! -e $dir/own.gate ] && [ \$i -lt 1200 ]; do sleep 0.05; i=\$((i+1)); done"
env --default-signal=INT,HUP ZOL_GRID_DELAY=10 "$bin/gridhost" --json run -- \
    sh -c "$gate; touch $dir/own.ended; exit 200" >"$dir/own.out" 2>&1 &
echo $! >"$dir/own.pid"
start interrupted run -- sleep 60
start terminated --json run -- sleep 60
start hungup run -- sleep 60
# A job that ends with a code above 128 when its gate opens, once the kill is giving it its time (the plug-in's
# lines on standard error show when it looks at the job).
"$bin/gridhost" submit -- sh -c "i=0; while [ ! -e $dir/gate ] && [ \$i -lt 1200 ]; do sleep 0.05; i=\$((i+1)); done; exit 200" \
    >"$dir/graced.id" 2>&1 || fail "graced: not submitted"
gracedId=$(cat "$dir/graced.id")

killedId=$(running killed) || fail "killed: not seen running"
ownId=$(running own) || fail "own: not seen running"
touch "$dir/own.gate"
i=0
until [ -e "$dir/own.ended" ]; do
    i=$((i + 1))
    [ $i -gt 1200 ] && break
    sleep 0.05
done
sleep 1
kill -INT "$(cat "$dir/own.pid")"
interruptedId=$(running interrupted) || fail "interrupted: not seen running"
terminatedId=$(running terminated) || fail "terminated: not seen running"
hungupId=$(running hungup) || fail "hungup: not seen running"
"$bin/gridhost" kill "$killedId" >"$dir/kill.out" 2>&1 || fail "kill $killedId"
kill -INT "$(cat "$dir/interrupted.pid")"
kill -TERM "$(cat "$dir/terminated.pid")"
kill -HUP "$(cat "$dir/hungup.pid")"
i=0
until "$bin/gridhost" status "$gracedId" 2>/dev/null | grep -q ": running,"; do
    i=$((i + 1))
    [ $i -gt 1200 ] && break
    sleep 0.05
done
env ZOL_GRID_DEBUG=0x40000000 "$bin/gridhost" kill "$gracedId" >"$dir/graced.out" 2>&1 &
echo $! >"$dir/graced.pid"
i=0
until grep -q "didededa.destroyJob: job status=" "$dir/graced.out"; do
    i=$((i + 1))
    [ $i -gt 1200 ] && break
    sleep 0.05
done
touch "$dir/gate"

ended pending
[ "$code" -eq 125 ] || fail "pending: exit $code, expected 125"
grep -q '"state": "failed".*"exitCode": -1, "status": "0x81ffe803", "statusText": "Job failed to run", "submitTime": '\
'"[^"]*", "startTime": null, "endTime": "' "$dir/pending.out" ||
    fail "pending: not shown failed with its status, without an exit code, ended"
grep -q "ended: failed, no exit code (the grid ended it), " "$dir/pending.out" ||
    fail "pending: shown with an exit code"
# A job withdrawn while it pended never ran: it has no exit code, and no signal either.
"$bin/gridhost" submit --job-options QUEUE=one -- true >"$dir/withdrawn.id" 2>&1 || fail "withdrawn: not submitted"
withdrawnId=$(cat "$dir/withdrawn.id")
"$bin/gridhost" kill "$withdrawnId" >/dev/null 2>&1 || fail "withdrawn: not killed"
"$bin/gridhost" --json status "$withdrawnId" >"$dir/withdrawn.out" 2>&1
grep -q '"state": "failed", "hosts": "", "exitCode": -1, "status"' "$dir/withdrawn.out" ||
    fail "withdrawn: not failed without an exit code and a signal"
"$bin/gridhost" kill "$(cat "$dir/blocker.out")" >/dev/null 2>&1 || fail "blocker not killed"
ended killed
[ "$code" -eq 125 ] || fail "killed: exit $code, expected 125"
grep -q "the grid ended job $killedId" "$dir/killed.out" || fail "killed: no word that the grid ended it"
ended own
[ "$code" -eq 130 ] || fail "own: exit $code, expected 130"
grep -q "^job $ownId had already ended: failed, exit code 200$" "$dir/own.out" || fail "own: told killed"
grep -q '"state": "failed".*"exitCode": 200,.*"killed": false' "$dir/own.out" || fail "own: not its own end in its JSON"
ended interrupted
[ "$code" -eq 130 ] || fail "interrupted: exit $code, expected 130"
grep -q "interrupted, killing job $interruptedId" "$dir/interrupted.out" || fail "interrupted: no word of the kill"
grep -q "^job $interruptedId killed: failed" "$dir/interrupted.out" || fail "interrupted: the job did not end"
ended terminated
[ "$code" -eq 143 ] || fail "terminated: exit $code, expected 143"
grep -q '"state": "failed".*"killed": true' "$dir/terminated.out" || fail "terminated: the job did not end"
ended hungup
[ "$code" -eq 129 ] || fail "hungup: exit $code, expected 129"
grep -q "hung up, killing job $hungupId" "$dir/hungup.out" || fail "hungup: no word of the kill"
grep -q "^job $hungupId killed: failed" "$dir/hungup.out" || fail "hungup: the job did not end"

ended graced
[ "$code" -eq 0 ] || fail "graced: exit $code, expected 0"
grep -q "^job $gracedId had already ended: failed, exit code 200$" "$dir/graced.out" ||
    fail "graced: not told it ended by itself"

# Nothing is left running.
for id in "$interruptedId" "$terminatedId" "$hungupId"; do
    "$bin/gridhost" status "$id" | grep -q ": failed, " || fail "job $id still there: $("$bin/gridhost" status "$id")"
done

# The batch service stops under a run, which does not start it again.
env --default-signal=INT,HUP LSF_LOCAL_NOSTART=1 "$bin/gridhost" --timeout 3 run -- sleep 60 >"$dir/stopped.out" 2>&1 &
echo $! >"$dir/stopped.pid"
stoppedId=$(running stopped) || fail "stopped: not seen running"
"$bin/lsfctl" shutdown >/dev/null 2>&1
i=0
while "$bin/lsfctl" ping >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -gt 600 ] && break
    sleep 0.05
done
kill -INT "$(cat "$dir/stopped.pid")"
ended stopped
[ "$code" -eq 130 ] || fail "stopped: exit $code, expected 130"
grep -q "killed" "$dir/stopped.out" && fail "stopped: told killed"
grep -q "job $stoppedId may still run: the grid could not end it: .*Batch service is not answering" "$dir/stopped.out" ||
    fail "stopped: no word that the job runs on, with the grid's reason"
# Back, the service (started again by this call) still runs the job.
"$bin/gridhost" status "$stoppedId" 2>&1 | grep -q ": running," || fail "stopped: job $stoppedId does not run on"
"$bin/gridhost" kill "$stoppedId" >/dev/null 2>&1 || fail "stopped: job $stoppedId not killed"
[ $failures -eq 0 ] && echo "passed"
