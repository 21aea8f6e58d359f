// OLParsedMessage: what one message is, as the scan and the preparation
// stages read it: its bytes and texts (the head and the bodies, the raw copy
// kept for the stages, the bounced message cut out of a delivery report),
// its headers, envelope, addresses, client IP addresses, languages,
// charsets, domains and URLs.
//
// Writers: the envelope setters (setSmtpIPaddr, setSmtpEnvelope) before the
// pass; the token scan's handlers and parsers while the scan runs; the
// preparation stages (init) after it. The rule passes, the score
// combination, the summaries and extra information only read it.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLPARSEDMESSAGE_H_
#define ORLINDE_ENGINE_SCORING_OLPARSEDMESSAGE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Orlinde {

class OLParsedMessage {
 public:
  // Index of the line feed that ends the head of `message`: the first line
  // feed at or after `from` and before length - 3 that a line feed or CR LF
  // follows. `length` when there is none (also for 3 bytes or less).
  static unsigned headEndLineFeed(const char* message, unsigned length, unsigned from) {
    if (message == nullptr || length <= 3) return length;
    for (unsigned i = from; i < length - 3; ++i) {
      if (message[i] != '\n') continue;
      if (message[i + 1] == '\n' || (message[i + 1] == '\r' && message[i + 2] == '\n')) return i;
    }
    return length;
  }

  int senderIpCount = 0;
  std::string messageId;
  std::string bounceText;
  // The message text, copied once at the start of init: the one copy of
  // the bytes that outlives the caller's buffer.
  std::string rawMessage;
  // The message text as the header stage takes it: a view of rawMessage,
  // set before the header stage (empty before). Valid while rawMessage is
  // not assigned again.
  std::string_view rawMessage2;
  std::map<std::string, int> bodyDomains;
  std::vector<std::string> senderIps;
  std::vector<std::string> allIps;
  int urlCount = 0;
  int nonPinkUrlCount = 0;
  // Hoster look-ups of the livefeed queries.
  int hosterCount = 0;
  std::multimap<std::string, std::string> headers;
  std::string smtpIp;
  std::string patternBody;
  std::string body, bodyAlt, bodyAttach;
  std::string bodyDecoded, bodyAltDecoded, bodyAttachDecoded;
  std::vector<std::string> senders;
  std::vector<std::string> languages;
  std::vector<std::string> envelopeRecipients;
  unsigned scannedLength = 0;
  bool smtpIpIgnored = false;
  bool noBody = false;
  // The most likely language of the message after the pass ("unknown").
  std::string firstLanguage = "unknown";
  // Its id in the language detector (-1 for "unknown") and its share of
  // the message's words in percent.
  int firstLanguageId = -1;
  float firstLanguageShare = 0;

  bool xPostalSeen = false;
  bool bodyTokensSeen = false;
  bool contentFlags[5] = {};
  std::string htmlBody, plainBody, attachmentText, bodyFallback;
  std::vector<std::string> queryDomains;
  std::string lastReceivedLine;
  std::string receivedByDomain;
  std::vector<std::string> recipients;
  std::vector<std::string> charsets;
  std::string fromName;
  std::map<std::string, double> imageStats;

  std::string envelopeText;
  std::vector<std::string> envelopeSenders;
  std::string heloName;
  std::string msgidText;
  std::vector<std::string> dkimSignatures;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLPARSEDMESSAGE_H_
