#!/usr/bin/env bash
# Runs a desktop test binary on a private X display (Xvfb) and a private session bus, so
# that it sees neither the user's desktop nor the user's tray.
#   run.sh BINARY [ARGS…]
set -euo pipefail
if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "Xvfb or dbus-run-session is missing: run scripts/setup" >&2
  exit 1
fi
tmp=$(mktemp -d)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
# Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
  [[ -s $tmp/display ]] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
[[ -s $tmp/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$tmp/display")
unset WAYLAND_DISPLAY
# No accessibility bus: GTK would start one on the private session bus for nothing.
export NO_AT_BRIDGE=1
# The tray writes its pictures under the runtime directory; keep them out of the user's.
export XDG_RUNTIME_DIR=$tmp
dbus-run-session -- "$@"
