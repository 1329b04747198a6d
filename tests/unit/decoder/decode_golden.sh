#!/usr/bin/env bash
# Synthesises fixed captures with quillaby-iqgen, decodes them with quillaby-decode and
# compares the capture digests and every decoded line with a file kept in the repository.
# Every build (x86-64, arm64 under emulation, the checked build) compares with the same
# file, so a build whose synthesis or decoding differs by a byte fails here.
#   decode_golden.sh GOLDEN IQGEN DECODE [--update]
# IQGEN and DECODE are commands (an emulator may come first); --update rewrites GOLDEN.
set -euo pipefail
golden=$1 iqgen=$2 decode=$3 update=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

meters="-m scm:50000000:7:123456 -m r900:1234567890:42:987654 -m scm+:70000001:156:4242"
meters+=" -m idm:80000002:8:55555 -m netidm:90000003:7:66666:-1:3"
# Clean packets with a damaged one among them; the same at the edge of reception, where a
# single differing sample changes which packets survive; NetIDM read as such.
cases=(
  "a|$meters -m scm:50000001:12:1:40 -r 6 --snr 9 --ppm 30 --carrier-offset 25000 --dc-i 3 --dc-q -2 --gap-min 0 --gap-max 20000 --seed 11|"
  "b|$meters -r 4 --snr -3 --ppm -40 --carrier-offset -60000 --dc-q 4 --gap-min 0 --gap-max 5000 --seed 12|--netidm 90000003"
  "c|$meters -r 4 --snr -2 --ppm 80 --carrier-offset 90000 --amplitude 40 --gap-min 0 --gap-max 3000 --seed 13|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name gen dec <<<"$c"
  # shellcheck disable=SC2086  # the commands and options are word lists
  $iqgen $gen -o "$work/$name.cu8" --manifest "$work/$name.jsonl"
  {
    echo "case $name capture $(sha256sum <"$work/$name.cu8" | cut -d' ' -f1)"
    # shellcheck disable=SC2086
    $decode --json $dec "$work/$name.cu8"
  } >>"$work/actual"
done

if [ "$update" = "--update" ]; then
  cp "$work/actual" "$golden"
  echo "wrote $golden"
  exit 0
fi
if ! diff -u "$golden" "$work/actual"; then
  echo "FAILED: the synthesised captures or their readings differ from $golden"
  exit 1
fi
echo "$(grep -c '^{' "$golden") readings from $(grep -c '^case' "$golden") captures as expected"
