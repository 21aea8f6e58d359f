#!/usr/bin/env bash
# Captures delivery status notifications written by a real MTA (Debian's
# exim4) for the bounce tests, into tests/data/dsn/. Run once as root on a
# machine with exim4-daemon-light; the results are committed, so the tests
# need no MTA.
#
# Each message is submitted on the command line to a local user that does
# not exist; exim4 delivers at once (-odi), fails the address and queues its
# bounce to the sender, which is read back from the queue (exim4 -Mvc) and
# removed. No daemon is started.
set -euo pipefail
out=$(cd "$(dirname "$0")/../data/dsn" && pwd)

# bounce NAME SUBJECT < message body
bounce() {
  local name=$1 subject=$2 before after id
  before=$(exim4 -bp | awk '/^ *[0-9]/ {print $3}' | sort)
  { printf 'From: Sender <sender@localhost>\nTo: nosuchuser@localhost\n'
    printf 'Subject: %s\nMessage-ID: <%s@localhost>\n\n' "$subject" "$name"
    cat; } | exim4 -odi -f sender@localhost nosuchuser@localhost || true
  after=$(exim4 -bp | awk '/^ *[0-9]/ {print $3}' | sort)
  id=$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n1)
  [[ -n $id ]] || { echo "no bounce queued for $name" >&2; exit 1; }
  exim4 -Mvc "$id" > "$out/exim_$name.eml"
  exim4 -Mrm "$id" >/dev/null
}

printf 'Hello,\nthis goes to nobody.\n' | bounce unknown_user "Meeting notes"
printf 'Cheap pills, click here: http://pills.example/buy\n' | bounce unknown_user_spam "Buy now"
