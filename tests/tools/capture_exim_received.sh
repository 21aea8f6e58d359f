#!/usr/bin/env bash
# Captures Received chains written by a real MTA (Debian's exim4) for the
# Received-field tests, into tests/data/received/. Run once as root on a
# machine with exim4-daemon-light; the results are committed, so the tests
# need no MTA.
#
# Each hop hands the message to "exim4 -bs" (SMTP on standard input) with the
# client address and the receiving host's name set on the command line
# (-oMa, MAIN_HARDCODE_PRIMARY_HOSTNAME), queues it without delivery and
# reads back the queued message (exim4 -Mvc), which carries the new
# Received field on top.
set -euo pipefail
out=$(cd "$(dirname "$0")/../data/received" && pwd)

# hop CLIENT_IP HELO BY_HOST < message > message-with-new-Received
hop() {
  local ip=$1 helo=$2 by=$3 msg id
  msg=$(cat)
  id=$( { printf 'EHLO %s\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<root@localhost>\r\nDATA\r\n' "$helo"
          printf '%s\n' "$msg" | sed 's/^\./../; s/$/\r/'
          printf '.\r\nQUIT\r\n'; } |
        exim4 -DMAIN_HARDCODE_PRIMARY_HOSTNAME="$by" -bs -odq -oMa "$ip" -oMt '' |
        grep -o 'id=[^ ]*' | cut -d= -f2 | tr -d '\r')
  # This exim4 build expands the command-line macro with the tail of its
  # name left behind ("mx1.example.orgOSTNAME"); the tail is removed.
  exim4 -Mvc "$id" | sed 's/OSTNAME / /'
  exim4 -Mrm "$id" >/dev/null
}

body=$'Subject: relay test\nMessage-ID: <relay-test@example.com>\n\nHello.'

# A public client, then an internal hop: the second field names the sender.
printf '%s\n' "$body" |
  hop 203.0.113.7 client.example.com mx1.example.org |
  hop 10.1.2.3 mx1.example.org mx2.example.org > "$out/exim_private_then_public.eml"

# A public client over IPv6, then a public relay.
printf '%s\n' "$body" |
  hop 2001:db8:5::7 v6client.example.net mx1.example.org |
  hop 198.51.100.20 mx1.example.org mx2.example.org > "$out/exim_public_ipv6_chain.eml"

# A client connecting over IPv4-mapped IPv6 whose HELO is an address literal.
printf '%s\n' "$body" |
  hop ::ffff:192.0.2.44 '[192.0.2.44]' mx1.example.org > "$out/exim_mapped_literal.eml"
