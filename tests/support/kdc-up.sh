#!/usr/bin/env bash
# kdc-up.sh DIR [REALM]: starts a Kerberos KDC (krb5kdc) for a realm of its own (default GRID.TEST) on a free port
# of 127.0.0.1. Its krb5.conf, kdc.conf, database, stash, log and pid file all live in DIR, which must be missing
# or empty; nothing outside DIR changes. Programs reach the realm with KRB5_CONFIG=DIR/krb5.conf; DIR is readable
# by everyone (jobs of test users read krb5.conf), its database folder by its owner only.
# Prints KRB5_CONFIG=DIR/krb5.conf and REALM=REALM once the KDC has issued a ticket; exits non-zero with the
# reason and the KDC's last log lines when it cannot start. tests/support/kdc-addprinc.sh adds principals,
# tests/support/kdc-down.sh DIR stops it.
set -euo pipefail

dir=${1:?usage: kdc-up.sh DIR [REALM]}
realm=${2:-GRID.TEST}
fail() {
  echo "kdc-up: $*" >&2
  [ -s "${dir}/kdc.log" ] && { echo "--- last lines of ${dir}/kdc.log" >&2; tail -n 15 "${dir}/kdc.log" >&2; }
  exit 1
}
for prog in krb5kdc kdb5_util kadmin.local kinit; do
  command -v "$prog" >/dev/null || PATH="$PATH:/usr/sbin" command -v "$prog" >/dev/null \
    || fail "$prog is missing: scripts/install-deps.sh installs krb5-kdc, krb5-admin-server and krb5-user"
done
export PATH="$PATH:/usr/sbin"
[[ "$realm" =~ ^[A-Z0-9][A-Z0-9.-]*$ ]] || fail "'$realm' is not a realm name of capitals, digits, dots and dashes"
case "$dir" in /*) ;; *) dir="$(pwd)/$dir" ;; esac
mkdir -p "$dir"
[ -O "$dir" ] && [ ! -L "$dir" ] || fail "$dir is not a folder of this user's own"
[ -z "$(ls -A "$dir")" ] || fail "$dir is not empty"
chmod 0755 "$dir"
install -d -m 0700 "$dir/db"

export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"

# Ports that something listens on (TCP, IPv4 and IPv6) or holds (UDP).
used_ports() {
  local f port
  for f in /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; do
    [ -r "$f" ] || continue
    while read -r _ local _; do
      port=${local##*:}
      echo $((16#$port))
    done < <(tail -n +2 "$f")
  done
}
free_port() {
  local used p
  used=" $(used_ports | sort -u | tr '\n' ' ') "
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 30000))
    case "$used" in *" $p "*) continue ;; esac
    echo "$p"
    return
  done
  fail "no free port found"
}

write_config() {
  local port=$1
  cat > "$dir/krb5.conf" <<EOF
# The realm $realm, made by tests/support/kdc-up.sh; everything it uses lives in $dir.
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    udp_preference_limit = 1
[realms]
    $realm = {
        kdc = 127.0.0.1:$port
    }
EOF
  cat > "$dir/kdc.conf" <<EOF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
[realms]
    $realm = {
        database_name = $dir/db/principal
        key_stash_file = $dir/db/stash
        acl_file = $dir/db/kadm5.acl
        max_life = 1h
        max_renewable_life = 1h
        kdc_listen = 127.0.0.1:$port
        kdc_tcp_listen = 127.0.0.1:$port
    }
[logging]
    kdc = FILE:$dir/kdc.log
EOF
  chmod 0644 "$dir/krb5.conf" "$dir/kdc.conf"
}

# The database, under a master key made for this realm alone.
write_config 0
: > "$dir/db/kadm5.acl"
master=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n%s\n' "$master" "$master" | kdb5_util create -s -r "$realm" >"$dir/db/create.log" 2>&1 \
  || fail "kdb5_util create: $(cat "$dir/db/create.log")"
unset master

# A probe principal proves that the KDC answers.
probe_password=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
printf '%s\n%s\n' "$probe_password" "$probe_password" | kadmin.local -r "$realm" -q "addprinc kdcprobe" \
  >"$dir/db/probe.log" 2>&1 || fail "kadmin.local addprinc: $(cat "$dir/db/probe.log")"

# Whether the KDC issues the probe a ticket: asked again until it does, for half a minute however slow the machine
# is, and no more once the KDC has ended (its pid file comes a moment after krb5kdc returns, from the daemon).
answers() {
  local until=$((SECONDS + 30)) pid
  while [ "$SECONDS" -lt "$until" ]; do
    printf '%s\n' "$probe_password" | kinit -c "MEMORY:kdcprobe" kdcprobe >/dev/null 2>&1 && return 0
    pid=$(cat "$dir/krb5kdc.pid" 2>/dev/null) || pid=
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# A port someone else took between the choice and the bind only costs another try.
for attempt in 1 2 3 4 5; do
  port=$(free_port)
  write_config "$port"
  rm -f "$dir/krb5kdc.pid"
  if krb5kdc -r "$realm" -P "$dir/krb5kdc.pid" >>"$dir/kdc.log" 2>&1 && answers; then
    echo "KRB5_CONFIG=$dir/krb5.conf"
    echo "REALM=$realm"
    exit 0
  fi
  [ -f "$dir/krb5kdc.pid" ] && kill "$(cat "$dir/krb5kdc.pid")" 2>/dev/null || true
  sleep 0.2
done
fail "krb5kdc did not answer on 127.0.0.1 after 5 tries"
