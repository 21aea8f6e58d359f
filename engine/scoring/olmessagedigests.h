// OLMessageDigests: the digests and fingerprints of one message: the
// Message-ID digests, the message hashes, the message-digest list entries
// and the attachment digests.
//
// Writers: the header parser (Message-ID digests) and the body-part parser
// (attachment digests) during the scan, the digest stage of init after it.
// The reputation stage, the score offsets and extra information read them.
//
// Owned by one OLMessage; one thread at a time, as the message.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGEDIGESTS_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGEDIGESTS_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Orlinde {

class OLMessageDigests {
 public:
  // MD5 prefix of an empty digest input: such a hash identifies nothing.
  static constexpr const char* kEmptyDigest = "d41d8cd98f00b204";

  // Where the message hashes' expressions may next match, as skip
  // functions of OLPcre::match_all: the first position at or after
  // `offset` where a link begins ("http" or "www" in any letter case), or
  // where a phone number can (a byte followed by three digits); the text's
  // size when there is none, which ends the search without a last scan.
  static size_t nextLinkStart(const std::string& text, size_t offset, void* unused);
  static size_t nextPhoneStart(const std::string& text, size_t offset, void* unused);

  // messageHash := messageHash2 when messageHash is empty or kEmptyDigest.
  void fallBackToSecondHash() {
    if (messageHash.empty() || messageHash == kEmptyDigest) messageHash = messageHash2;
  }

  std::string messageHash, messageHash2, fingerprint2, subjectDigest;
  std::vector<std::pair<int, std::string>> msgblDigests;
  std::string digestMsgblTypeZero, digestMsgbl, digestBlueprint, digestMsgblTypeThree,
      digestFullExtended, digestBlueprintOptimized, digestShingles;
  char vkblFlag = '0';
  std::string digestMd5_5k, digestAttachNameMd5_5k;
  std::string msgidDigest;
  std::string msgidDigestBinary;

  // The body text both message hashes read (the scanned head of the body,
  // decoded, with pink matches replaced), made by whichever runs first.
  // `hashTextPink` is the pink expression it was made with.
  std::string hashText;
  const void* hashTextPink = nullptr;
  bool hashTextReady = false;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGEDIGESTS_H_
