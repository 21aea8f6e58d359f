// Fuzzes the update client's answer decoder: deciphering (or not, in secure
// mode), the XML-RPC method response, and the readers of every result shape
// (server list, product id, bulk verdict, download items).
//
// Input layout: byte 0 bit 0 selects secure mode (answer parsed as given);
// bit 1 enciphers the rest under the request key first, so that the parser
// behind the cipher sees structured text too. The rest is the answer.
// Checked: a decoded answer is a valid value; a refused one is invalid;
// every item the item reader accepts has a plain base name and the pieces
// its kind needs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/olxmlrpcval.h"
#include "foundation/olblowfish.h"
#include "foundation/ollog.h"
#include "update/olxmlrpc.h"

using Orlinde::OLBlowfish;
using Orlinde::OLLog;
using Orlinde::OLXmlRpc;
using Orlinde::OLXmlRpcVal;

namespace {

std::string Encipher(std::string text) {
  text.append((8 - text.size() % 8) % 8, '\0');
  OLBlowfish cipher;
  cipher.Set_Passwd(OLXmlRpc::kDefaultRequestKey);
  cipher.Encrypt(text.data(), static_cast<uint32_t>(text.size()));
  return text;
}

void CheckItem(const OLXmlRpcVal& item) {
  OLXmlRpc::DownloadItem d;
  switch (OLXmlRpc::readItem(item, d)) {
    case OLXmlRpc::kItemUrls:
      if (!OLXmlRpc::isPlainBaseName(d.name) || d.urls == nullptr) std::abort();
      break;
    case OLXmlRpc::kItemData:
      if (!OLXmlRpc::isPlainBaseName(d.name) || d.bytes == nullptr) std::abort();
      break;
    case OLXmlRpc::kItemSkipped:
      if (!OLXmlRpc::isPlainBaseName(d.name)) std::abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static OLLog log;
  static OLXmlRpc client(log);
  const bool secure = (data[0] & 1) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 2) != 0) text = Encipher(text);

  OLXmlRpcVal answer;
  const int rc = client.decodeAnswer(text, secure, OLXmlRpc::kDefaultRequestKey, answer);
  if (rc != 0) {
    if (rc != OLXmlRpc::kNetworkError || answer.valid()) std::abort();
    return 0;
  }
  if (!answer.valid()) std::abort();

  int bulk = 1, olscore = 2, reputation = 3;
  if (OLXmlRpc::readBulkVerdict(answer, bulk, olscore, reputation) &&
      olscore == OLXmlRpcVal::kDefaultInt) {
    std::abort();
  }
  if (const OLXmlRpcVal::ValueArray* items = answer.arrayValue()) {
    for (const OLXmlRpcVal& item : *items) CheckItem(item);
  }
  CheckItem(answer);
  return 0;
}
