#!/usr/bin/env bash
# build.sh [plain|asan|tsan]: configures and builds one configuration into build, build-asan or build-tsan.
# The ThreadSanitizer configuration builds only the jobs, the status thread, the grid runners, the socket
# watcher, the process reaper and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-plain}
tsan_components="platform/vxmain;platform/lsf;lsfplugin;vxext/src/text;vxext/src/clustex;tests/fakeplugin;tests/clustex/jobs;tests/clustex/runner;platform/vxsocket;platform/vxspawn;platform/vxcipher;tests/vxsocket;tests/vxspawn"
case "$config" in
  plain) dir=build; flags=() ;;
  asan)  dir=build-asan; flags=(-DVX_SANITIZE=ON -DVX_BENCH=OFF) ;;
  tsan)  dir=build-tsan; flags=(-DVX_TSAN=ON -DVX_BENCH=OFF "-DVX_COMPONENTS=$tsan_components") ;;
  *) echo "usage: build.sh [plain|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
