#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
set -euo pipefail
pkgs=(build-essential cmake g++-multilib pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
      libpugixml-dev libsodium-dev libpam0g-dev libsqlite3-dev libcli11-dev libicu-dev openjdk-17-jdk-headless slurm-wlm munge
      libslurm-dev krb5-kdc krb5-admin-server krb5-user procps)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
# The kernel checks user passwords with the PAM service "vxgrid".
pam_file="$(dirname "$0")/../platform/vxmain/pam/vxgrid"
if ! cmp -s "$pam_file" /etc/pam.d/vxgrid; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO install -m 0644 "$pam_file" /etc/pam.d/vxgrid
fi
