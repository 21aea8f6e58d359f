// The alert mail through the local MTA (exim4 as /usr/sbin/sendmail, run
// without its daemon): the mail reaches root's local mailbox, where Python's
// mailbox and email modules read it back and decode its Subject; a
// recipient with a line break is refused before the MTA runs.
//
// The alert program is a one-line wrapper that runs sendmail with -odi, so
// exim delivers before it exits and the mailbox is read once the alert call
// has returned, with no waiting. A control message sent first through the
// same wrapper tells whether this machine's MTA delivers root's mail at all
// (some chroots refuse it); when it does not, the test skips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sys/stat.h>
#include <string>

#include "common/test_util.h"
#include "psdk.h"

namespace {

constexpr const char *kSendmail = "/usr/sbin/sendmail";
// Mailboxes where the local MTA may put root's mail (Debian's exim4 routes
// it to the mailbox of the "mail" user).
constexpr const char *kMailboxes[] = {"/var/mail/mail", "/var/mail/root"};

// Python reads every mailbox and prints the decoded Subject and the body of
// the message whose body holds `token`.
std::string FindDelivered(const std::string &token) {
  const std::string code =
      "import mailbox, sys, email.header\n"
      "for path in sys.argv[2:]:\n"
      "    try:\n"
      "        box = mailbox.mbox(path, create=False)\n"
      "        msgs = list(box)\n"
      "    except Exception:\n"
      "        continue\n"
      "    for m in msgs:\n"
      "        body = m.get_payload(decode=True) or b''\n"
      "        if sys.argv[1].encode() in body:\n"
      "            subj = str(email.header.make_header(email.header.decode_header(m['Subject'])))\n"
      "            print('SUBJ ' + subj.encode().hex())\n"
      "            print('BODY ' + body.decode().strip())\n"
      "            sys.exit(0)\n";
  std::vector<std::string> args = {token};
  for (const char *b : kMailboxes) args.push_back(b);
  orlinde_test::CommandResult r = orlinde_test::RunPython(code, args);
  return r.status == 0 ? r.out : std::string();
}

TEST(PsdkAlertPeer, MailReachesTheLocalMailbox) {
  if (access("/usr/sbin/exim4", X_OK) != 0 || access(kSendmail, X_OK) != 0)
    GTEST_SKIP() << "exim4-daemon-light not installed (scripts/setup)";
  if (geteuid() != 0) GTEST_SKIP() << "reading root's mailbox needs root";
  orlinde_test::TempDir dir("psdk-alert");
  const std::string wrapper = dir.file("sendmail-odi");
  ASSERT_TRUE(orlinde_test::WriteFile(wrapper, std::string("#!/bin/sh\nexec ") + kSendmail + " -odi \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  std::mt19937_64 rng(std::random_device{}());
  const std::string control = "psdk-control-" + std::to_string(rng());
  const orlinde_test::CommandResult sent =
      orlinde_test::RunCommand(orlinde_test::ShellQuote(wrapper) + " -i -- root",
                               "Subject: control\n\ncontrol " + control + "\n");
  ASSERT_EQ(sent.status, 0) << sent.out;
  if (FindDelivered(control).empty())
    GTEST_SKIP() << "the local MTA accepted but did not deliver a plain message to root "
                    "(see /var/log/exim4/mainlog); nothing to read the alert back from";

  PSDK ctx = psdk_init(0, 0);
  ASSERT_NE(ctx, nullptr);
  const std::string token = "psdk-alert-" + std::to_string(rng());
  const std::string subject = "Pattern scanner \xc3\xa9t\xc3\xa9 alert";

  psdk_set_alert(ctx, "root\nBcc: someone@example.org", wrapper.c_str());
  EXPECT_EQ(psdk_send_alert(ctx, "refused", token.c_str()), 1) << "line break in the recipient";

  psdk_set_alert(ctx, "root", wrapper.c_str());
  ASSERT_EQ(psdk_send_alert(ctx, subject.c_str(), ("alert body " + token + "\n").c_str()), 0);
  const std::string found = FindDelivered(token);
  ASSERT_FALSE(found.empty()) << "the alert did not reach " << kMailboxes[0];
  EXPECT_NE(found.find("SUBJ " + orlinde_test::Hex(subject) + "\n"), std::string::npos) << found;
  EXPECT_NE(found.find("BODY alert body " + token), std::string::npos) << found;
  psdk_close(ctx);
}

}  // namespace
