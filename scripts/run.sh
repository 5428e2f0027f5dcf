#!/usr/bin/env bash
# The main command: sets up the machine, builds the updater for a local HTTPS server and shows
# a real update in its window (see scripts/demo.sh for the options).
set -euo pipefail
exec "$(dirname "$0")/demo.sh" "$@"
