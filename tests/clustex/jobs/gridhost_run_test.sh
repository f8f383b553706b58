#!/bin/sh
# gridhost run and --json run on a private local grid: the job is seen pending, running on its host and
# ended, and gridhost exits with the job's exit code; a named job with job options writes its output file.
# The job waits for a gate file, opened once gridhost has shown it running, so that every state is seen
# whatever the machine's load.
set -u
bin=$1
dir=$(mktemp -d)
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; rm -rf "$dir"' EXIT
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=1\nqueue normal\n' >"$dir/cluster.conf"

# runs gridhost (from $dir) with the global options in $global and the run options given, waits for
# "running on", opens the gate; sets code
follow() {
    rm -f "$dir/gate" "$dir/out"
    (cd "$dir" && exec "$bin/gridhost" $global run "$@" -- sh -c "i=0; while [ ! -e $dir/gate ] && [ \$i -lt 2400 ]; do sleep 0.05; i=\$((i+1)); done; echo hello from the grid; exit 3") \
        >"$dir/out" 2>&1 &
    pid=$!
    i=0
    until grep -q "running on hostA" "$dir/out"; do
        i=$((i + 1))
        if [ $i -gt 1200 ] || ! kill -0 $pid 2>/dev/null; then
            cat "$dir/out"; echo "the job was not seen running"; exit 1
        fi
        sleep 0.05
    done
    touch "$dir/gate"
    wait $pid
    code=$?
    cat "$dir/out"
}

global= follow
[ "$code" -eq 3 ] || { echo "exit code $code, expected 3"; exit 1; }
grep -q "^job [0-9]* pending$" "$dir/out" || { echo "not seen pending"; exit 1; }
grep -q "^job [0-9]* ended: failed, exit code 3, submitted .*, started .*, ended " "$dir/out" || { echo "not seen ended"; exit 1; }

global=--json follow
[ "$code" -eq 3 ] || { echo "--json: exit code $code, expected 3"; exit 1; }
for field in '"jobId": "[0-9]*"' '"state": "failed"' '"hosts": "hostA"' '"exitCode": 3' '"status": "0x81ffe806"' \
             '"statusText": "Job exited abnormally"' '"submitTime": "' '"startTime": "' '"endTime": "'; do
    grep -q "$field" "$dir/out" || { echo "--json: no $field"; exit 1; }
done

# A named job with an ARM correlator whose options send its output to zolgrid.stdout in the working folder.
global= follow --name "main job" --arm QUJDREVGRw== --job-options STDOUTPUT=1
[ "$code" -eq 3 ] || { echo "named: exit code $code, expected 3"; exit 1; }
[ "$(cat "$dir/zolgrid.stdout")" = "hello from the grid" ] || { echo "named: output file holds: $(cat "$dir/zolgrid.stdout")"; exit 1; }
echo "passed"
