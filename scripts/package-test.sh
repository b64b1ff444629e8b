#!/usr/bin/env bash
# Builds the Debian package from build/, checks it with lintian and its
# service unit with systemd-analyze security, and runs
# scripts/package-check.sh on it: installed with apt-get on this machine,
# run, and purged again. Needs root (apt-get).
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
# The service unit keeps to what the station needs: systemd rates its exposure 4.0 or lower.
for unit in station/talvik-station.service database/talvik-backup.service hub/talvik-hub-retention.service; do
  systemd-analyze security --offline=yes --threshold=40 "$root/$unit" | tail -n 1
done
if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
cd "$root/build"
rm -f talvik_*.deb
cpack -G DEB >/dev/null
deb=$(ls "$root"/build/talvik_*_amd64.deb)
lintian --fail-on error --suppress-tags maintainer-script-calls-systemctl,no-manual-page "$deb"
bash "$root/scripts/package-check.sh" "$deb"
