#!/bin/sh
# The password --password-env names and the site key stay out of a job's environment and out of the batch
# service's state: gridhost and the kernel take both out of the environment before any job starts.
set -u
bin=$1
dir=$(mktemp -d)
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; rm -rf "$dir"' EXIT
export LSF_LOCAL_SOCKET="$dir/sock" LSF_LOCAL_STATEDIR="$dir/state" LSF_LOCAL_CONF="$dir/cluster.conf"
printf 'host hostA slots=1\nqueue normal\n' >"$dir/cluster.conf"
password="pw-$$-for-the-grid-only"
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

GRID_PW=$password VX_SITE_KEY=$key "$bin/gridhost" --password-env GRID_PW run -- sh -c "env > $dir/job.env" \
    >"$dir/out" 2>&1
code=$?
[ "$code" -eq 0 ] || { cat "$dir/out"; echo "gridhost run exited with $code"; exit 1; }
grep -q '^LSB_JOBID=' "$dir/job.env" || { echo "the job wrote no environment"; exit 1; }
for secret in GRID_PW VX_SITE_KEY "$password" "$key"; do
    if grep -qF "$secret" "$dir/job.env"; then echo "the job's environment holds $secret"; exit 1; fi
    if grep -qaF "$secret" "$dir"/state/state.db*; then echo "the state database holds $secret"; exit 1; fi
done
echo "passed"
