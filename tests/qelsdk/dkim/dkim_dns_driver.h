// Test helpers for keys fetched from DNS: a local unbound
// (tests/tools/dns_peer.py) serving key records of one 2048-bit key under
// several selectors of example.com, and messages signed for each selector
// with the verdict verification must give.
#ifndef ORLINDE_TESTS_QELSDK_DKIM_DNS_DRIVER_H_
#define ORLINDE_TESTS_QELSDK_DKIM_DNS_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk/dkim/dkim_sign_driver.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace dkim_test {

// Key records of Key2048() as unbound local data:
//   sel     the record cut into strings of 100 bytes (joined with no separator)
//   whole   the record as one string
//   revoked a record with an empty p=
//   twice   two TXT records
//   other   OtherKey2048()'s record (a signature made with Key2048() fails)
//   broken  a record that does not parse
//   nodata  a name with an address and no TXT record
// "none" is a name that does not exist.
inline std::string KeyZone() {
  const std::string& record = Key2048().record;
  std::string strings;
  for (size_t i = 0; i < record.size(); i += 100) strings += " \"" + record.substr(i, 100) + "\"";
  std::string zone = "local-zone: \"example.com.\" static\n";
  zone += "local-data: 'sel._domainkey.example.com. 300 IN TXT" + strings + "'\n";
  zone += "local-data: 'whole._domainkey.example.com. 300 IN TXT \"" + record.substr(0, 255) + "\"";
  // A character-string holds at most 255 bytes: the rest goes in further ones.
  for (size_t i = 255; i < record.size(); i += 255) zone += " \"" + record.substr(i, 255) + "\"";
  zone += "'\n";
  zone += "local-data: 'revoked._domainkey.example.com. 300 IN TXT \"v=DKIM1; k=rsa; \" \"p=\"'\n";
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"" + record.substr(0, 200) + "\" \"" +
          record.substr(200) + "\"'\n";
  zone += "local-data: 'twice._domainkey.example.com. 300 IN TXT \"v=DKIM1; p=AAAA\"'\n";
  const std::string& other = OtherKey2048().record;
  zone += "local-data: 'other._domainkey.example.com. 300 IN TXT \"" + other.substr(0, 200) + "\" \"" +
          other.substr(200) + "\"'\n";
  zone += "local-data: 'broken._domainkey.example.com. 300 IN TXT \"v=DKIM1; k=rsa; p\"'\n";
  zone += "local-data: 'nodata._domainkey.example.com. 300 IN A 192.0.2.1'\n";
  return zone;
}

// unbound serving KeyZone(); port() is 0 when a peer is missing.
class KeyServer {
 public:
  KeyServer() : dir_("orlinde_dkim_keys") {
    const std::string zonefile = dir_.file("keys.conf");
    if (!orlinde_test::WriteFile(zonefile, KeyZone())) return;
    peer_ = std::make_unique<dns_engine_test::Peer>(orlinde_test::PeerScript("dns_peer.py"),
                                                    std::vector<std::string>{"serve", zonefile});
  }
  int port() const { return peer_ == nullptr ? 0 : peer_->port(); }
  const orlinde_test::TempDir& dir() const { return dir_; }

 private:
  orlinde_test::TempDir dir_;
  std::unique_ptr<dns_engine_test::Peer> peer_;
};

// A message signed with Key2048() for one selector and the verdict of
// verifying it with keys from KeyZone().
struct ServedCase {
  const char* name;
  std::string message;
  DKIM_ERR verdict;
  int sigerror;  // of the deciding signature
};

inline std::string SignedFor(const std::string& selector, const std::string& msg = SampleMessage()) {
  const Signed s = SignWith(msg, Key2048().pem, Opts([&](SignOptions& o) { o.selector = selector; }));
  EXPECT_EQ(s.rc, DKIM_OK) << selector;
  return WithField(s.field, msg);
}

// The message of `signed_msg` with one body byte changed.
inline std::string Tampered(std::string signed_msg) {
  signed_msg[signed_msg.find("Hello Bob")] = 'J';
  return signed_msg;
}

inline std::vector<ServedCase> ServedCases() {
  const std::string sel = SignedFor("sel");
  // Two signatures: the first has no key record, the second verifies.
  const std::string two = SignedFor("none", sel);
  return {
      {"record split into strings", sel, DKIM_OK, DKIM_SIGERROR_OK},
      {"record in 255-byte strings", SignedFor("whole"), DKIM_OK, DKIM_SIGERROR_OK},
      {"body changed", Tampered(sel), DKIM_BADSIG, DKIM_SIGERROR_OK},
      {"empty p=", SignedFor("revoked"), DKIM_REVOKED, DKIM_SIGERROR_KEYREVOKED},
      {"two TXT records", SignedFor("twice"), DKIM_CANTVRFY, DKIM_SIGERROR_MULTIREPLY},
      {"another key", SignedFor("other"), DKIM_BADSIG, DKIM_SIGERROR_BADSIG},
      {"record does not parse", SignedFor("broken"), DKIM_CANTVRFY, DKIM_SIGERROR_DNSSYNTAX},
      {"no such name", SignedFor("none"), DKIM_NOKEY, DKIM_SIGERROR_NOKEY},
      {"name without TXT record", SignedFor("nodata"), DKIM_NOKEY, DKIM_SIGERROR_NOKEY},
      {"selector that makes no DNS name", SignedFor(std::string(64, 's')), DKIM_NOKEY, DKIM_SIGERROR_NOKEY},
      {"no key for one of two signatures", two, DKIM_OK, DKIM_SIGERROR_OK},
      {"unsigned", SampleMessage(), DKIM_NOSIG, -2},
  };
}

}  // namespace dkim_test

#endif  // ORLINDE_TESTS_QELSDK_DKIM_DNS_DRIVER_H_
