#!/usr/bin/env bash
# Captures Received chains written by a real MTA (Debian's exim4) for the
# header-chain and sender-authentication tests, into tests/data/received/.
# Every recipient is the local user root, the only one the stock
# configuration routes; the documentation domains are made local.
# Each hop is one exim4 instance on 127.0.0.1 that takes the message over
# SMTP ("exim4 -bs") from the client address and HELO given, queues it
# without delivery and hands the queued message (with its new Received
# field on top) to the next hop. Run once as root with exim4-daemon-light;
# the results are committed, so the tests need no MTA.
#
# Names and addresses are documentation ones; tests/data/mhcheck/sauth.conf
# holds the DNS data the tests answer from.
set -euo pipefail
out=$(cd "$(dirname "$0")/../data/received" && pwd)

# hop CLIENT_IP HELO BY_HOST MAIL_FROM RCPT_TO [exim options] < msg > msg'
hop() {
  local ip=$1 helo=$2 by=$3 from=$4 rcpt=$5 msg id
  shift 5
  msg=$(cat)
  id=$( { printf 'EHLO %s\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n' "$helo" "$from" "$rcpt"
          printf '%s\n' "$msg" | sed 's/^\./../; s/$/\r/'
          printf '.\r\nQUIT\r\n'; } |
        exim4 -DMAIN_HARDCODE_PRIMARY_HOSTNAME="$by" \
              '-DMAIN_LOCAL_DOMAINS=@:localhost:example.net:example.org:example.com' -bs -odq -oMa "$ip" -oMt '' "$@" |
        grep -o 'id=[^ ]*' | cut -d= -f2 | tr -d '\r')
  # This exim4 build expands the command-line macro with the tail of its
  # name left behind; the tail is removed.
  exim4 -Mvc "$id" | sed 's/OSTNAME / /'
  exim4 -Mrm "$id" >/dev/null
}

msg() {
  printf 'From: Alice <alice@example.com>\nTo: %s\nSubject: %s\nMessage-ID: <%s@example.com>\n\nHello.\n' "$1" "$2" "$2"
}

# Direct: the sender's MTA (in example.com's SPF) to the recipient's MX,
# then an internal hop of the recipient's system.
msg root@example.net direct |
  hop 192.0.2.21 mail.example.com mx.example.net alice@example.com root@example.net |
  hop 10.0.0.5 mx.example.net store.example.net alice@example.com root@example.net \
  > "$out/exim_sauth_direct.eml"

# Submission with SMTP authentication from a roaming client, then the
# sender's MTA to the recipient's MX.
msg root@example.net submitted |
  hop 203.0.113.50 laptop.example.org mail.example.com alice@example.com root@example.net \
      -oMaa plain -oMai alice |
  hop 192.0.2.21 mail.example.com mx.example.net alice@example.com root@example.net \
  > "$out/exim_sauth_submitted.eml"

# Forwarded: delivered to a list address at example.org, whose MX sends it
# on to the list member at example.net.
msg root@example.org forwarded |
  hop 192.0.2.21 mail.example.com mx.example.org alice@example.com root@example.org |
  hop 203.0.113.8 mx.example.org mx.example.net list-bounces@example.org root@example.net \
  > "$out/exim_sauth_forwarded.eml"

# Forged: a client outside example.com's networks sends as alice.
msg root@example.net forged |
  hop 198.51.100.77 mail.example.com mx.example.net alice@example.com root@example.net \
  > "$out/exim_sauth_forged.eml"
