#!/usr/bin/env bash
# Captures real automatic messages for the content-type classifier tests into
# tests/data/content_type/: delivery-status bounces written by Debian's exim4
# and a vacation notice written by the Debian `vacation` program, delivered
# through the same exim4. Run once as root on a machine with
# exim4-daemon-light and vacation; the results are committed, so the tests
# need no MTA. Two throw-away local users receive the mail and are removed
# afterwards; no daemon is started (exim4 delivers in the calling process).
set -euo pipefail
out=$(cd "$(dirname "$0")/../data/content_type" && pwd)
sender=cntsend
away=cntaway

cleanup() {
  for u in "$sender" "$away"; do
    userdel -r "$u" >/dev/null 2>&1 || true
    rm -f "/var/mail/$u"
  done
}
trap cleanup EXIT
cleanup
for u in "$sender" "$away"; do useradd -m "$u"; done

# Splits the sender's mailbox into numbered files (the mbox "From " line
# removed) and empties it.
take_mail() {
  local prefix=$1
  python3 - "/var/mail/$sender" "$out/$prefix" <<'PY'
import mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
for i, msg in enumerate(box):
    data = msg.as_bytes(unixfrom=False)
    with open(f"{sys.argv[2]}{i + 1}.eml", "wb") as f:
        f.write(data)
PY
  : > "/var/mail/$sender"
}

# Bounces: the sender writes to a local user that does not exist; exim4
# answers with a multipart/report (RFC 3464) bounce delivered back to him.
printf 'From: %s@localhost\nTo: nosuchuser@localhost\nSubject: quarterly figures\nMessage-ID: <cnt-bounce-1@localhost>\n\nPlease find the figures below.\n' "$sender" |
  exim4 -odi -f "$sender@localhost" nosuchuser@localhost
printf 'From: %s@localhost\nTo: ghost1@localhost, ghost2@localhost\nSubject: meeting moved\nMessage-ID: <cnt-bounce-2@localhost>\n\nThe meeting moved to Friday.\n' "$sender" |
  exim4 -odi -f "$sender@localhost" ghost1@localhost ghost2@localhost
take_mail exim_bounce_

# Vacation notice: the away user's vacation program answers a message from
# the sender through /usr/sbin/sendmail (exim4).
home=$(getent passwd "$away" | cut -d: -f6)
printf 'Subject: away from my mail\n\nI am on vacation until Monday and will read your message when I return.\n' > "$home/.vacation.msg"
chown "$away" "$home/.vacation.msg"
su -s /bin/sh "$away" -c 'cd && vacation -I'
# vacation reads an mbox-style message: the envelope "From " line first.
printf 'From %s@localhost  %s\nFrom: %s@localhost\nTo: %s@localhost\nSubject: project status\nMessage-ID: <cnt-vacation-1@localhost>\n\nHow is the project going?\n' \
    "$sender" "$(LC_ALL=C date -u '+%a %b %e %T %Y')" "$sender" "$away" |
  su -s /bin/sh "$away" -c "cd && vacation $away"
take_mail vacation_reply_
# Replies and forwards written by Python's email package.
python3 "$(dirname "$0")/gen_content_replies.py" "$out"

ls -l "$out"
