#!/usr/bin/env bash
# kdc-addprinc.sh DIR NAME: adds the principal NAME to the realm of tests/support/kdc-up.sh in DIR (in place of
# one of that name), with the password read from the first line of standard input (never from the command line).
set -euo pipefail

dir=${1:?usage: kdc-addprinc.sh DIR NAME}
name=${2:?usage: kdc-addprinc.sh DIR NAME}
if ! [[ "$name" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]*$ ]]; then
  echo "kdc-addprinc: '$name' is not a plain principal name" >&2
  exit 1
fi
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf" PATH="$PATH:/usr/sbin"
IFS= read -r password || { echo "kdc-addprinc: no password on standard input" >&2; exit 1; }
kadmin.local -q "delprinc -force $name" >/dev/null 2>&1 || true
out=$(printf '%s\n%s\n' "$password" "$password" | kadmin.local -q "addprinc $name" 2>&1) \
  || { echo "kdc-addprinc: $out" >&2; exit 1; }
case "$out" in *"Principal \"$name@"*"\" created."*) ;; *) echo "kdc-addprinc: $out" >&2; exit 1 ;; esac
