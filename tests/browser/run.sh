#!/usr/bin/env bash
# Runs the browser tests inside a private network namespace that has nothing but
# loopback: the agent probes the router and public addresses, and the browser could be
# told to fetch anything, but from in there neither can reach another machine.
#   run.sh MONITOR SEED ARTIFACTS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  echo "browser tests skipped: a private network namespace (unshare -n) needs root"
  exit 77
fi
chromium=$(command -v chromium || true)
if [[ -z $chromium || ! -d $root/node_modules/playwright-core ]]; then
  echo "chromium or playwright-core is missing: run scripts/setup" >&2
  exit 1
fi
mkdir -p "$3"
export VELORA_MONITOR_BIN=$1 VELORA_SEED_BIN=$2 VELORA_ARTIFACTS=$3 CHROMIUM_BIN=$chromium VELORA_ROOT=$root
exec unshare -n bash -c 'ip link set lo up && exec node --test --test-reporter=tap "$1"' _ "$here/overview.test.mjs"
