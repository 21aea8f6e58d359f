// OLEngineComponents: the components of the rule, update, reputation,
// network and Lua layers that one engine owns.
//
// Written only by the engine's constructor (every pointer except the four
// learned stores, the country ranges and the pattern scanner), by
// initialize() (the learned stores and the country ranges; the pattern
// scanner also by the option setter's enable_psdk effect, under the option
// lock held exclusively) and by cleanup(), which
// deletes them in a fixed order after the background threads were joined;
// all three run on one thread with no scoring pass or other engine call in
// progress. Between those points the pointers are read-only, and each
// component is safe for concurrent use through its own locks.
#ifndef ORLINDE_ENGINE_CORE_OLENGINECOMPONENTS_H_
#define ORLINDE_ENGINE_CORE_OLENGINECOMPONENTS_H_

#include <memory>

#include "lang_detect.h"

#include "lua/olluatest.h"
#include "network/oldkim.h"
#include "network/oldnsresolver.h"
#include "network/olipranges.h"
#include "network/olrbl.h"
#include "network/olspfoffsets.h"
#include "reputation/olautoignore.h"
#include "reputation/olblockapprove.h"
#include "reputation/oldigestburst.h"
#include "reputation/olgreylist.h"
#include "reputation/olrulehistory.h"
#include "reputation/olscoreoffsets.h"
#include "reputation/olspoofedsender.h"
#include "reputation/olwordhistory.h"
#include "rules/ollanguage.h"
#include "rules/olpsdk.h"
#include "update/olreportsender.h"
#include "update/olxmlrpc.h"

namespace Orlinde {

struct OLLangDetectorFree {
  void operator()(lang_detect_ctx* d) const { lang_deinit(d); }
};

struct OLEngineComponents {
  // Created by the constructor; they live until shutdown.
  std::unique_ptr<OLBlockApprove> baObj;
  std::unique_ptr<OLXmlRpc> xmlRpc;
  std::unique_ptr<OLDnsResolver> mainResolver;
  std::unique_ptr<OLDnsResolver> testResolverObj;
  std::unique_ptr<OLLanguage> languageObj;
  std::unique_ptr<OLRbl> rblObj;
  std::unique_ptr<OLRbl> lblObj;
  std::unique_ptr<OLRbl> dnsblObj;
  std::unique_ptr<OLSpoofedSender> spoofedObj;
  std::unique_ptr<OLSpfOffsets> spfOffsetsObj;
  std::unique_ptr<OLWordHistory> serverWordHistoryObj;
  std::unique_ptr<OLReportSender> reportSenderObj;
  std::unique_ptr<OLGreyList> greyListObj;
  std::unique_ptr<OLAutoIgnore> autoIgnoreObj;
  std::unique_ptr<OLLuaTest> luaTestObj;
  std::unique_ptr<OLDkim> dkimObj;
  std::unique_ptr<OLDigestBurst> digestBurstObj;
  // Created by initialize(); null until then and when their options leave
  // them out.
  std::unique_ptr<OLScoreOffsets> scoreOffsetsObj;
  std::unique_ptr<OLRuleHistory> ruleHistoryObj;
  std::unique_ptr<OLWordHistory> wordHistoryObj;
  std::unique_ptr<OLPsdk> psdkObj;
  // Country ranges and the blocked-country setting; kept by a repeated
  // initialise.
  std::unique_ptr<OLIPRanges> ipRangesObj;
  // The language detector; kept by a repeated initialise.
  std::unique_ptr<lang_detect_ctx, OLLangDetectorFree> langDetector;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_CORE_OLENGINECOMPONENTS_H_
