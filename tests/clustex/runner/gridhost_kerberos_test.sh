#!/bin/sh
# gridhost run --as-user with ZOL_GRID_USE_KERBEROS, on a private local grid and a KDC of its own
# (tests/support/kdc-up.sh): the job holds the user's tickets in the cache the master made (KRB5CCNAME is "FILE:"
# and the cache's path, in a folder made for the runner and given to the user), and the cache and its folder are
# gone once gridhost has ended; so with a time-out of 0. The folder name of old, which followed from the user's
# number, taken in advance by another user (a folder, a link, a file) changes nothing. With a Kerberos password
# that is not the user's, and with Kerberos off, jobrun and the job run without KRB5CCNAME; for the first gridhost
# shows a warning on standard error with no --log-config, and keeps --json's one object; with Kerberos off no
# kinit runs.
set -u
bin=$1
support=$(cd "$(dirname "$0")/../../support" && pwd)
[ -x "$bin/jobrun" ] || { echo "skipped: jobrun is not built"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "skipped: making a user needs root"; exit 0; }
user=kb17e$$
other=kb17o$$
password=Kb17-e2e-pw
dir=$(mktemp -d)
chmod 0755 "$dir"
trap '"$bin/lsfctl" shutdown >/dev/null 2>&1; "$support/kdc-down.sh" "$dir/realm" >/dev/null 2>&1
      [ -n "${uid:-}" ] && rm -rf "/tmp/zolgrid-krb5-$uid"; userdel -r "$user" >/dev/null 2>&1
      userdel -r "$other" >/dev/null 2>&1; rm -rf "$dir"' EXIT
"$support/kdc-up.sh" "$dir/realm" >"$dir/kdc-up.log" 2>&1 || { echo "skipped: no KDC:"; cat "$dir/kdc-up.log"; exit 0; }
export KRB5_CONFIG="$dir/realm/krb5.conf"
useradd -m -s /bin/sh "$user" && echo "$user:$password" | chpasswd || { echo "cannot make $user"; exit 1; }
useradd -m -s /bin/sh "$other" || { echo "cannot make $other"; exit 1; }
uid=$(id -u "$user")
echo "$password" | "$support/kdc-addprinc.sh" "$dir/realm" "$user" || exit 1
mkdir -m 1777 "$dir/grid"
export LSF_LOCAL_SOCKET="$dir/grid/sock" LSF_LOCAL_STATEDIR="$dir/grid/state" LSF_LOCAL_CONF="$dir/grid/cluster.conf"
printf 'host hostA slots=2\nqueue normal\n' >"$dir/grid/cluster.conf"
export KB17_PW="$password"
# A job's end shows within a second (each run ends its runner only then).
export ZOL_GRID_DELAY=1

# The job: its exit code tells whether it holds tickets (0) or not (1); it notes its KRB5CCNAME.
run() {
  "$bin/gridhost" "$@" run --as-user "$user" --user-password-env KB17_PW -- \
    sh -c "printenv KRB5CCNAME >$dir/grid/cc; klist -s" >"$dir/out" 2>&1
  code=$?
  cat "$dir/out"
}
fail() { echo "$*"; exit 1; }
# The job held tickets from a cache in the runner's own folder, and both are gone now.
heldTickets() {
  [ "$code" -eq 0 ] || fail "$1: the job holds no tickets (exit code $code)"
  cache=$(cat "$dir/grid/cc")
  case "$cache" in
    FILE:/tmp/zolgrid-krb5-????????????????/krb5cc_zolgrid_"$user"_root_[0-9a-f]*) ;;
    *) fail "$1: KRB5CCNAME is '$cache'" ;;
  esac
  folder=$(dirname "${cache#FILE:}")
  [ ! -e "$folder" ] || fail "$1: the cache's folder $folder stayed"
}

export ZOL_GRID_USE_KERBEROS=1
run
heldTickets "a first job"

# The folder name of old taken in advance by another user, in any form: the job still holds tickets, and what
# the other user made stays theirs.
for squat in "mkdir /tmp/zolgrid-krb5-$uid" "ln -s /home /tmp/zolgrid-krb5-$uid" "touch /tmp/zolgrid-krb5-$uid"; do
  rm -rf "/tmp/zolgrid-krb5-$uid"
  setpriv --reuid="$other" --regid="$other" --init-groups sh -c "$squat" || fail "$other cannot $squat"
  run
  heldTickets "after $squat"
  [ "$(stat -c %U "/tmp/zolgrid-krb5-$uid")" = "$other" ] || fail "after $squat: the other user's entry changed"
done
rm -rf "/tmp/zolgrid-krb5-$uid"

# With a time-out of 0 (no limit for jobrun), kinit still has its time: the job holds tickets.
"$bin/gridhost" --timeout 0 run --as-user "$user" --user-password-env KB17_PW -- \
  sh -c "klist -s" >"$dir/out" 2>&1
code=$?
cat "$dir/out"
[ "$code" -eq 0 ] || fail "with --timeout 0 the job holds no tickets (exit code $code)"

# Without the user's Kerberos password: no tickets, no KRB5CCNAME, and with no --log-config a warning on standard
# error, with the user and the reason, where the debug lines do not show; with --json, standard output stays one
# JSON object. The folder made for the cache is gone all the same.
echo "not the password" | "$support/kdc-addprinc.sh" "$dir/realm" "$user" || exit 1
for json in "" --json; do
  "$bin/gridhost" $json run --as-user "$user" --user-password-env KB17_PW -- \
    sh -c "printenv KRB5CCNAME >$dir/grid/cc; klist -s" >"$dir/out" 2>"$dir/err"
  code=$?
  cat "$dir/out" "$dir/err"
  [ "$code" -eq 1 ] || fail "$json: the job has tickets without the user's Kerberos password (exit code $code)"
  [ -z "$(cat "$dir/grid/cc")" ] || fail "$json: KRB5CCNAME is set without a cache: $(cat "$dir/grid/cc")"
  grep -q "^WARN App.vx.clustex.grun - krb5CreateCC: the jobs of user >$user< run without Kerberos tickets: kinit ended" \
    "$dir/err" || fail "$json: no warning on standard error"
  ! grep -q "^DEBUG" "$dir/err" || fail "$json: debug lines at the default level"
done
[ "$(wc -l <"$dir/out")" -eq 1 ] && grep -q '^{.*"jobId": "[0-9][0-9]*".*}$' "$dir/out" || fail "--json: not one JSON object"
for left in /tmp/zolgrid-krb5-????????????????; do
  [ ! -e "$left" ] || [ "$(stat -c %U "$left")" != "$user" ] || fail "a cache folder of the user's stayed: $left"
done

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
