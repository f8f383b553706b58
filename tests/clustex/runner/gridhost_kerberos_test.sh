#!/bin/sh
# gridhost run --as-user with ZOL_GRID_USE_KERBEROS, on a private local grid and a KDC of its own
# (tests/support/kdc-up.sh): the job holds the user's tickets in the cache the master made (KRB5CCNAME is "FILE:"
# and the cache's path, in the user's own folder), and jobrun deletes the cache when it ends; so it does with a
# time-out of 0. With a Kerberos password that is not the user's, with a cache folder someone else made, and with
# Kerberos off, jobrun and the job run without KRB5CCNAME; with Kerberos off no kinit runs.
set -u
bin=$1
support=$(cd "$(dirname "$0")/../../support" && pwd)
[ -x "$bin/jobrun" ] || { echo "skipped: jobrun is not built"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: making a user needs root"; exit 0; }
user=kb17e$$
password=Kb17-e2e-pw
dir=$(mktemp -d)
chmod 0755 "$dir"
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; "$support/kdc-down.sh" "$dir/realm" >/dev/null 2>&1
      [ -n "${uid:-}" ] && rm -rf "/tmp/zolgrid-krb5-$uid"; userdel -r "$user" >/dev/null 2>&1; rm -rf "$dir"' EXIT
"$support/kdc-up.sh" "$dir/realm" >"$dir/kdc-up.log" 2>&1 || { echo "skipped: no KDC:"; cat "$dir/kdc-up.log"; exit 0; }
export KRB5_CONFIG="$dir/realm/krb5.conf"
useradd -m -s /bin/sh "$user" && echo "$user:$password" | chpasswd || { echo "cannot make $user"; exit 1; }
uid=$(id -u "$user")
echo "$password" | "$support/kdc-addprinc.sh" "$dir/realm" "$user" || exit 1
mkdir -m 1777 "$dir/grid"
export LSF_LOCAL_SOCKET="$dir/grid/sock" LSF_LOCAL_STATEDIR="$dir/grid/state" LSF_LOCAL_CONF="$dir/grid/cluster.conf"
printf 'host hostA slots=2\nqueue normal\n' >"$dir/grid/cluster.conf"
export KB17_PW="$password"

# The job: its exit code tells whether it holds tickets (0) or not (1); it notes its KRB5CCNAME.
run() {
  "$bin/gridhost" run --as-user "$user" --user-password-env KB17_PW -- \
    sh -c "printenv KRB5CCNAME >$dir/grid/cc; klist -s" >"$dir/out" 2>&1
  code=$?
  cat "$dir/out"
}
fail() { echo "$*"; exit 1; }

export ZOL_GRID_USE_KERBEROS=1
run
[ "$code" -eq 0 ] || fail "the job holds no tickets (exit code $code)"
cache=$(cat "$dir/grid/cc")
case "$cache" in FILE:/tmp/zolgrid-krb5-"$uid"/krb5cc_zolgrid_"$user"_root_[0-9a-f]*) ;; *) fail "KRB5CCNAME is '$cache'" ;; esac
[ ! -e "${cache#FILE:}" ] || fail "jobrun left the cache ${cache#FILE:}"

# With a time-out of 0 (no limit for jobrun), kinit still has its time: the job holds tickets.
"$bin/gridhost" --timeout 0 run --as-user "$user" --user-password-env KB17_PW -- \
  sh -c "klist -s" >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -eq 0 ] || fail "with --timeout 0 the job holds no tickets (exit code $code)"

# A cache folder that is not the user's own is refused: the job runs without tickets and without KRB5CCNAME.
rm -rf "/tmp/zolgrid-krb5-$uid" && mkdir -m 0777 "/tmp/zolgrid-krb5-$uid"
run
[ "$code" -eq 1 ] || fail "the job has tickets from a folder others may write (exit code $code)"
[ -z "$(cat "$dir/grid/cc")" ] || fail "KRB5CCNAME is set with a squatted folder: $(cat "$dir/grid/cc")"
rm -rf "/tmp/zolgrid-krb5-$uid"

echo "not the password" | "$support/kdc-addprinc.sh" "$dir/realm" "$user" || exit 1
run
[ "$code" -eq 1 ] || fail "the job has tickets without the user's Kerberos password (exit code $code)"
[ -z "$(cat "$dir/grid/cc")" ] || fail "KRB5CCNAME is set without a cache: $(cat "$dir/grid/cc")"

# With Kerberos off, a kinit first on the PATH would leave a mark.
mkdir -m 0755 "$dir/bin"
printf '#!/bin/sh\ntouch %s/grid/kinit-ran\nexit 1\n' "$dir" >"$dir/bin/kinit"
chmod 0755 "$dir/bin/kinit"
export PATH="$dir/bin:$PATH"
unset ZOL_GRID_USE_KERBEROS
run
[ "$code" -eq 1 ] || fail "the job has tickets with Kerberos off (exit code $code)"
[ -z "$(cat "$dir/grid/cc")" ] || fail "KRB5CCNAME is set with Kerberos off: $(cat "$dir/grid/cc")"
[ ! -e "$dir/grid/kinit-ran" ] || fail "kinit ran with Kerberos off"
echo "passed"
