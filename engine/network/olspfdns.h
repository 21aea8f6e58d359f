// OLSpfLookup: the DNS look-ups of one SPF evaluation. The evaluation asks
// for one name and type at a time and gets the records of the answer, or
// why there are none.
//
// OLSpfLookup is an interface: the engine's implementation resolves through
// its resolver wrapper; tests and the fuzz target supply their own.
// Implementations state their own thread-safety; one evaluation calls its
// look-up from one thread.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFDNS_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFDNS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Orlinde {

// DNS record types the evaluation asks for.
enum OLSpfQueryType : int32_t {
  kSpfQueryA = 1,
  kSpfQueryCname = 5,
  kSpfQueryPtr = 12,
  kSpfQueryMx = 15,
  kSpfQueryTxt = 16,
};

struct OLSpfAnswer {
  enum Status : int32_t {
    kAnswered = 0,  // records present in `records`
    kNoName = 1,    // the name does not exist (NXDOMAIN)
    kNoData = 2,    // the name exists without records of the type
    kTempFail = 3,  // time-out or server failure: nothing is known
  };
  Status status = kTempFail;
  // One element per record: A dotted IPv4 text; MX the exchange name; PTR
  // and CNAME the target name (names without the trailing dot); TXT the
  // record's character-strings concatenated.
  std::vector<std::string> records;
};

class OLSpfLookup {
 public:
  virtual ~OLSpfLookup() = default;
  // Resolves `name` for `qtype` into `out` (emptied first). Never throws.
  virtual void lookup(const std::string& name, OLSpfQueryType qtype, OLSpfAnswer& out) = 0;
};

class OLDnsResolver;
class OLLog;

// The look-ups of an evaluation resolved by the engine's resolver wrapper:
// one query node per look-up through OLDnsResolver::multi_query (a full
// pass within `timeout_s`), so TXT names configured in the engine's
// spf_list are answered from it.
//
// Safe for concurrent use (the wrapper is).
class OLSpfResolverLookup : public OLSpfLookup {
 public:
  OLSpfResolverLookup(OLDnsResolver& resolver, OLLog* log, int32_t timeout_s)
      : resolver_(resolver), log_(log), timeoutS_(timeout_s) {}
  void lookup(const std::string& name, OLSpfQueryType qtype, OLSpfAnswer& out) override;

 private:
  OLDnsResolver& resolver_;
  OLLog* log_;
  int32_t timeoutS_;
};

// The look-ups of an evaluation answered by a DNS lookup service context
// (dudi) directly, within `timeout_ms` per look-up: answers from its cache
// when present, from its servers otherwise.
//
// Safe for concurrent use when the context is (the lookup service's
// contexts are); the object itself keeps only the handle and the time-out.
class OLSpfServiceLookup : public OLSpfLookup {
 public:
  // `context` is a DUDI handle (dudi.h), not owned; it must stay open while
  // look-ups run.
  OLSpfServiceLookup(void* context, uint32_t timeout_ms) : context_(context), timeoutMs_(timeout_ms) {}
  void lookup(const std::string& name, OLSpfQueryType qtype, OLSpfAnswer& out) override;

 private:
  void* context_;
  uint32_t timeoutMs_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFDNS_H_
