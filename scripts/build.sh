#!/usr/bin/env bash
# build.sh [plain|asan|tsan]: configures and builds one configuration into build, build-asan or build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-plain}
case "$config" in
  plain) dir=build; flags=() ;;
  asan)  dir=build-asan; flags=(-DVX_SANITIZE=ON -DVX_BENCH=OFF) ;;
  tsan)  dir=build-tsan; flags=(-DVX_TSAN=ON -DVX_BENCH=OFF) ;;
  *) echo "usage: build.sh [plain|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
