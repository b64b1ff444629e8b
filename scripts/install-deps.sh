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
  libmosquitto-dev libmosquitto1 mosquitto
  libfaketime tzdata
  python3 python3-serial python3-xlrd python3-openpyxl poppler-utils unrtf libwmf-bin fonts-urw-base35 emf2svg
  libreoffice-calc-nogui xvfb openbox x11-utils x11-apps x11-xkb-utils xdotool
  locales qt6-l10n-tools qt6-tools-dev
  libjs-chart.js chromium chromium-driver python3-selenium
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The users' locale, in which the windows and files are tested.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  $sudo sed -i -E 's/^# *(ru_RU\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  grep -qx 'ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  $sudo locale-gen
fi
