#!/usr/bin/env bash
# Command one: sets the machine up, builds, and runs the main job on the embedded default grid.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain
export VX_PATHLIST="$PWD/build/lib"
build/bin/gridhost version
