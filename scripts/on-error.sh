# Sourced first by the scripts: strict mode, and a command that fails names
# itself, its script and its line before the script ends, so that no step
# ends a run silently.
set -Eeuo pipefail
trap 'talvik_status=$?; echo "$(basename "${BASH_SOURCE[0]:-$0}"): line $LINENO failed with status $talvik_status: $BASH_COMMAND" >&2' ERR
