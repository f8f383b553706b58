#!/bin/sh
# The password --user-password-env names stays with gridhost: gridhost run --as-user takes it out of its
# environment when it reads it, so it is neither in jobrun's environment, nor in the job's, nor in the batch
# service's state, although jobrun gets every ZOL_* setting of gridhost's.
set -u
bin=$1
[ -x "$bin/jobrun" ] || { echo "skipped: jobrun is not built"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: making a user needs root"; exit 0; }
user=ls26p$$
password="Ls26-$$-user-pw"
dir=$(mktemp -d)
chmod 0755 "$dir"
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; userdel -r "$user" >/dev/null 2>&1; rm -rf "$dir"' EXIT
useradd -m -s /bin/sh "$user" && echo "$user:$password" | chpasswd || { echo "cannot make $user"; exit 1; }
mkdir -m 1777 "$dir/grid"
export LSF_LOCAL_SOCKET="$dir/grid/sock" LSF_LOCAL_STATEDIR="$dir/grid/state" LSF_LOCAL_CONF="$dir/grid/cluster.conf"
printf 'host hostA slots=1\nqueue normal\n' >"$dir/grid/cluster.conf"
fail() { echo "$*"; exit 1; }

# The job notes its environment, then waits (at most 30 s) until jobrun's has been looked at.
export ZOL_USERPW="$password"
"$bin/gridhost" run --as-user "$user" --user-password-env ZOL_USERPW -- \
    sh -c "env >$dir/grid/job.env; for i in \$(seq 300); do [ -e $dir/grid/go ] && break; sleep 0.1; done" \
    >"$dir/out" 2>&1 &
host=$!
for i in $(seq 300); do
    [ -s "$dir/grid/job.env" ] && break
    sleep 0.1
done
runner=$(pgrep -P "$host" -x jobrun)
[ -n "$runner" ] && tr '\0' '\n' <"/proc/$runner/environ" >"$dir/jobrun.env"
touch "$dir/grid/go"
wait "$host"
code=$?
cat "$dir/out"
[ "$code" -eq 0 ] || fail "gridhost run exited with $code"
[ -n "$runner" ] || fail "no jobrun ran under gridhost"
grep -q '^LSB_JOBID=' "$dir/grid/job.env" || fail "the job wrote no environment"
for secret in ZOL_USERPW "$password"; do
    if grep -qF "$secret" "$dir/jobrun.env"; then fail "jobrun's environment holds $secret"; fi
    if grep -qF "$secret" "$dir/grid/job.env"; then fail "the job's environment holds $secret"; fi
    if grep -qaF "$secret" "$dir"/grid/state/state.db*; then fail "the state database holds $secret"; fi
done
echo "passed"
