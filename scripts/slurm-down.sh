#!/usr/bin/env bash
# slurm-down.sh [DIR]: stops the Slurm that scripts/slurm-up.sh started in DIR (default /run/slurm-local): ends
# its jobs, stops slurmd, slurmctld and munged, and removes DIR.
set -uo pipefail

dir=${1:-/run/slurm-local}
case "$dir" in /*) ;; *) dir="$(pwd)/$dir" ;; esac
if [ ! -e "$dir/slurm.conf" ]; then
  [ -e "$dir" ] && [ -z "$(ls -A "$dir" 2>/dev/null)" ] && rmdir "$dir"
  echo "slurm-down: no cluster in $dir" >&2
  exit 0
fi
# Only a folder that slurm-up.sh made: its configuration names the folder itself.
grep -q "^StateSaveLocation=$dir/state\$" "$dir/slurm.conf" || { echo "slurm-down: $dir was not made by slurm-up.sh" >&2; exit 1; }
export SLURM_CONF="$dir/slurm.conf"

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
stop() {
  local pidfile=$1 pid
  alive "$pidfile" || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null
}

# Jobs end with the cluster: a job step outlives slurmd otherwise.
if alive "$dir/run/slurmctld.pid"; then
  ids=$(squeue -h -o %i 2>/dev/null | tr '\n' ' ')
  if [ -n "${ids// /}" ]; then
    # shellcheck disable=SC2086
    scancel --quiet $ids 2>/dev/null
    for _ in $(seq 1 100); do
      [ -z "$(squeue -h -t R,CG,S -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
fi
stop "$dir/run/slurmd.pid"
stop "$dir/run/slurmctld.pid"
stop "$dir/munge/munged.pid"
rm -rf "$dir"
