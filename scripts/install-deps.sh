#!/usr/bin/env bash
# Installs what building, running and testing Talvik needs on Debian 12. Idempotent.
source "$(dirname "$0")/on-error.sh"
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libxlsxwriter-dev zlib1g-dev libmicrohttpd-dev qt6-websockets-dev libgl-dev fonts-liberation qt6-translations-l10n
  libgtest-dev googletest
  clang libclang-rt-14-dev
  dpkg-dev lintian systemd
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  libpq-dev libpq5 postgresql-15 postgresql-client-15 util-linux openssl prometheus
  libfaketime tzdata
  python3 python3-serial python3-xlrd python3-openpyxl poppler-utils unrtf libwmf-bin fonts-urw-base35 emf2svg
  libreoffice-calc-nogui xvfb openbox x11-utils x11-apps xdotool
  libjs-chart.js chromium chromium-driver python3-selenium
  prometheus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
