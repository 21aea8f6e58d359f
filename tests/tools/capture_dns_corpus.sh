#!/bin/sh
# Captures the committed corpus of real DNS replies, tests/data/dns/replies/,
# from a local unbound serving tests/data/dns/zone.conf (through
# tests/tools/dns_peer.py, which starts and stops it). Each reply is kept
# byte for byte as NN-<name>-<type>.bin; the fuzz seeds of the packet
# harnesses are copies of these files.
#   tests/tools/capture_dns_corpus.sh
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/tests/data/dns/replies"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
set -- "a.test A" "five.test A" "v6.test AAAA" "test MX" "txt.test TXT" \
  "_sip._udp.test SRV" "naptr.test NAPTR" "test SOA" "test NS" "www.test A" \
  "host.test HINFO" "1.2.0.192.in-addr.arpa PTR" "ds.test DS" "blob.test TYPE65280" \
  "missing.test A" "a.test MX" "test ANY" "five.test A +dnssec"
/usr/bin/python3 "$root/tests/tools/dns_peer.py" capture "$root/tests/data/dns/zone.conf" "$tmp" "$@"
mkdir -p "$out"
rm -f "$out"/*.bin
i=0
for q in "$@"; do
  name=$(printf '%s' "$q" | tr ' +' '--' | tr -c 'A-Za-z0-9._-' '_')
  cp "$tmp/$i.bin" "$out/$(printf '%02d' "$i")-$name.bin"
  i=$((i + 1))
done
