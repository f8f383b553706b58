#!/bin/sh
# gridhost with the local-process Java provider: a job that ends at once is still seen pending, running on this
# machine and ended, and gridhost exits with its exit code. Without a Java VM the provider cannot be made, and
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

"$bin/gridhost" --module $module caps >"$out" 2>&1 || fail "caps failed"
grep -q "^canReserveHosts: yes$" "$out" || fail "caps: no host reservations"

JAVA_HOME=/nonexistent "$bin/gridhost" --module $module caps >"$out" 2>&1 && fail "caps without a Java VM passed"
grep -q "vxjava: no Java VM library /nonexistent/lib/server/libjvm.so" "$out" || fail "no reason given"
cat "$out"
echo "passed"
