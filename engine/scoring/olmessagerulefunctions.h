// OLMessageRuleFunctions: the predicates behind the rule kinds that name a
// test instead of a pattern. A "function" rule names one predicate of a
// fixed table (dispatchRule); "fieldrange", "editdistance", "fuzzyalt" and
// "rulescount" rules carry a small pattern of their own that fieldRange,
// editDistance, fuzzyMatch and rulesCount read. Most predicates combine the
// hit states of header rules with fixed ids, the content-type flags of the
// scan and the lists the earlier stages built; a few parse headers or the
// body themselves. The object also runs the image-link analysis before the
// first rule pass.
//
// Every predicate answers a plain yes or no: missing headers, empty lists,
// malformed patterns and texts that do not parse give false, never an error.
//
// Owned by one OLMessage (its member `functions`); one thread at a time, as
// the message.
#ifndef ORLINDE_ENGINE_SCORING_OLMESSAGERULEFUNCTIONS_H_
#define ORLINDE_ENGINE_SCORING_OLMESSAGERULEFUNCTIONS_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rules/olrule.h"

namespace Orlinde {

class OLLog;
class OLMessage;

class OLMessageRuleFunctions {
 public:
  // Bits of the image-link verdict (the message's imageTagVerdicts).
  static constexpr int kImageLinksDominate = 1;
  static constexpr int kFewWords = 2;
  static constexpr int kOneImageOfThreeLinks = 4;

  explicit OLMessageRuleFunctions(OLLog& log) : log_(log) {}
  OLMessageRuleFunctions(const OLMessageRuleFunctions&) = delete;
  OLMessageRuleFunctions& operator=(const OLMessageRuleFunctions&) = delete;

  // Runs the predicate registered under `name` (compared byte for byte);
  // false for a name that is not in the table.
  bool dispatchRule(const std::string& name, OLMessage& message);
  // The same for a function rule: its resolved functionSlot when it has
  // one, else its pattern looked up.
  bool dispatchRule(const OLRule& rule, OLMessage& message);
  // The row of `name` in the predicate table (OLRule::functionSlot), or
  // OLRule::kFunctionUnknown.
  static int32_t functionSlot(const std::string& name);
  // Whether `name` is in the predicate table.
  static bool knownName(const std::string& name);

  // Image-link analysis of `body`: sets wordCount, stores the verdict bits
  // in the message's imageTagVerdicts (the second pass clears them for long
  // messages) and returns them.
  int analyze_image_tags(OLMessage& message);

  // "field:min,max": the named numeric feature lies in [min, max].
  bool fieldRange(const std::string& pattern, OLMessage& message);
  // "word[:weight],other[:weight],...": the obfuscation checks matched a
  // disguised form of the first word that is neither that word itself nor
  // one of the other words.
  bool editDistance(const std::string& pattern, OLMessage& message);
  // As editDistance's pattern: the spam-word matcher scored the first word
  // above 89 and it is not one of the other words.
  bool fuzzyMatch(const std::string& pattern, OLMessage& message);
  // "N:id,id,...": at least N of the listed ids have the hit state exactly
  // 1 in `hits` (an id listed twice counts twice).
  // `present` and `presentBits` as for OLRule::booleanEval: a listed id
  // whose bit is clear is not looked up.
  static bool rulesCount(const std::string& pattern, const std::map<int, int>& hits,
                         const uint64_t* present = nullptr, uint32_t presentBits = 0);
  // The same for a rules-count rule, from the list it read at construction
  // (its pattern when it has none).
  static bool rulesCount(const OLRule& rule, const std::map<int, int>& hits,
                         const uint64_t* present = nullptr, uint32_t presentBits = 0);
  static bool rulesCount(const OLRule::CountList& list, const std::map<int, int>& hits,
                         const uint64_t* present = nullptr, uint32_t presentBits = 0);

  // One link match of rule_repeatUrls over a text: up to 8 bytes before
  // the link, the link, its scheme and host part, and the closing anchor
  // tail ("" when it took no part). The views point into the text.
  struct LinkMatch {
    std::string_view before, link, home, tail;
  };
  // The successive non-overlapping matches in `text` of the expression
  //   (.{0,8})((https?://\W{0,200}[\w:@\.\-]{1,200})[~\w%\.,/\-@=#+_\[\]:]{0,200}\??
  //   ([\w%&\.,/\-@=#+_\[\]:]{0,200}))(.{0,10}\2?\s{0,10}</a>)?
  // (caseless, "." matching newlines) into `links` (cleared first), exactly
  // as a search from the end of each match finds them. May throw
  // std::bad_alloc.
  static void findLinks(const std::string& text, std::vector<LinkMatch>& links);

  // Percentage of shared words of the message's two body texts
  // (100 without a second text); computed once per message.
  int rule_findHtmlPlainPctSame(OLMessage& message);
  // The distinct words of `text` into `words`: lower-cased runs of a-z and
  // 0-9, with "&nbsp;", "<br>" (matched after lower-casing) and then tags
  // ("<", 1 to 2000 bytes other than ">", ">") read as separators. The
  // views point into `buffer`, which holds the text as rewritten.
  static void extractWordSet(const std::string& text, std::string& buffer,
                             std::unordered_set<std::string_view>& words);

  // Message-ID flags of analyze_mtaAddedMessageId: the id was added by a
  // receiving MTA close to the recipient, or further up the chain.
  void analyze_mtaAddedMessageId(OLMessage& message);

  int wordCount = 0;
  bool mtaIdShort = false, mtaIdLater = false, mtaIdBackup = false;
  bool mtaIdAnalysed = false;
  // Cached text similarity; -1 until computed.
  int htmlPlainPctSame = -1;

  // The predicates of the table, one per name.
  bool rule_noMsgHash(OLMessage& m);
  bool rule_isToMe(OLMessage& m);
  bool rule_replyAddressDigits(OLMessage& m);
  bool rule_missingHTMLtag(OLMessage& m);
  bool rule_badHTMLtags(OLMessage& m);
  bool rule_isCtypeHTML(OLMessage& m);
  bool rule_isMissingMIMEOLE(OLMessage& m);
  bool rule_isMissingOutlookName(OLMessage& m);
  bool rule_checkPriorityNoName(OLMessage& m);
  bool rule_FakedYahooRcvd(OLMessage& m);
  bool rule_ForgedHotmailRcvd(OLMessage& m);
  bool rule_ForgedAolRcvd(OLMessage& m);
  bool rule_checkToinSubject(OLMessage& m);
  bool rule_isReply(OLMessage& m);
  bool rule_isFwd(OLMessage& m);
  bool rule_imageOnlySpam(OLMessage& m);
  bool rule_manyImageHrefs(OLMessage& m);
  bool rule_oneImageThreeHrefs(OLMessage& m);
  bool rule_checkMSOutlookTime(OLMessage& m);
  bool rule_mtaAddedMessageIdShort(OLMessage& m);
  bool rule_mtaAddedMessageIdLater(OLMessage& m);
  bool rule_mtaAddedMessageIdBackup(OLMessage& m);
  bool rule_repeatUrls(OLMessage& m);
  bool rule_allExcludedIps(OLMessage& m);
  bool rule_countryLoop(OLMessage& m);
  bool rule_ipNotHome(OLMessage& m);
  bool rule_langNotHome(OLMessage& m);
  bool rule_subjectMatchesAttachmentNames(OLMessage& m);
  bool rule_toMatchesAttachmentNames(OLMessage& m);
  bool rule_contentNameMatchesDispositionName(OLMessage& m);
  bool rule_isbounce(OLMessage& m);
  bool rule_isblank(OLMessage& m);
  bool rule_isreply(OLMessage& m);
  bool rule_isforward(OLMessage& m);
  bool rule_isautoreply(OLMessage& m);

 private:
  OLLog& log_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_SCORING_OLMESSAGERULEFUNCTIONS_H_
