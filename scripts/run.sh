#!/usr/bin/env bash
# Command one: sets the machine up, builds, and runs the main job on the embedded default grid: a shell
# command that prints a line and exits 3, followed from pending through running to its end. gridhost
# exits with the job's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain
export VX_PATHLIST="$PWD/build/lib"
build/bin/gridhost version
exec build/bin/gridhost run -- sh -c 'echo hello from the grid; sleep 2; exit 3'
