// The SMTP envelope, the client address, header addresses, senders and recipients.
#include "scoring/olmessage.h"

#include "core/olengine.h"

namespace Orlinde {

int OLMessage::setSmtpIPaddr(const std::string& ip) {
  smtpIp = ip;
  return 0;
}

int OLMessage::setSmtpEnvelope(const std::string& envelope) {
  envelopeText = envelope;
  return 0;
}

void OLMessage::extract_xclient_attrs(const std::string&) {}

void OLMessage::getAddresses(std::vector<std::string>&, const std::string&) {}

bool OLMessage::getAddressesFromHeader(std::multimap<std::string, std::string>&,
                                       const std::string&, std::vector<std::string>&) {
  return false;
}

void OLMessage::getSenders() {}

int OLMessage::getRecipients(std::vector<std::string>&) { return 1; }

int OLMessage::append_pcre_headers(std::multimap<std::string, std::string>&, const std::string&,
                                   const std::string&, const std::string&, int) {
  return 0;
}

int OLMessage::append_pcre_submatches(std::string&, const std::string&, const std::string&) {
  return 0;
}

int OLMessage::checkSkippedCharset() { return 0; }

std::string OLMessage::getCharsetsAsString() const { return std::string(); }

void OLMessage::prepareCustomRulesBuf() {}

void OLMessage::rawparse_bounce_buffer(const char*, unsigned, std::string& out) { out.clear(); }

}  // namespace Orlinde
