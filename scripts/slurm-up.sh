#!/usr/bin/env bash
# slurm-up.sh [DIR]: starts a one-node Slurm on loopback (munged, slurmctld, slurmd) whose configuration, keys,
# state, logs and sockets all live in DIR (default /run/slurm-local); nothing outside DIR changes. Needs root
# (slurmd runs each job as its user). Prints SLURM_CONF=DIR/slurm.conf when the node is up; exits non-zero, with
# the reason and the daemons' last log lines, when it cannot start. scripts/slurm-down.sh DIR stops it.
set -euo pipefail

dir=${1:-/run/slurm-local}
fail() {
  echo "slurm-up: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root: slurmd starts each job as its user"
for prog in munged slurmctld slurmd scontrol sinfo; do
  command -v "$prog" >/dev/null || fail "$prog is missing: scripts/install-deps.sh installs slurm-wlm and munge"
done
case "$dir" in /*) ;; *) dir="$(pwd)/$dir" ;; esac
if [ -e "$dir/slurm.conf" ]; then
  if [ -f "$dir/run/slurmctld.pid" ] && kill -0 "$(cat "$dir/run/slurmctld.pid")" 2>/dev/null; then
    echo "SLURM_CONF=$dir/slurm.conf"
    echo "slurm-up: already running in $dir" >&2
    exit 0
  fi
  fail "$dir holds a stopped cluster: remove it with scripts/slurm-down.sh $dir first"
fi
mkdir -p "$dir"
[ -O "$dir" ] && [ ! -L "$dir" ] || fail "$dir is not a folder of root's own"
[ -z "$(ls -A "$dir")" ] || fail "$dir is not empty"
chmod 0755 "$dir"
install -d -m 0755 "$dir/munge" "$dir/log" "$dir/run"
install -d -m 0700 "$dir/state" "$dir/spool"

started=()
cleanup_on_failure() {
  local rc=$?
  [ $rc -eq 0 ] && return
  for f in "$dir/log/slurmctld.log" "$dir/log/slurmd.log" "$dir/munge/munged.log"; do
    [ -s "$f" ] && { echo "--- last lines of $f" >&2; tail -n 15 "$f" >&2; }
  done
  for pidfile in "${started[@]}"; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
}
trap cleanup_on_failure EXIT

# Ports that nothing listens on (TCP, IPv4 and IPv6), below the kernel's ephemeral range: outgoing connections take
# their own ports from that range, so one of them may hold any port in it by the time a daemon binds.
listening() {
  local hex f files=()
  for f in /proc/net/tcp /proc/net/tcp6; do [ -r "$f" ] && files+=("$f"); done
  [ ${#files[@]} -gt 0 ] || return 0
  # awk, not a shell loop: a busy machine lists tens of thousands of connections.
  awk 'FNR > 1 && $4 == "0A" { sub(/.*:/, "", $2); print $2 }' "${files[@]}" | sort -u | while read -r hex; do
    echo $((16#$hex))
  done
}
ephemeral_low=32768
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
port_low=10000
[ "$ephemeral_low" -gt $((port_low + 1000)) ] || port_low=1024
[ "$ephemeral_low" -gt $((port_low + 100)) ] ||
  fail "the ephemeral port range begins at $ephemeral_low: no free port below it"
free_port() {
  local used p
  used=" $(listening | tr '\n' ' ') $* "
  for _ in $(seq 1 200); do
    p=$((port_low + (RANDOM * 32768 + RANDOM) % (ephemeral_low - port_low)))
    case "$used" in *" $p "*) continue ;; esac
    echo "$p"
    return
  done
  fail "no free TCP port found"
}
ctld_port=$(free_port)
slurmd_port=$(free_port "$ctld_port")

# munged with a key, socket and files of its own.
key="$dir/munge/munge.key"
if command -v mungekey >/dev/null; then
  mungekey --create --keyfile="$key" --bits=1024 >/dev/null
else
  dd if=/dev/urandom of="$key" bs=128 count=1 status=none
fi
chmod 0400 "$key"
socket="$dir/munge/munge.socket"
munged --socket="$socket" --key-file="$key" --pid-file="$dir/munge/munged.pid" \
  --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" --num-threads=4 \
  || fail "munged did not start"
started+=("$dir/munge/munged.pid")

host=$(hostname -s 2>/dev/null || true)
[[ "$host" =~ ^[A-Za-z][A-Za-z0-9-]*$ ]] || fail "this host's name '$host' cannot name a Slurm controller"
# The node as slurmd finds it (CPUs, sockets, cores, threads); memory a little below what it reports, so that the
# node is never drained for having less than configured.
read -r -a probe < <(slurmd -C | head -n 1)
node_line="NodeName=$host NodeAddr=127.0.0.1 NodeHostname=$host Port=$slurmd_port"
for kv in "${probe[@]}"; do
  case "$kv" in
    CPUs=*|Boards=*|SocketsPerBoard=*|CoresPerSocket=*|ThreadsPerCore=*) node_line+=" $kv" ;;
    RealMemory=*) node_line+=" RealMemory=$(( ${kv#RealMemory=} * 9 / 10 ))" ;;
  esac
done
: > "$dir/plugstack.conf"
cat > "$dir/slurm.conf" <<EOF
# One-node Slurm on loopback, made by scripts/slurm-up.sh; everything it uses lives in $dir.
ClusterName=lsfslurm
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
PlugStackConfig=$dir/plugstack.conf
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
EnforcePartLimits=ALL
MaxJobCount=100000
MinJobAge=600
KillWait=2
InactiveLimit=0
SlurmctldTimeout=30
SlurmdTimeout=60
$node_line State=UNKNOWN
PartitionName=normal Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
chmod 0644 "$dir/slurm.conf"

export SLURM_CONF="$dir/slurm.conf"
daemons_started=$SECONDS
slurmctld -f "$SLURM_CONF" || fail "slurmctld did not start"
started+=("$dir/run/slurmctld.pid")
slurmd -f "$SLURM_CONF" -N "$host" || fail "slurmd did not start"
started+=("$dir/run/slurmd.pid")

# The name of a daemon started here that has ended: its pid file names no live process, or it wrote none within
# 5 seconds of its start (the daemons write it as they start).
ended_daemon() {
  local pidfile
  for pidfile in "${started[@]}"; do
    if [ -s "$pidfile" ]; then
      kill -0 "$(cat "$pidfile")" 2>/dev/null && continue
    elif [ $((SECONDS - daemons_started)) -lt 5 ]; then
      continue
    fi
    basename "$pidfile" .pid
    return 0
  done
  return 1
}

# Up when the controller answers and the node takes work, within a minute; a daemon that ends fails it at once.
state=""
deadline=$((SECONDS + 60))
while [ $SECONDS -lt $deadline ]; do
  if gone=$(ended_daemon); then fail "$gone has ended"; fi
  state=$(timeout 5 sinfo -h -n "$host" -o %t 2>/dev/null | head -n 1 || true)
  case "$state" in idle|mix|alloc) break ;; esac
  sleep 0.1
done
case "$state" in idle|mix|alloc) ;; *) fail "the node did not come up (state '${state:-none}')" ;; esac
echo "SLURM_CONF=$SLURM_CONF"
