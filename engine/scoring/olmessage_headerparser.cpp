// The header parser behind the scanner's header events: the header being
// gathered (lower-cased name, ": ", value chunks) and the header values
// later stages need from the scan: Message-ID and its digests, the current
// Received line, DKIM signatures, addresses of References, X-Postal, and
// the header lines of a returned message.
#include "scoring/olmessage.h"

#include <cstring>
#include <new>

#include "scoring/olscoringengine.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {

namespace {

// Longer Message-ID texts get digests; shorter ones say nothing.
constexpr size_t kMsgidDigestMinLength = 5;

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int OLMessage::process_qelsdk_headers_parser(QELSDK_SCANNER, void*, int field, const char* text,
                                             int len) {
  if (text == nullptr || len < 0) return 0;
  try {
    if (field != 0) {  // a name chunk
      scanState.currentHeader.assign(text, static_cast<size_t>(len));
      scanState.currentHeader += ": ";
      OLUtils::lowerstring(scanState.currentHeader);
      scanState.dkimSignatureOpen = false;
      return 0;
    }
    scanState.currentHeader.append(text, static_cast<size_t>(len));
    if (!scanState.bodyStarted) captureHeaderValue(text, static_cast<size_t>(len));
    if (scanState.bounceState == 2) {
      parsedMsg.bounceText += scanState.currentHeader;
      parsedMsg.bounceText += "\r\n";
    }
  } catch (const std::bad_alloc&) {
    // The chunk is lost; the scan goes on.
  }
  return 0;
}

void OLMessage::captureHeaderValue(const char* chunk, size_t length) {
  const std::string& h = scanState.currentHeader;
  if (startsWith(h, "message-id:")) {
    const OLEngineSettings& options = engine->passOptions();
    if (options.enable_email_defer) {
      parsedMsg.messageId.append(chunk, length);
      OLUtils::trim(parsedMsg.messageId);
    }
    if (options.enable_msgid_query || options.enable_msgid_msgbl_type1) {
      parsedMsg.msgidText.append(chunk, length);
      OLUtils::trim(parsedMsg.msgidText);
      if (parsedMsg.msgidText.size() >= kMsgidDigestMinLength) {
        digestSet.msgidDigest = OLUtils::getMD5(parsedMsg.msgidText);
        if (options.enable_msgid_msgbl_type1) {
          unsigned char digest[16];
          OLUtils::getMD5Binary(parsedMsg.msgidText, digest);
          digestSet.msgidDigestBinary.append(reinterpret_cast<const char*>(digest), sizeof digest);
        }
      }
    }
  }
  if (startsWith(h, "received: ")) {
    parsedMsg.lastReceivedLine = h;
  } else if (startsWith(h, "dkim-signature: ")) {
    // One entry per signature header, however many chunks its value takes.
    if (scanState.dkimSignatureOpen && !parsedMsg.dkimSignatures.empty()) {
      parsedMsg.dkimSignatures.back() = h;
    } else {
      parsedMsg.dkimSignatures.push_back(h);
      scanState.dkimSignatureOpen = true;
    }
  } else if (startsWith(h, "references: ")) {
    std::vector<std::string> found;
    getAddresses(found, h);
    for (const std::string& address : found) {
      log->log(kLogDebug, "Inserting rcptto :%s\n", address.c_str());
      parsedMsg.recipients.push_back(address);
    }
  } else if (startsWith(h, "x-postal: ")) {
    parsedMsg.xPostalSeen = true;
  }
}

}  // namespace Orlinde
