// Conversions between the header-chain checker's record types, query types,
// relation types and slots (see mhchecklib_types.h).
#include "mhchecklib_types.h"

#include "mhchecklib_internal.h"

namespace {

// Translates codes between the checker's numbering schemes by exact match, through constant tables
// or switches, and reports the build's version numbers. Relations are the hub: record types, query
// types, context bits and object slots each convert to or from them. Larger mappings live in
// tables scanned row by row, and two of these are read in both directions, so their values must be
// as unique as their keys. Nothing here changes state, so calls may come in any order.
constexpr unsigned kVersion = 0x03020500u;
constexpr unsigned kRevision = 18239u;

// The value is a plain int so that one row type can hold query types as well as slots from
// different enums.
struct RltnToInt {
  unsigned rltn;
  int value;
};

// The array size is deduced, so a new row needs no count. The first match wins, and `otherwise`
// must lie outside the table's values: slot tables need -1, because 0 is a real slot.
template <size_t N>
int LookUp(const RltnToInt (&table)[N], unsigned rltn, int otherwise) {
  for (const RltnToInt &row : table) {
    if (row.rltn == rltn) return row.value;
  }
  return otherwise;
}

// Query slot of each record relation (IP slots for PTR, A_PTR, All_PTR,
// domain slots for the others).
constexpr RltnToInt kQuerySlots[] = {
    {MHChDNSRltn_TXT, MHChDomainQ_TXT},        {MHChDNSRltn_PTR, MHChIPQ_PTR},
    {MHChDNSRltn_A, MHChDomainQ_A},            {MHChDNSRltn_A_PTR, MHChIPQ_A_PTR},
    {MHChDNSRltn_All_PTR, MHChIPQ_All_PTR},    {MHChDNSRltn_PTR_A, MHChDomainQ_PTR_A},
    {MHChDNSRltn_MX, MHChDomainQ_MX},          {MHChDNSRltn_A_MX, MHChDomainQ_A_MX},
    {MHChDNSRltn_PTR_A_MX, MHChDomainQ_PTR_A_MX}, {MHChDNSRltn_NS, MHChDomainQ_NS},
    {MHChDNSRltn_A_NS, MHChDomainQ_A_NS},      {MHChDNSRltn_PTR_A_NS, MHChDomainQ_PTR_A_NS},
    {MHChDNSRltn_All_A, MHChDomainQ_All_A},    {MHChDNSRltn_All_MX, MHChDomainQ_All_MX},
    {MHChDNSRltn_All_NS, MHChDomainQ_All_NS},
};

// Record slot of each relation; which table a slot indexes follows from the
// object's type.
constexpr RltnToInt kRecordSlots[] = {
    {MHChDNSRltn_SPF, MHChDomainRR_SPF},         {MHChDNSRltn_PTR, MHChIPRR_PTR},
    {MHChDNSRltn_Ext_TXT, MHChBinaryRR_Ext_TXT}, {MHChDNSRltn_TXT, MHChDomainRR_TXT},
    {MHChDNSRltn_A_PTR, MHChIPRR_A_PTR},         {MHChDNSRltn_A, MHChDomainRR_A},
    {MHChDNSRltn_Ext_A, MHChIPRR_Ext_A},         {MHChDNSRltn_PTR_A, MHChDomainRR_PTR_A},
    {MHChDNSRltn_Ext_SPF, MHChIPRR_Ext_SPF},     {MHChDNSRltn_MX, MHChDomainRR_MX},
    {MHChDNSRltn_A_MX, MHChDomainRR_A_MX},       {MHChDNSRltn_PTR_A_MX, MHChDomainRR_PTR_A_MX},
    {MHChDNSRltn_NS, MHChDomainRR_NS},           {MHChDNSRltn_A_NS, MHChDomainRR_A_NS},
    {MHChDNSRltn_PTR_A_NS, MHChDomainRR_PTR_A_NS}, {MHChDNSRltn_Ext_PTR, MHChDomainRR_Ext_PTR},
    {MHChDNSRltn_Ext_MX, MHChDomainRR_Ext_MX},   {MHChDNSRltn_Ext_NS, MHChDomainRR_Ext_NS},
};

// Public query type of the stored relations that have one.
constexpr RltnToInt kQueryTypes[] = {
    {MHChDNSRltn_A, MHChQ_A},     {MHChDNSRltn_MX, MHChQ_MX},   {MHChDNSRltn_NS, MHChQ_NS},
    {MHChDNSRltn_PTR, MHChQ_PTR}, {MHChDNSRltn_TXT, MHChQ_TXT}, {MHChDNSRltn_SPF, MHChQ_SPF},
    {MHChDNSRltn_Ctx, MHChQ_RRCtx}, {MHChDNSRltn_IPD, MHChQ_IPD}, {MHChDNSRltn_DD, MHChQ_DD},
    {MHChDNSRltn_MTAD, MHChQ_MTAD},
};

// Record-context request bit and the relation of the same name.
struct CtxPair {
  // Both members are unsigned, so the compiler won't notice a swapped pair; the order is context
  // bit first.
  unsigned ctx_bit;
  unsigned rltn;
};
constexpr CtxPair kCtxRelations[] = {
    {MHChRRCtxRltn_PTR, MHChDNSRltn_PTR},           {MHChRRCtxRltn_A_PTR, MHChDNSRltn_A_PTR},
    {MHChRRCtxRltn_MX, MHChDNSRltn_MX},             {MHChRRCtxRltn_A_MX, MHChDNSRltn_A_MX},
    {MHChRRCtxRltn_PTR_A_MX, MHChDNSRltn_PTR_A_MX}, {MHChRRCtxRltn_NS, MHChDNSRltn_NS},
    {MHChRRCtxRltn_A_NS, MHChDNSRltn_A_NS},         {MHChRRCtxRltn_PTR_A_NS, MHChDNSRltn_PTR_A_NS},
    {MHChRRCtxRltn_A, MHChDNSRltn_A},               {MHChRRCtxRltn_PTR_A, MHChDNSRltn_PTR_A},
    {MHChRRCtxRltn_TXT, MHChDNSRltn_TXT},
};

// Indexed by type minus one, so the order must follow the enum values: PTR is 4 and sits at index
// 3.
constexpr const char *kRRNames[] = {"A", "MX", "NS", "PTR", "TXT"};
constexpr const char *kQueryNames[] = {"A",   "MX",    "NS",  "PTR", "TXT",
                                       "SPF", "RRCtx", "IPD", "DD",  "MTAD"};

}  // namespace

extern "C" {

unsigned mhchecklib_version(void) { return kVersion; }
unsigned mhchecklib_rev(void) { return kRevision; }

unsigned mhchecklib_DNSRRT_to_DNSRelationT(int rr_type) {
  switch (rr_type) {
    case DNSRR_A: return MHChDNSRltn_A;
    case DNSRR_MX: return MHChDNSRltn_MX;
    case DNSRR_NS: return MHChDNSRltn_NS;
    case DNSRR_PTR: return MHChDNSRltn_PTR;
    case DNSRR_TXT: return MHChDNSRltn_TXT;
    // Negated types select the reverse direction: -1 gives Ext_A (0x200000), where 1 gives A
    // (0x100).
    case -DNSRR_A: return MHChDNSRltn_Ext_A;
    case -DNSRR_MX: return MHChDNSRltn_Ext_MX;
    case -DNSRR_NS: return MHChDNSRltn_Ext_NS;
    case -DNSRR_PTR: return MHChDNSRltn_Ext_PTR;
    case -DNSRR_TXT: return MHChDNSRltn_Ext_TXT;
    default: return MHChDNSRltn_Null;
  }
}

// For an A record the owner is a domain and the data an IP; PTR swaps the two. MX and NS join two
// domains, so the flag doesn't matter there. Negated types yield Unknown.
int mhchecklib_DNSRRT_to_DNSObjT(int rr_type, unsigned object_fl) {
  switch (rr_type) {
    case DNSRR_A: return object_fl ? MHChDNSObj_Domain : MHChDNSObj_IP;
    case DNSRR_MX:
    case DNSRR_NS: return MHChDNSObj_Domain;
    case DNSRR_PTR: return object_fl ? MHChDNSObj_IP : MHChDNSObj_Domain;
    case DNSRR_TXT: return object_fl ? MHChDNSObj_Domain : MHChDNSObj_Binary;
    default: return MHChDNSObj_Unknown;
  }
}

int mhchecklib_DNSRRT_to_QueryT(int rr_type) {
  // The number passes through unchanged because 1 to 5 mean the same in both enums. The upper
  // bound matters: 6 is DNSRR_All here but MHChQ_SPF as a query type.
  return (rr_type >= DNSRR_A && rr_type <= DNSRR_TXT) ? rr_type : MHChQ_Invalid;
}

int mhchecklib_QueryT_to_DNSRRT(int q_type) {
  return (q_type >= MHChQ_A && q_type <= MHChQ_TXT) ? q_type : DNSRR_Invalid;
}

int mhchecklib_DNSRRT_to_DNSObjRRT(int rr_type) {
  switch (rr_type) {
    case DNSRR_A: return MHChDomainRR_A;
    case DNSRR_MX: return MHChDomainRR_MX;
    case DNSRR_NS: return MHChDomainRR_NS;
    // PTR is the one slot here that belongs to an IP object. Its value 0 is also a domain's SPF
    // slot, so the caller must pick the table by object type.
    case DNSRR_PTR: return MHChIPRR_PTR;
    case DNSRR_TXT: return MHChDomainRR_TXT;
    default: return -1;
  }
}

// Only forward relations convert back: Ext_A, which comes from -1, gives DNSRR_Invalid.
int mhchecklib_DNSRelationT_to_DNSRRT(unsigned rltn) {
  switch (rltn) {
    case MHChDNSRltn_TXT: return DNSRR_TXT;
    case MHChDNSRltn_PTR: return DNSRR_PTR;
    case MHChDNSRltn_A: return DNSRR_A;
    case MHChDNSRltn_MX: return DNSRR_MX;
    case MHChDNSRltn_NS: return DNSRR_NS;
    default: return DNSRR_Invalid;
  }
}

int mhchecklib_DNSRelationT_to_QueryT(unsigned rltn) {
  // Matching is by equality, not by bits: Ctx (0x10000000) gives RRCtx, while A_MX (0x10002000),
  // which contains that bit, gives MHChQ_Invalid.
  return LookUp(kQueryTypes, rltn, MHChQ_Invalid);
}

unsigned mhchecklib_QueryT_to_DNSRelationT(int q_type) {
  for (const RltnToInt &row : kQueryTypes) {
    if (row.value == q_type) return row.rltn;
  }
  return MHChDNSRltn_Null;
}

// Ctx_IP shares the value 0x10000030 with All_PTR and so gets the same slot, 2. SPF has no row and
// gives -1.
int mhchecklib_DNSRelationT_to_DNSObjQT(unsigned rltn) { return LookUp(kQuerySlots, rltn, -1); }

int mhchecklib_DNSRelationT_to_DNSObjRRT(unsigned rltn) {
  return LookUp(kRecordSlots, rltn, -1);
}

// A cast can't replace this lookup, since the numberings overlap: context bit 0x100 means MX, but
// relation 0x100 means A. A combined request such as 0x30 equals no row and gives Null, so callers
// must convert one bit at a time.
unsigned mhchecklib_MHChRRCtxRltnT_to_MHChDNSRltnT(unsigned rrctx) {
  for (const CtxPair &row : kCtxRelations) {
    if (row.ctx_bit == rrctx) return row.rltn;
  }
  return MHChDNSRltn_Null;
}

unsigned mhchecklib_MHChDNSRltnT_to_MHChRRCtxRltnT(unsigned rltn) {
  for (const CtxPair &row : kCtxRelations) {
    if (row.rltn == rltn) return row.ctx_bit;
  }
  return MHChRRCtxRltn_Null;
}

const char *mhcheck_DNSRRTypeToStr(int rr_type) {
  if (rr_type >= DNSRR_A && rr_type <= DNSRR_TXT) return kRRNames[rr_type - 1];
  return "UNK";
}

const char *mhchecklib_QueryTToStr(int q_type) {
  // The bounds keep the index within 0 to 9; MTAD, 10, reads the last name.
  if (q_type >= MHChQ_A && q_type <= MHChQ_MTAD) return kQueryNames[q_type - 1];
  return "Unk";
}

}  // extern "C"
