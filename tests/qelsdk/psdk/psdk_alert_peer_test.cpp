// The alert mail through the local MTA (exim4 as /usr/sbin/sendmail, run
// without its daemon): the mail reaches root's local mailbox, where Python's
// mailbox and email modules read it back and decode its Subject; a
// recipient with a line break is refused before the MTA runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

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
  PSDK ctx = psdk_init(0, 0);
  ASSERT_NE(ctx, nullptr);
  std::mt19937_64 rng(std::random_device{}());
  const std::string token = "psdk-alert-" + std::to_string(rng());
  const std::string subject = "Pattern scanner \xc3\xa9t\xc3\xa9 alert";

  psdk_set_alert(ctx, "root\nBcc: someone@example.org", kSendmail);
  EXPECT_EQ(psdk_send_alert(ctx, "refused", token.c_str()), 1) << "line break in the recipient";

  psdk_set_alert(ctx, "root", kSendmail);
  ASSERT_EQ(psdk_send_alert(ctx, subject.c_str(), ("alert body " + token + "\n").c_str()), 0);
  // The MTA delivers in a process of its own; wait for it, with a deadline
  // far above any delivery time.
  std::string found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((found = FindDelivered(token)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(found.empty()) << "the alert did not reach " << kMailboxes[0];
  EXPECT_NE(found.find("SUBJ " + orlinde_test::Hex(subject) + "\n"), std::string::npos) << found;
  EXPECT_NE(found.find("BODY alert body " + token), std::string::npos) << found;
  psdk_close(ctx);
}

}  // namespace
