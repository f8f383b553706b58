#!/usr/bin/env bash
# Command one: sets the machine up, builds, and runs the main job on the embedded default grid: a shell
# command that prints a line and exits 3, followed from pending through running to its end. The job's
# option STDOUTPUT=1 has the grid write its output to zolgrid.stdout in its working folder, build/mainjob,
# which is shown afterwards. The script exits with gridhost's exit code, the job's own: 3.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh plain
root=$PWD
export VX_PATHLIST="$root/build/lib"
build/bin/gridhost version
work="$root/build/mainjob"
mkdir -p "$work"
rm -f "$work/zolgrid.stdout" "$work/zolgrid.stderr"
code=0
(cd "$work" && "$root/build/bin/gridhost" run --job-options STDOUTPUT=1 -- sh -c 'echo hello from the grid; sleep 2; exit 3') ||
    code=$?
if [ -f "$work/zolgrid.stdout" ]; then
    echo "the job's output, $work/zolgrid.stdout:"
    cat "$work/zolgrid.stdout"
else
    echo "the job wrote no output file ($work/zolgrid.stdout)"
fi
exit "$code"
