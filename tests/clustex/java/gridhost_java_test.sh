#!/bin/sh
# gridhost with the local-process Java provider: a job that ends at once is still seen pending, running on this
# machine and ended, and gridhost exits with its exit code. With the test provider: a reservation answered with
# null reserves no host, and a slot count that throws shows its own status with its text and the provider's
# message. Without a Java VM the provider cannot be made, and gridhost says why.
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
