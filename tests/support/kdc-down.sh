#!/usr/bin/env bash
# kdc-down.sh DIR: stops the KDC that tests/support/kdc-up.sh started in DIR and removes DIR.
set -uo pipefail

dir=${1:?usage: kdc-down.sh DIR}
case "$dir" in /*) ;; *) dir="$(pwd)/$dir" ;; esac
if [ ! -e "$dir/kdc.conf" ]; then
  [ -e "$dir" ] && [ -z "$(ls -A "$dir" 2>/dev/null)" ] && rmdir "$dir"
  echo "kdc-down: no KDC in $dir" >&2
  exit 0
fi
# Only a folder that kdc-up.sh made: its configuration names the folder itself.
if ! grep -q "database_name = $dir/db/principal\$" "$dir/kdc.conf"; then
  echo "kdc-down: $dir was not made by kdc-up.sh" >&2
  exit 1
fi

pidfile="$dir/krb5kdc.pid"
if [ -f "$pidfile" ]; then
  pid=$(cat "$pidfile")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
  fi
fi
rm -rf "$dir"
