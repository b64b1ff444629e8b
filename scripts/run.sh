#!/usr/bin/env bash
# Sets up a fresh machine and starts the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "$root/build/bin/talvik-reg" query 'HKEY_LOCAL_MACHINE\SOFTWARE\Ostrel'
