#!/bin/sh
# gridhost with the local-process Java provider: a job that ends at once is still seen pending, running on this
# machine and ended, and gridhost exits with its exit code; a job starts with no signal blocked, and one its own
# signal ends reads as that signal, as on every provider; an interrupted run kills its job and says so, unless the
# job had ended by itself. The local provider held to the interface's job map runs tracked and untracked jobs.
# With the test provider: a reservation answered with null reserves no host, and a slot count that throws shows
# its own status with its text and the provider's message. Without a Java VM the provider cannot be made, and
# gridhost says why.
set -u
bin=$1
module=java:com.zol.grid.provider.local.LocalProvider
host=$(cat /proc/sys/kernel/hostname)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { cat "$out"; echo "$1"; exit 1; }

"$bin/gridhost" --module $module run -- sh -c 'exit 4' >"$out" 2>&1
code=$?
[ "$code" -eq 4 ] || fail "exit code $code, expected 4"
grep -q "^job 1 pending$" "$out" || fail "not seen pending"
grep -q "^job 1 running on $host$" "$out" || fail "not seen running on $host"
grep -q "^job 1 ended: failed, exit code 4, submitted .*, started .*, ended " "$out" || fail "not seen ended"

# Jobs start with no signal blocked, whatever gridhost blocks for its own interrupts: the shell that reads the job's
# command passes its own mask on with exec, so the job's mask is gridhost's and the Java VM's.
"$bin/gridhost" --module $module run -- exec awk '/^SigBlk:/ { exit ($2 != "0000000000000000") }' /proc/self/status \
    >"$out" 2>&1 || fail "the job started with signals blocked"
"$bin/gridhost" --module $module run -- exec sh -c 'kill -TERM $$; exit 5' >"$out" 2>&1
code=$?
[ "$code" -eq 125 ] || fail "signalled: exit code $code, expected 125"
grep -q "^job 1 ended: failed, signal 15 (SIGTERM), " "$out" || fail "signalled: not seen ended by SIGTERM"

# SIGINT while the job runs (env gives back the default action of the SIGINT a shell ignores in background jobs).
seconds=$((1000000 + $$))
env --default-signal=INT "$bin/gridhost" --module $module --json run -- sleep $seconds >"$out" 2>&1 &
run=$!
for _ in $(seq 1 300); do
    grep -q "^job 1 running" "$out" && break
    sleep 0.1
done
kill -INT $run
wait $run
code=$?
[ "$code" -eq 130 ] || fail "interrupted: exit code $code, expected 130"
grep -q "^job 1 killed: failed$" "$out" || fail "interrupted: not told killed"
grep -q '"jobId": "1", "state": "failed".*"exitCode": -1, "signal": 9,.*"killed": true' "$out" ||
    fail "interrupted: not killed in its JSON"
grep -q "may still run" "$out" && fail "interrupted: told it may still run"
pgrep -f "sleep $seconds" >/dev/null && fail "interrupted: the job still runs"

# SIGINT a second after the job ended by itself (with a code, or by its own signal), before the status thread told
# its end (it polls every 10 s, and at once for the kill): the run tells the job's own end and kills nothing.
ended=$(mktemp -u)
for own in "exit 3:exit code 3:\"exitCode\": 3," "kill -TERM \$\$:signal 15 (SIGTERM):\"signal\": 15,"; do
    script=${own%%:*}
    text=${own#*:}
    json=${text#*:}
    text=${text%%:*}
    env --default-signal=INT ZOL_GRID_DELAY=10 "$bin/gridhost" --module $module --json run -- \
        sh -c "touch $ended; $script" >"$out" 2>&1 &
    run=$!
    for _ in $(seq 1 600); do
        grep -q "^job 1 running" "$out" && [ -e "$ended" ] && break
        sleep 0.1
    done
    sleep 1
    kill -INT $run
    wait $run
    code=$?
    rm -f "$ended"
    [ "$code" -eq 130 ] || fail "$script before the interrupt: exit code $code, expected 130"
    grep -q "^job 1 had already ended: failed, $text$" "$out" || fail "$script before the interrupt: told killed"
    grep -q "\"jobId\": \"1\", \"state\": \"failed\".*$json.*\"killed\": false" "$out" ||
        fail "$script before the interrupt: not its own end in its JSON"
done

strict=java:com.zol.grid.provider.test.StrictProvider
for command in run submit; do
    "$bin/gridhost" --module $strict $command -- true >"$out" 2>&1 || fail "$command with the interface's job map"
done

"$bin/gridhost" --module $module caps >"$out" 2>&1 || fail "caps failed"
grep -q "^canReserveHosts: yes$" "$out" || fail "caps: no host reservations"

test=java:com.zol.grid.provider.test.TestProvider
"$bin/gridhost" --module $test --options reserveHost=null reserve >"$out" 2>&1 && fail "a null reservation passed"
grep -q "the grid reserved no host" "$out" || fail "reserve: no word that no host was reserved"
grep -q "^reserved" "$out" && fail "reserve: a host shown as reserved"
"$bin/gridhost" --module $test --options "getNumNodes=throw:4:the grid is unreachable" slots >"$out" 2>&1 &&
    fail "a throwing slot count passed"
grep -q "getNumNodes: status 0x81ffe810 (Grid provider module communication error)" "$out" ||
    fail "slots: not the slot count's own status"
grep -q "status 0x81ffe813: LSF: the grid is unreachable" "$out" || fail "slots: no provider message"

JAVA_HOME=/nonexistent "$bin/gridhost" --module $module caps >"$out" 2>&1 && fail "caps without a Java VM passed"
grep -q "vxjava: no Java VM library /nonexistent/lib/server/libjvm.so" "$out" || fail "no reason given"
cat "$out"
echo "passed"
