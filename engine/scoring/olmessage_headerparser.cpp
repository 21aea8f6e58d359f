// The header parser behind the scanner's header events: the header being
// gathered (lower-cased name, ": ", value chunks) and the header values
// later stages need from the scan: Message-ID and its digests, the current
// Received line, DKIM signatures, addresses of References, X-Postal, and
// the header lines of a returned message.
#include "scoring/olmessage.h"

#include <cstring>
#include <new>

#include "core/olengine.h"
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
      currentHeader.assign(text, static_cast<size_t>(len));
      currentHeader += ": ";
      OLUtils::lowerstring(currentHeader);
      dkimSignatureOpen = false;
      return 0;
    }
    currentHeader.append(text, static_cast<size_t>(len));
    if (!bodyStarted) captureHeaderValue(text, static_cast<size_t>(len));
    if (bounceState == 2) {
      bounceText += currentHeader;
      bounceText += "\r\n";
    }
  } catch (const std::bad_alloc&) {
    // The chunk is lost; the scan goes on.
  }
  return 0;
}

void OLMessage::captureHeaderValue(const char* chunk, size_t length) {
  const std::string& h = currentHeader;
  if (startsWith(h, "message-id:")) {
    const OLEngineSettings& options = engine->passSettings();
    if (options.enable_email_defer) {
      messageId.append(chunk, length);
      OLUtils::trim(messageId);
    }
    if (options.enable_msgid_query || options.enable_msgid_msgbl_type1) {
      msgidText.append(chunk, length);
      OLUtils::trim(msgidText);
      if (msgidText.size() >= kMsgidDigestMinLength) {
        msgidDigest = OLUtils::getMD5(msgidText);
        if (options.enable_msgid_msgbl_type1) {
          unsigned char digest[16];
          OLUtils::getMD5Binary(msgidText, digest);
          msgidDigestBinary.append(reinterpret_cast<const char*>(digest), sizeof digest);
        }
      }
    }
  }
  if (startsWith(h, "received: ")) {
    lastReceivedLine = h;
  } else if (startsWith(h, "dkim-signature: ")) {
    // One entry per signature header, however many chunks its value takes.
    if (dkimSignatureOpen && !dkimSignatures.empty()) {
      dkimSignatures.back() = h;
    } else {
      dkimSignatures.push_back(h);
      dkimSignatureOpen = true;
    }
  } else if (startsWith(h, "references: ")) {
    std::vector<std::string> found;
    getAddresses(found, h);
    for (const std::string& address : found) {
      log->log(8, "Inserting rcptto :%s\n", address.c_str());
      recipients.push_back(address);
    }
  } else if (startsWith(h, "x-postal: ")) {
    xPostalSeen = true;
  }
}

}  // namespace Orlinde
