#!/usr/bin/env bash
# Compile-only check of the plug-in against LSF's API alone: every source of lsfplugin/ builds against lsf.h and
# lsbatch.h copied into a folder of their own, as a site builds the plug-in against its own LSF 9.1.1 headers.
# Nothing of the local batch service is on the include path (not lsflocal.h, not the library's sources), so a
# name that LSF does not have fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-g++}
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
cp platform/lsf/lsf.h platform/lsf/lsbatch.h "$inc"/
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Wno-missing-field-initializers -DLSFPLUG_LSF=9
       -I "$inc" -I lsfplugin -I platform/vxmain)
count=0
for src in lsfplugin/*.cpp; do
  "$cxx" "${flags[@]}" "$src"
  count=$((count + 1))
done
# The check must be able to fail: a name of the local service's own is not reachable from it.
if printf '#include "lsbatch.h"\nint probe() { return lsflocal_ping(); }\n' |
    "$cxx" "${flags[@]}" -x c++ - 2>/dev/null; then
  echo "check-lsf-api: a name of the local batch service is reachable through the LSF headers" >&2
  exit 1
fi
echo "check-lsf-api: $count plug-in sources build against LSF's API alone"
