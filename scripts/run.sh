#!/usr/bin/env bash
# Sets up a fresh machine and starts the main job. Until the counting
# station is built, this serves the demonstration line of simulated
# counter devices (COM1, mapped in ports.conf) for the programs that exist.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "$root/build/bin/talvik-devsim" --write-ports-conf --control 7200
