#!/usr/bin/env bash
# The program links no libpcap: only its capture helper reads packets.
# tests/linked-libraries.sh PROGRAM HELPER
set -euo pipefail
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
program=$(needed "$1")
helper=$(needed "$2")
status=0
if grep -q '^libpcap' <<<"$program"; then
    echo "the program links libpcap:" $program >&2
    status=1
fi
if ! grep -q '^libpcap' <<<"$helper"; then
    echo "the capture helper does not link libpcap:" $helper >&2
    status=1
fi
exit $status
