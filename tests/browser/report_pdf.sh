#!/usr/bin/env bash
# The report of a seeded week printed by Debian's Chromium through the report subcommand,
# in a private network namespace (nothing but loopback) with a host name of its own, then
# read back: pdftotext for the sections, the events and a hop table, pdftoppm for a page
# that is not blank; the anonymised print must keep the public addresses and lose the
# host name and the private ones; without a browser the HTML is written instead.
#   report_pdf.sh MONITOR SEED ARTIFACTS
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "report print test skipped: a private network namespace (unshare -n) needs root"
  exit 77
fi
for tool in chromium pdftotext pdftoppm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
monitor=$1 seed=$2 artifacts=$3/report
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/data"
"$seed" "$work/data"

host=velora-seed-host
# report OUT [ARGS…] with PATH as given in $path
report() {
  unshare -n -u env VL_DATA_DIR="$work/data" RPATH="$path" HOST="$host" MONITOR="$monitor" \
    bash -c 'hostname "$HOST" && ip link set lo up && PATH="$RPATH" exec "$MONITOR" report "$@"' _ "$@"
}
fails=0
expect() {  # expect FILE yes|no TEXT…
  local file=$1 want=$2
  shift 2
  for t in "$@"; do
    if grep -qF -- "$t" "$file"; then found=yes; else found=no; fi
    if [[ $found != "$want" ]]; then
      echo "FAIL: $(basename "$file"): expected ${want/no/no }\"$t\"" >&2
      fails=$((fails + 1))
    fi
  done
}

path=$PATH
start=$SECONDS
report --window 10080 --out "$work/full.pdf" >"$work/full.out"
report --window 10080 --anonymise --out "$work/anon.pdf" >/dev/null
echo "two prints in $((SECONDS - start)) s"
pdftotext -layout "$work/full.pdf" "$work/full.txt"
pdftotext -layout "$work/anon.pdf" "$work/anon.txt"
expect "$work/full.txt" yes "Velora Monitor — network report" "Window: last 7 days" \
  "Connection summary" "Latency over time" "Internet packet loss over time" \
  "Call quality — real-time (UDP) jitter over time" "Wi-Fi signal strength over time" \
  "This machine — CPU and memory over time" "Detected events" "WHAT HAPPENED" \
  "Your router is dropping packets." "Latency rises in the evening." "10 events of 6 kinds" \
  "Monitored applications" "Customer portal — phase breakdown over time" \
  "Network path — Internet (8.8.8.8) · ICMP" "Network path — office.example.net · TCP" \
  "these routers don't answer probes" "203.0.113.5" "Machine: $host" "192.168.1.1" "page 1 of"
# Anonymised: the public addresses stay as evidence; the host name and private ones go.
expect "$work/anon.txt" yes "Machine: this computer" "private address" "203.0.113.5" \
  "198.51.100.7" "8.8.8.8" "2001:4860:4860::8888" "2001:db8:77::1" "Network path — Internet"
expect "$work/anon.txt" no "$host" "192.168." "100.64.0.1" "10.20.0.1" "10.1.2.3" "10.0.0.53" \
  "fd12:" "fe80:"

# Page 1 is drawn: a good share of it is not white.
pdftoppm -r 40 -f 1 -l 1 -gray "$work/full.pdf" "$work/page"
ink=$(/usr/bin/python3 - "$work"/page-*1.pgm <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
# binary PGM: magic, width, height, maxval, then one byte per pixel
fields, i = [], 0
while len(fields) < 4:
    while data[i:i+1].isspace(): i += 1
    j = i
    while not data[j:j+1].isspace(): j += 1
    fields.append(data[i:j]); i = j
pixels = data[i+1:]
print(sum(1 for p in pixels if p < 200) * 1000 // max(1, len(pixels)))
PY
)
echo "page 1: ${ink}‰ of the pixels drawn"
if ((ink < 20)); then echo "FAIL: page 1 is blank (${ink}‰ drawn)" >&2; fails=$((fails + 1)); fi

# No browser on PATH: the HTML beside the chosen name, and the reason on standard error.
path=/nonexistent
report --window 60 --out "$work/nob.pdf" >"$work/nob.out" 2>"$work/nob.err"
expect "$work/nob.out" yes "$work/nob.html"
expect "$work/nob.err" yes "no browser to print a PDF with was found"
[[ -f $work/nob.html && ! -e $work/nob.pdf ]] || { echo "FAIL: no HTML fallback" >&2; fails=$((fails + 1)); }
expect "$work/nob.html" yes "<!DOCTYPE html>" "Velora Monitor — network report"

cp "$work"/full.pdf "$work"/anon.pdf "$work"/page-*.pgm "$artifacts"/ 2>/dev/null || true
ls -la "$work/full.pdf" "$work/anon.pdf" | awk '{print $5, $9}'
if ((fails)); then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "report print test passed"
