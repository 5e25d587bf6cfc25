#!/bin/sh
# Runs one end-to-end update case in network and mount namespaces of its own (loopback only,
# the update port to itself), on a virtual display of its own with a private session bus.
# Exit code 77 (skipped) where namespaces cannot be made.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if ! unshare --net --mount true 2>/dev/null; then
  echo "namespaces unavailable: skipped" >&2
  exit 77
fi
exec unshare --net --mount -- sh -c '
  ip link set lo up
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
    dbus-run-session -- "$0" "$1/e2e_update.py" "$2"' "$PLUMORA_PYTHON" "$here" "$1"
