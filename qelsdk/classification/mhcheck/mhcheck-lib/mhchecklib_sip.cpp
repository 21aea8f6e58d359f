// Sender IP detection and the sender's relations: the steps of the check
// chain that give every hop a status, find the sender IP, its network and
// its relations with the sender addresses.
#include <cstring>

#include "mhchecklib_internal.h"
#include "mhchecklib_stack_internal.h"

namespace mhch {

namespace {

// Order in which relation groups are queued (MTA-domain masks).
const unsigned kGroups[10] = {0x10000100u, 0x40010000u, 0x80100000u, 0x4u,       0x440400u,
                              0x20005000u, 0x11u,       0x222200u,   0x22u,      0x888800u};

// These three masks do not overlap and together cover exactly the bits queued through kGroups, so
// each queued bit falls into one class: SPF, A or MX.
constexpr unsigned kSpfBits = 0x4u;
constexpr unsigned kABits = 0xF0333311u;
constexpr unsigned kMxBits = 0x00CCCC22u;

bool Unpassed(int st) { return st == MTASt_Empty || st == MTASt_Check || st == MTASt_NotPass; }

// Tool bit of a passing status; 0 for the others.
unsigned ToolOf(int st) {
  static const unsigned t[23] = {0,      0,      0x1,    0x2,     0x4,     0x8,    0,     0x10,
                                 0x20,   0x40,   0x40,   0x100,   0x200,   0x200,  0x400, 0x800,
                                 0x1000, 0x2000, 0x2000, 0x4000,  0x8000,  0x10000, 0x20000};
  // The table is indexed by the numeric status value, so it has to be kept in step with the status
  // enumeration.
  return (st >= 0 && st < 23) ? t[st] : 0;
}

// Status and tool a found relation bit gives for an element kind.
bool StatusFor(int kind, unsigned bit, int *st, unsigned *tool) {
  // ProcessZone passes one bit at a time. False means that the bit has no meaning for this kind,
  // and the outputs are then left untouched; a Message-ID, for example, accepts A bits but no SPF
  // or MX bits.
  const bool spf = (bit & kSpfBits) != 0, a = (bit & kABits) != 0, mx = (bit & kMxBits) != 0;
  switch (kind) {
    case Delv_For:
    case Delv_DeliveredTo:
    case Delv_XBeenThere:
    case Delv_EnvlpRCPTTO:
      if (spf) { *st = MTASt_Skip_PassByFwd; *tool = CheckTool_FwdSpf; return true; }
      if (a || mx) { *st = MTASt_Skip_MX; *tool = CheckTool_MXCtx; return true; }
      return false;
    case Delv_ReturnPath:
    case Delv_EnvlpMAILFROM:
      if (spf) { *st = MTASt_Skip_PassByRPa; *tool = CheckTool_RPaSpf; return true; }
      if (a) { *st = MTASt_Skip_PassByRPaACtx; *tool = CheckTool_RPaCtx; return true; }
      if (mx) { *st = MTASt_Skip_PassByRPaMXCtx; *tool = CheckTool_RPaCtx; return true; }
      return false;
    case Delv_From:
    case Delv_Sender:
      if (spf) { *st = MTASt_Skip_Pass; *tool = CheckTool_SenderSPF; return true; }
      if (a) { *st = MTASt_Skip_PassBySACtx; *tool = CheckTool_SenderCtx; return true; }
      if (mx) { *st = MTASt_Skip_PassBySMXCtx; *tool = CheckTool_SenderCtx; return true; }
      return false;
    case Delv_MsgID:
      if (a) { *st = MTASt_Skip_PassByMIDACtx; *tool = CheckTool_MIDCtx; return true; }
      return false;
    case Delv_ListUnsubscr:
      if (a) { *st = MTASt_Skip_PassByLUnACtx; *tool = CheckTool_LUnCtx; return true; }
      return false;
    default: return false;
  }
}

// Appends the Finish record and links the checks: next_ind[0], taken when nothing was found, leads
// to the next check, and next_ind[1], taken on a hit, leads to Finish. With three checks, check 0
// gets 1 and 3. An empty chain holds just Finish and ends at once.
void CloseChain(CheckChain &ch) {
  MTADCheck fin;
  fin.check_t = kCheckFinish;
  ch.checks.push_back(fin);
  const int f = static_cast<int>(ch.checks.size()) - 1;
  for (int i = 0; i < f; ++i) {
    ch.checks[static_cast<size_t>(i)].next_ind[0] = i + 1;
    ch.checks[static_cast<size_t>(i)].next_ind[1] = f;
    ch.checks[static_cast<size_t>(i)].next_ind[2] = f;
  }
  ch.cur = 0;
}

void AddCheck(CheckChain &ch, PMHChMTAPrS m, PMHChDelvS d, unsigned mask) {
  MTADCheck k;
  k.check_t = kCheckDelv;
  k.mta = m;
  k.delv = d;
  k.rltn_t = mask;
  ch.checks.push_back(k);
}

// Runs a chain from its iterator. `*finished` tells whether it reached its
// Finish record (false: it waits for DNS data). `after` runs after each
// evaluated check.
template <typename After>
MHChErrT RunChain(PMHCheckS c, CheckChain &ch, bool *finished, After after) {
  *finished = false;
  // The position is kept in ch.cur between calls, so a chain interrupted by a DNS wait resumes at
  // the check that was waiting.
  while (ch.cur < ch.checks.size()) {
    MTADCheck &k = ch.checks[ch.cur];
    if (k.check_t == kCheckFinish) {
      *finished = true;
      return MHCheck_Ok;
    }
    if (k.check_t != kCheckDelv || k.mta == nullptr || k.delv == nullptr ||
        k.delv->D_obj == nullptr) {
      return MHCheckErr_InvParam;
    }
    MHChMTADRltnT tc = k.rltn_t, f = 0;
    const MHChErrT r = mhchecklib_check_MTAD_relations_by_mode(
        &c->dns_client, k.mta, k.delv->D_obj, 1, &tc, &f, MHChRltnMode_FirstMinQuery, nullptr);
    // Results are accumulated because the same check may be evaluated again after a wait.
    k.checked |= tc;
    k.found |= f;
    if (r != MHCheck_Ok) return r;
    // This runs before the wait test, so the callback can see the same check more than once and
    // has to tolerate that.
    after(k);
    if (Waits(c)) return MHCheck_Ok;
    // A hit jumps to Finish, so the checks queued behind it are not evaluated. The queue order
    // therefore decides which relation wins.
    ch.cur = static_cast<size_t>(k.found != 0 ? k.next_ind[1] : k.next_ind[0]);
  }
  *finished = true;
  return MHCheck_Ok;
}

// Whether the merged side's contexts hold an element.
bool MSideHasElements(PMHCheckS c, const MSide &ms) {
  for (int s = ms.top_side_ind; s <= ms.bot_side_ind; ++s) {
    for (PMHChDelvS d : c->sides[static_cast<size_t>(s)]->side_ctx) {
      if (d != nullptr && d->dT != Delv_Null) return true;
    }
  }
  return false;
}

bool MSideHolds(PMHCheckS c, const MSide &ms, PMHChDelvS x) {
  for (int s = ms.top_side_ind; s <= ms.bot_side_ind; ++s) {
    if (CtxHolds(c->sides[static_cast<size_t>(s)]->side_ctx, x, 0)) return true;
  }
  return false;
}

void InsertChecksForMS(PMHCheckS c, CheckChain &ch, PMHChMTAPrS m, const MSide &ms, unsigned g) {
  for (int s = ms.top_side_ind; s <= ms.bot_side_ind; ++s) {
    for (PMHChDelvS d : c->sides[static_cast<size_t>(s)]->side_ctx) {
      // Negative kinds are dropped before the shift below, which would be undefined for them.
      if (d == nullptr || d->dT < 0) continue;
      unsigned mask = 0;
      // The bitmap gives kinds 0 to 13, 16, 18, 20 and 21 the whole group.
      if ((0x353FFFu >> d->dT) & 1u) mask = g;
      else if (d->dT == Delv_MsgID || d->dT == Delv_ListUnsubscr || d->dT == Delv_MailList)
        mask = g & 0xFF3333D9u;
      if (mask != 0) AddCheck(ch, m, d, mask);
    }
  }
}

// The merged side and its member sides each keep this pointer, so they are set together.
void SetMSideSIP(PMHCheckS c, MSide &ms, PMHChMTAPrS m) {
  ms.upest_SIP = m;
  for (int s = ms.top_side_ind; s <= ms.bot_side_ind; ++s) c->sides[static_cast<size_t>(s)]->upest_SIP = m;
}

// Walks the hops between two merged sides from the top. Hops related to the upper side R are
// stepped over; the first one related to the lower side S, or to neither, becomes the sender hop
// of S and ends the zone. While DNS data is missing it returns without setting done, and the next
// call goes on.
MHChErrT ProcessZone(PMHCheckS c, MHCheckMXZoneStruct &z) {
  if (z.done) return MHCheck_Ok;
  MSide &R = c->msides[static_cast<size_t>(z.ms_R)];
  MSide &S = c->msides[static_cast<size_t>(z.ms_S)];
  const int start = c->sides[static_cast<size_t>(R.top_side_ind)]->level_d_finish + 1;
  const int limit = std::min(c->sides[static_cast<size_t>(S.bot_side_ind)]->level_d_finish, E(c));
  // The lowest hop with a from-IP, searched from the limit up to hop 0. It is not checked against
  // the upper side below, so it cannot be stepped over as one of that side's hops.
  int lowest_ip = -1;
  for (int k = limit; k >= 0; --k) {
    if (c->mtas[static_cast<size_t>(k)].frIP != nullptr) {
      lowest_ip = k;
      break;
    }
  }
  for (int k = std::max(start, 0); k <= limit; ++k) {
    PMHChMTAPrS m = &c->mtas[static_cast<size_t>(k)];
    // On a repeated call the walk starts at the top again, but hops that passed before have a new
    // status and are skipped here.
    if (m->frIP == nullptr || (m->mta_st != MTASt_Check && m->mta_st != MTASt_NotPass)) continue;
    // The chain is built when the walk reaches a new hop. If the hop is the same as in the last
    // call, the existing chain goes on with its results.
    if (z.curr_mta != m) {
      z.chain.Clear();
      z.curr_mta = m;
      // All groups for the upper side are queued before those for the lower one, so if a hop is
      // related to both, the upper side gets it.
      if (k != lowest_ip && MSideHasElements(c, R)) {
        for (unsigned g : kGroups) InsertChecksForMS(c, z.chain, m, R, g);
      }
      if (MSideHasElements(c, S)) {
        for (unsigned g : kGroups) InsertChecksForMS(c, z.chain, m, S, g);
      }
      CloseChain(z.chain);
    }
    bool finished = false;
    const MHChErrT r = RunChain(c, z.chain, &finished, [c, m](MTADCheck &chk) {
      // Bits are visited in rising order, so the highest found one settles the status. The shift
      // ends the loop when the bit falls out of the unsigned value.
      for (unsigned b = 1; b != 0; b <<= 1) {
        if (!(chk.checked & b) || b == MTADRltn_IP__Known) continue;
        int st = 0;
        unsigned tool = 0;
        if (!StatusFor(chk.delv->dT, b, &st, &tool)) continue;
        // A tool counts as used once its relation was checked, whether or not it was found.
        c->tools_used |= tool;
        if (chk.found & b) {
          m->mta_st = st;
          m->related_obj = chk.delv;
          chk.delv->vrf_st = Verf_Success;
        }
      }
    });
    if (r != MHCheck_Ok) {
      z.done = true;
      return r;
    }
    if (!finished) return MHCheck_Ok;
    // No relation at all: the hop keeps its unpassed status and becomes the sender hop of the
    // lower side.
    if (m->related_obj == nullptr) {
      SetMSideSIP(c, S, m);
      z.done = true;
      return MHCheck_Ok;
    }
    if (MSideHolds(c, R, m->related_obj)) continue;
    const int kind = m->related_obj->dT;
    int st = -1;
    unsigned tool = 0;
    if (kind == Delv_ReturnPath || kind == Delv_From || kind == Delv_Sender || kind == Delv_MsgID ||
        kind == Delv_ListUnsubscr || kind == Delv_EnvlpMAILFROM) {
      st = MTASt_Skip_PassAsSIPAtBottom;
      tool = CheckTool_SMTAAtBottom;
    } else if (IsDeliveryKind(kind)) {
      st = MTASt_Skip_PassAsMXSIPAtBottom;
      tool = CheckTool_MXSMTAAtBottom;
    }
    if (st >= 0) {
      // Once a hop is tied to the lower side, the hops below it in the zone pass along with it and
      // share its related element. Statuses that already passed are kept.
      for (int j = k + 1; j <= limit; ++j) {
        MHChMTAPrS &x = c->mtas[static_cast<size_t>(j)];
        if (!Unpassed(x.mta_st)) continue;
        x.mta_st = st;
        x.related_obj = m->related_obj;
        c->tools_used |= tool;
      }
    }
    SetMSideSIP(c, S, m);
    z.done = true;
    return MHCheck_Ok;
  }
  // Reached when every open hop belonged to the upper side or none was left. The lower side then
  // gets no sender hop from this zone.
  z.done = true;
  return MHCheck_Ok;
}

// Registrable-domain text of a domain object, or NULL.
const char *RegOf(PDNSObjInfoS o) {
  if (o == nullptr) return nullptr;
  if (o->tr_object != nullptr) return o->tr_object->object.data.value;
  // Without a truncated object, the registrable part is the tail of the object's own text. The
  // result points into that text and lives no longer than the object does.
  return o->object.data.value + o->object.data.tr_shift;
}

// The PTR name of an IP when it has exactly one PTR record.
PDNSObjInfoS PtrName(PDNSObjInfoS ip) {
  if (ip == nullptr) return nullptr;
  PMHCheckArrayS l = SlotList(ip, MHChIPRR_PTR);
  if (l == nullptr || mhchst_array_size(l) != 1) return nullptr;
  auto **p = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(l, 0));
  return p == nullptr ? nullptr : *p;
}

MHChErrT ResolvePTRCtx(PMHCheckS c, PDNSObjInfoS ip) {
  if (ip == nullptr) return MHCheck_Ok;
  AnyQueryKey k = RecordQueryKey(MHChDNSRltn_Ctx_IP, ip);
  return mhchecklib_dns_client_resolve(&c->dns_client, KeyHead(&k));
}

bool SpfPass(PMHCheckS c, PDNSObjInfoS ip, PDNSObjInfoS d) {
  // A missing IP or domain counts as no pass. Callers test Waits(c) afterwards, because false can
  // also mean that the answer is still pending.
  if (ip == nullptr || d == nullptr) return false;
  return mhchecklib_is_passed_by_SPF(&c->dns_client, ip, d) != 0;
}

enum { kIsLocalNo = -1, kIsLocalUnknown = 0, kIsLocalYes = 1, kIsLocalYesBySPF = 2 };

int IsMTALocalForZone(PMHCheckS c, const LocalZone &z, const MHChMTAPrS &m) {
  if (m.byD != nullptr) {
    const char *r = RegOf(m.byD);
    // A receiving name outside the zone's domains is still local if the zone's IP passes SPF for
    // it. That result has its own value, so that the caller adds the new domain to the zone.
    if (r != nullptr && z.domains.count(r) == 0) {
      if (z.IP != nullptr && z.IP->frIP != nullptr && SpfPass(c, z.IP->frIP, m.byD->tr_object)) {
        return kIsLocalYesBySPF;
      }
      return kIsLocalNo;
    }
  }
  int res = m.byD != nullptr ? kIsLocalYes : kIsLocalUnknown;
  PDNSObjInfoS p = PtrName(m.byIP);
  if (p != nullptr) {
    const char *r = RegOf(p);
    // The single PTR name of the receiving IP overrides what the receiving name said, in both
    // directions: a hop whose name is in the zone becomes non-local if its PTR domain is not.
    res = (r != nullptr && z.domains.count(r) != 0) ? kIsLocalYes : kIsLocalNo;
  }
  return res;
}

MHChErrT ObjectsOverlap(PMHCheckS c, PMHChDelvS e1, PMHChDelvS e2, bool *overlap, bool *waited) {
  *overlap = false;
  *waited = false;
  // Equal registrable domains overlap by definition, so no relation query is needed.
  if (std::strcmp(RegDomain(e1), RegDomain(e2)) == 0) {
    *overlap = true;
    return MHCheck_Ok;
  }
  MHChDDRltnT tc = 0x0FFFFFF0LL, f = 0;
  const MHChErrT r = mhchecklib_check_DD_relations_by_mode(&c->dns_client, e1->D_obj, 1, e2->D_obj,
                                                           1, &tc, &f, MHChRltnMode_Full, nullptr);
  if (r != MHCheck_Ok) return r;
  if (Waits(c)) {
    *waited = true;
    return MHCheck_Ok;
  }
  auto info = [c](PDNSObjInfoS o) {
    return mhchecklib_have_object_dns_info(c->dns_ctx, o->object.data.value, MHChDNSObj_Domain,
                                           DNSRR_A) != 0 ||
           mhchecklib_have_object_dns_info(c->dns_ctx, o->object.data.value, MHChDNSObj_Domain,
                                           DNSRR_MX) != 0;
  };
  // Relations decide only if A or MX information is at hand for both domains. Otherwise the pair
  // is reported as not overlapping, even if a relation was found.
  if (info(e1->D_obj) && info(e2->D_obj)) *overlap = f != 0;
  return MHCheck_Ok;
}

// Tells whether the last hop may be counted into the zone because its sender has nothing in common
// with the delivery side above. False covers errors and pending DNS data as well, so the caller
// has to look at Waits(c).
bool IsBottomMTALocalForZone(PMHCheckS c, const LocalZone &z) {
  if (c->mtas.empty() || z.IP == nullptr || z.IP->frIP == nullptr || c->mxzones.empty()) {
    return false;
  }
  const MSide &R = c->msides[static_cast<size_t>(c->mxzones.back()->ms_R)];
  if (!MSideHasElements(c, R)) return false;
  const int ipk = MtaIndex(c, z.IP);
  if (ipk <= c->sides[static_cast<size_t>(R.top_side_ind)]->level_d_finish) return false;
  PMHChDelvS rel = z.IP->related_obj;
  if (rel != nullptr) {
    for (int s = R.top_side_ind; s <= R.bot_side_ind; ++s) {
      // A zone tied to an address of the upper side belongs to the delivery path there, which
      // rules it out as the sender's own.
      if (CtxHolds(c->sides[static_cast<size_t>(s)]->side_ctx, rel, 1)) return false;
    }
  } else {
    // The zone's IP has no related element yet, so the Sender, From and return path are tried in
    // this order, by SPF first and by the other IP relations second.
    for (PMHChDelvS cand : {c->EPSs[MHChEPS_SEN], c->EPSs[MHChEPS_MFR], c->EPSs[MHChEPS_RPA]}) {
      if (cand == nullptr) continue;
      bool ok = SpfPass(c, z.IP->frIP, cand->D_obj);
      if (Waits(c)) return false;
      if (!ok) {
        MHChIPDRltnT tc = 0xF0FF3LL, f = 0;
        if (mhchecklib_check_IPD_relations_by_mode(&c->dns_client, z.IP->frIP, cand->D_obj, 1, &tc,
                                                   &f, MHChRltnMode_Full, nullptr) != MHCheck_Ok) {
          return false;
        }
        if (Waits(c)) return false;
        ok = f != 0;
      }
      if (ok) {
        rel = cand;
        break;
      }
    }
    if (rel == nullptr) return false;
  }
  for (int s = R.top_side_ind; s <= R.bot_side_ind; ++s) {
    const auto &cx = c->sides[static_cast<size_t>(s)]->side_ctx;
    for (size_t i = cx.size(); i-- > 0;) {
      PMHChDelvS d = cx[i];
      if (d == nullptr || d->dT == Delv_Null) continue;
      bool ov = false, w = false;
      // One overlapping pair is enough to refuse, and so is a pair that cannot be decided now.
      if (ObjectsOverlap(c, d, rel, &ov, &w) != MHCheck_Ok || w || ov) return false;
    }
  }
  return true;
}

// Groups consecutive hops into zones of one local network. An attempt that has to wait for DNS
// data starts over on the next call, and lz_done is set once the work is complete or the PTR
// lookups have failed.
MHChErrT PrepareLocalZones(PMHCheckS c) {
  c->zones.clear();
  if (c->mtas.empty()) {
    c->lz_done = true;
    return MHCheck_Ok;
  }
  // PTR lookups for all hops are requested before the wait test, so that one round of waiting can
  // serve them together.
  for (const MHChMTAPrS &m : c->mtas) {
    MHChErrT r = ResolvePTRCtx(c, m.frIP);
    if (r == MHCheck_Ok) r = ResolvePTRCtx(c, m.byIP);
    if (r != MHCheck_Ok) {
      c->lz_done = true;
      return r;
    }
  }
  if (Waits(c)) return MHCheck_Ok;
  // While flag is true, no zone is open and the next hop with a from-IP starts one. noip_count
  // holds the breaks seen since the last hop with an IP.
  bool flag = true;
  unsigned noip_count = 0;
  const int e = E(c);
  for (int i = 0; i <= e && !Waits(c); ++i) {
    PMHChMTAPrS m = &c->mtas[static_cast<size_t>(i)];
    auto add = [](LocalZone &z, const char *s) {
      if (s != nullptr) z.domains.insert(s);
    };
    if (i == 0) {
      LocalZone z0;
      z0.UP = z0.DOWN = 0;
      add(z0, RegOf(m->byD));
      c->zones.push_back(std::move(z0));
      flag = false;
      noip_count = 0;
      continue;
    }
    if (m->frIP != nullptr) {
      PDNSObjInfoS p = PtrName(m->frIP);
      const char *pr = RegOf(p);
      // A hop stays in the zone above only if its single PTR name falls into the domains collected
      // there. No PTR name, or several, opens a new zone.
      if (flag || pr == nullptr || c->zones.back().domains.count(pr) == 0) {
        LocalZone z;
        z.IP = m;
        z.UP = z.DOWN = i;
        add(z, pr);
        c->zones.push_back(std::move(z));
      } else {
        c->zones.back().DOWN = i;
        // The zone's IP follows its lowest hop with a from-IP, and that is the address later SPF
        // tests use.
        c->zones.back().IP = m;
      }
      LocalZone &z = c->zones.back();
      add(z, RegOf(m->byD));
      if (m->related_obj != nullptr) add(z, RegDomain(m->related_obj));
      // A HELO name is the peer's own claim, so its domain joins the zone only if SPF for that
      // name covers the IP. The reverse name below gets the same test, and is left out if it has
      // the same domain.
      if (m->frHELO != nullptr && SpfPass(c, m->frIP, m->frHELO->tr_object)) add(z, RegOf(m->frHELO));
      if (Waits(c)) break;
      if (m->frRDNS != nullptr && RegOf(m->frRDNS) != nullptr &&
          (m->frHELO == nullptr || std::strcmp(RegOf(m->frRDNS), RegOf(m->frHELO)) != 0) &&
          SpfPass(c, m->frIP, m->frRDNS->tr_object)) {
        add(z, RegOf(m->frRDNS));
      }
      if (Waits(c)) break;
      flag = false;
      noip_count = 0;
      continue;
    }
    if (flag) continue;
    LocalZone &z = c->zones.back();
    // Directly below an IP hop, before any break, a hop without an IP is accepted as it is. From
    // the first break on, IsMTALocalForZone has to decide.
    if (!m->noIP && noip_count == 0) {
      add(z, RegOf(m->byD));
      add(z, RegOf(PtrName(m->byIP)));
      z.DOWN = i;
      continue;
    }
    if (m->noIP) ++noip_count;
    const int loc = IsMTALocalForZone(c, z, *m);
    if (Waits(c)) break;
    switch (loc) {
      case kIsLocalNo: flag = true; break;
      case kIsLocalYes: z.DOWN = i; break;
      case kIsLocalYesBySPF:
        z.DOWN = i;
        add(z, RegOf(m->byD));
        break;
      default:
        // An undecided hop leaves the zone open without extending it. If the zone ends at 3, hop 4
        // is undecided and hop 5 is local, DOWN becomes 5 and covers hop 4 too.
        if ((!m->noIP && z.DOWN == i - 1) ||
            (i == e && IsBottomMTALocalForZone(c, z) && !Waits(c))) {
          z.DOWN = i;
        }
        break;
    }
  }
  if (Waits(c)) {
    // A wait in the middle leaves zones that are only partly built, so they are thrown away.
    c->zones.clear();
  } else {
    c->lz_done = true;
  }
  return MHCheck_Ok;
}

// IP-domain check of the SIP's from-IP; `*found` the kinds of `mask` that
// hold.
MHChErrT IPD(PMHCheckS c, PDNSObjInfoS ip, PDNSObjInfoS d, long long mask, unsigned www,
             bool *found) {
  *found = false;
  // A missing domain is a plain miss, so callers need no null test of their own.
  if (d == nullptr) return MHCheck_Ok;
  MHChIPDRltnT tc = mask, f = 0;
  const MHChErrT r = mhchecklib_check_IPD_relations_by_mode(&c->dns_client, ip, d, www, &tc, &f,
                                                            MHChRltnMode_Full, nullptr);
  *found = (f & mask) != 0;
  return r;
}

}  // namespace

MHChErrT StepIgnoredLocal(PMHCheckS c) {
  const bool ign = (c->options.tools_to_use & CheckTool_Ignored) && c->ignoreIP_callback != nullptr;
  if (ign) c->tools_used |= CheckTool_Ignored;
  for (MHChMTAPrS &m : c->mtas) {
    if (ign && m.frIP != nullptr) {
      PDNSObjInfoS fwd = mhchecklib_dns_object_init_IPR(c->dns_ctx, m.frIP);
      if (fwd != nullptr && c->ignoreIP_callback(c->ctx_ext, fwd->object.data.value) != 0) {
        m.mta_st = MTASt_Skip_Ignored;
        continue;
      }
    }
    // A hop that merely lacks an IP is local. One flagged noIP is left alone, because StepPrLoExch
    // and StepPrepSIP treat it as a possible break in the chain.
    if ((c->options.tools_to_use & CheckTool_Local) && m.frIP == nullptr && !m.noIP) {
      m.mta_st = MTASt_Skip_Local;
      if (m.next != nullptr) c->tools_used |= CheckTool_Local;
    }
  }
  return MHCheck_Ok;
}

MHChErrT StepStartStatus(PMHCheckS c) {
  // Searching from the bottom, the first hop that is either open or ignored must be a real
  // candidate. If it was ignored, it is turned back to NotPass; ignored hops above it keep their
  // status.
  for (size_t i = c->mtas.size(); i-- > 0;) {
    const int st = c->mtas[i].mta_st;
    if (st == MTASt_Check || st == MTASt_Skip_Ignored) {
      if (st == MTASt_Skip_Ignored) c->mtas[i].mta_st = MTASt_NotPass;
      break;
    }
  }
  for (MHChMTAPrS &m : c->mtas) {
    if (m.mta_st == MTASt_Check) m.mta_st = MTASt_NotPass;
  }
  return MHCheck_Ok;
}

// Queues checks for sides whose boundary is still a range. The first hop of every local block that
// touches the range is a candidate, so for a range 2..4 and a block 1..3 hop 1 is tested.
MHChErrT StepSidesChainsPrepare(PMHCheckS c) {
  for (auto &sp : c->sides) {
    MHCheckSidePrivateStruct &s = *sp;
    if (s.level_d_start == s.level_d_finish) continue;
    s.chain.Clear();
    std::vector<PMHChMTAPrS> cands;
    for (const LBlock &b : c->lblocks) {
      if (b.l_finish <= s.level_d_start && b.l_start >= s.level_d_finish && b.l_finish >= 0 &&
          static_cast<size_t>(b.l_finish) < c->mtas.size()) {
        cands.push_back(&c->mtas[static_cast<size_t>(b.l_finish)]);
      }
    }
    // The first three groups are tried on all candidates before the other seven are tried on any.
    // A relation from the early groups at a lower block thus beats a later kind at a higher one.
    for (int pass = 0; pass < 2; ++pass) {
      for (PMHChMTAPrS m : cands) {
        for (int g = pass == 0 ? 0 : 3; g < (pass == 0 ? 3 : 10); ++g) {
          for (PMHChDelvS d : s.side_ctx) {
            if (d == nullptr || d->dT == Delv_Null) continue;
            AddCheck(s.chain, m, d, kGroups[g]);
          }
        }
      }
    }
    CloseChain(s.chain);
  }
  return MHCheck_Ok;
}

// Narrows each open boundary to one level, which SidesMerge needs before it can join sides.
// Finished sides are marked, so a call after a DNS wait goes straight to the side that was
// waiting.
MHChErrT StepSidesFocus(PMHCheckS c) {
  for (auto &sp : c->sides) {
    MHCheckSidePrivateStruct &s = *sp;
    if (s.focus_done) continue;
    if (s.level_d_start != s.level_d_finish) {
      bool finished = false;
      const MHChErrT r = RunChain(c, s.chain, &finished, [](MTADCheck &) {});
      if (r != MHCheck_Ok) return r;
      if (!finished) return MHCheck_Ok;
      PMHChMTAPrS hit = nullptr;
      for (const MTADCheck &k : s.chain.checks) {
        if (k.check_t == kCheckDelv && k.found != 0) {
          hit = k.mta;
          break;
        }
      }
      if (hit != nullptr) {
        const int k = MtaIndex(c, hit);
        if (k < 0 || k > s.level_d_start) return MHCheckErr_Logic;
        // The candidate can be the top of a block that begins above the range; the boundary is
        // then held at the range's upper end. For range 2..4, a hit at hop 1 gives 2 and a hit at
        // hop 3 gives 3.
        if (k < s.level_d_finish) s.level_d_start = s.level_d_finish;
        else s.level_d_start = s.level_d_finish = k;
      } else {
        s.level_d_start = s.level_d_finish;
      }
    }
    s.focus_done = true;
  }
  // The boundaries have moved, so the hop ranges of neighbours are trimmed: the lower side begins
  // after the upper boundary, and the upper one ends before the lower boundary.
  for (size_t i = 0; i + 1 < c->sides.size(); ++i) {
    MHCheckSidePrivateStruct &P = *c->sides[i];
    MHCheckSidePrivateStruct &S = *c->sides[i + 1];
    if (P.level_d_finish == S.level_d_finish) continue;
    if (S.level_finish <= P.level_d_finish) S.level_finish = P.level_d_finish + 1;
    if (P.level_start >= S.level_d_finish) P.level_start = S.level_d_finish - 1;
  }
  SidesMerge(c);
  return MHCheck_Ok;
}

MHChErrT StepMXZProcess(PMHCheckS c) {
  for (auto &z : c->mxzones) {
    const MHChErrT r = ProcessZone(c, *z);
    if (r != MHCheck_Ok) return r;
    // A waiting zone holds up the ones below it, so zones are settled strictly from the top down.
    if (Waits(c)) return MHCheck_Ok;
  }
  return MHCheck_Ok;
}

MHChErrT StepKnown(PMHCheckS c) {
  if (c->known_callback == nullptr) return MHCheck_Ok;
  bool any = false;
  // If no hop is left unpassed, the callback could change nothing, so it is not called.
  for (const MHChMTAPrS &m : c->mtas) any = any || Unpassed(m.mta_st);
  if (!any) return MHCheck_Ok;
  std::vector<MHChMTAS> pub(c->mtas.size());
  std::vector<unsigned> flags(c->mtas.size(), 0u);
  for (size_t i = 0; i < c->mtas.size(); ++i) {
    const MHChErrT r = mhchecklib_fill_public_MTA_struct(c, &c->mtas[i], &pub[i]);
    if (r != MHCheck_Ok) return r;
  }
  c->tools_used |= CheckTool_KnownMTA;
  const MHChErrT r = c->known_callback(c->ctx_ext, pub.data(), flags.data(),
                                       static_cast<unsigned>(pub.size()));
  if (r != MHCheck_Ok) return r;
  // Hop 0 is shown to the callback but its answer for it is ignored, and hops that already passed
  // keep their status. An error from the callback returns before any status changes.
  for (size_t i = 1; i < c->mtas.size(); ++i) {
    if (flags[i] != 0 && Unpassed(c->mtas[i].mta_st)) c->mtas[i].mta_st = MTASt_Skip_Known;
  }
  return MHCheck_Ok;
}

MHChErrT StepWebUI(PMHCheckS c) {
  c->tools_used |= CheckTool_WebUI;
  if (c->mtas.empty()) return MHCheck_Ok;
  MHChMTAPrS &b = c->mtas.back();
  // Only the last hop can pass as a web interface, and only if no earlier step gave it a passing
  // status.
  if (Unpassed(b.mta_st) && IsWebUI(b)) b.mta_st = MTASt_Skip_PassAsWebUI;
  return MHCheck_Ok;
}

MHChErrT StepMUA(PMHCheckS c) {
  c->tools_used |= CheckTool_MUA;
  if (c->mtas.empty()) return MHCheck_Ok;
  MHChMTAPrS &b = c->mtas.back();
  if (static_cast<int>(c->UA_level) == E(c) && Unpassed(b.mta_st)) b.mta_st = MTASt_Skip_PassAsMUA;
  return MHCheck_Ok;
}

MHChErrT StepPrLoExch(PMHCheckS c) {
  bool any = false;
  // Zones are costly to build, so they are prepared only when some hop below 0 is an unexplained
  // break.
  for (size_t i = 1; i < c->mtas.size(); ++i) {
    if (c->mtas[i].mta_st == MTASt_Empty && c->mtas[i].noIP) any = true;
  }
  if (!any) return MHCheck_Ok;
  c->tools_used |= CheckTool_PrLoExch;
  if (!c->lz_done) {
    const MHChErrT r = PrepareLocalZones(c);
    if (r != MHCheck_Ok) return r;
    if (Waits(c)) return MHCheck_Ok;
  }
  // A first zone that holds just hop 0 cannot explain a later break and is skipped. If it was
  // extended downwards, it takes part.
  size_t zi = (!c->zones.empty() && c->zones[0].DOWN == 0 && c->zones[0].UP == 0) ? 1 : 0;
  for (size_t i = 1; i < c->mtas.size() && zi < c->zones.size(); ++i) {
    const int k = static_cast<int>(i);
    while (zi < c->zones.size() && k > c->zones[zi].DOWN) ++zi;
    if (zi >= c->zones.size()) break;
    MHChMTAPrS &m = c->mtas[i];
    // Zones and hops are both in rising order, so one forward walk is enough. With a zone 2..5, an
    // empty noIP hop at 4 passes, while one at 6 needs a later zone.
    if (m.mta_st == MTASt_Empty && m.noIP && k >= c->zones[zi].UP && k <= c->zones[zi].DOWN) {
      m.mta_st = MTASt_Skip_PassAsPrLoExch_NoIP;
    }
  }
  return MHCheck_Ok;
}

// Draws the verdict from the hop statuses. It follows the chain down to the first hop that did not
// pass, finds the first related hop of the bottom side, turns that relation into result bits, and
// fixes the sender hop that the later steps use.
MHChErrT StepPrepSIP(PMHCheckS c) {
  if (c->msides.empty()) return MHCheckErr_InvParam;
  const MSide &last = c->msides.back();
  if (last.top_side_ind < 0 || static_cast<size_t>(last.top_side_ind) >= c->sides.size()) {
    return MHCheckErr_InvParam;
  }
  const int b = c->sides[static_cast<size_t>(last.top_side_ind)]->level_finish;
  if (b < 0) return MHCheckErr_InvParam;
  const int e = E(c);
  // L is the lowest hop not marked local; it decides at the end whether the last passed IP may
  // stand as the sender hop.
  int L = -1;
  for (int k = e; k >= 0; --k) {
    if (c->mtas[static_cast<size_t>(k)].mta_st != MTASt_Skip_Local) {
      L = k;
      break;
    }
  }
  const std::vector<PMHChDelvS> &bctx = c->sides.back()->side_ctx;
  PMHChMTAPrS lastIP = nullptr, SIP = nullptr, UPEST = nullptr;
  bool stopped = false;
  for (int k = 1; k <= e; ++k) {
    MHChMTAPrS &m = c->mtas[static_cast<size_t>(k)];
    // Tools are collected from all hops, including those below the point where the chain stopped.
    c->tools_passed |= ToolOf(m.mta_st);
    if (stopped) continue;
    if (m.frIP != nullptr) lastIP = &m;
    SIP = lastIP;
    const int st = m.mta_st;
    if (st == MTASt_Empty) {
      // An ignored break lets the walk go on, but SIP already holds the latest IP hop at this
      // point.
      if (c->options.ignore_breaks) continue;
      // A break at the last hop gets its own bit, which does not prevent a pass further down; a
      // break higher up does.
      c->res_mask |= (k == e) ? MHSt_BreakAtEnd : MHSt_Break;
      stopped = true;
      continue;
    }
    if (st == MTASt_Check || st == MTASt_NotPass) {
      c->res_mask &= ~static_cast<unsigned>(MHSt_CurrentPass);
      stopped = true;
      continue;
    }
    if (m.frIP != nullptr) c->res_mask |= MHSt_CurrentPass;
    // Hops above the bottom side belong to the delivery path and cannot prove anything about the
    // sender.
    if (k < b) continue;
    if (st == MTASt_Skip_PassAsWebUI || st == MTASt_Skip_PassAsMUA) {
      // A web or mail client hop says nothing by itself. Without a related hop above it in the
      // bottom side, the pass is withdrawn.
      if (UPEST == nullptr) {
        c->res_mask &= ~static_cast<unsigned>(MHSt_CurrentPass);
        stopped = true;
      } else if (m.frIP != nullptr) {
        c->res_mask |= st == MTASt_Skip_PassAsWebUI ? MHSt_WebUIPass : MHSt_MUAPass;
      }
      continue;
    }
    if (UPEST == nullptr && m.related_obj != nullptr && m.frIP != nullptr) {
      UPEST = &m;
      // The hop passed through an element that is not in the bottom side's context. If it is also
      // related to one that is, that one replaces it, so the verdict below can refer to a sender
      // address.
      if (!CtxHolds(bctx, m.related_obj, 0)) {
        for (PMHChDelvS d : bctx) {
          if (d == nullptr || d->dT == Delv_Null || d->D_obj == nullptr) continue;
          MHChMTADRltnT tc = 0xFFFFFFFFu, f = 0;
          if (mhchecklib_check_MTAD_relations_by_mode(&c->dns_client, &m, d->D_obj, 1, &tc, &f,
                                                      MHChRltnMode_Full_Dry,
                                                      nullptr) != MHCheck_Ok) {
            break;
          }
          if (f != 0) {
            m.related_obj = d;
            break;
          }
        }
      }
    }
  }
  if (!(c->res_mask & MHSt_CheckError) && SIP != nullptr && (c->res_mask & MHSt_CurrentPass) &&
      !(c->res_mask & MHSt_Break) && UPEST != nullptr) {
    PMHChDelvS r = UPEST->related_obj;
    if (r == nullptr) {
      c->res_mask |= MHSt_CheckError;
      return MHCheckErr_Logic;
    }
    c->res_mask |= MHSt_Pass;
    const int s = UPEST->mta_st;
    PMHChDelvS sen = c->EPSs[MHChEPS_SEN], mfr = c->EPSs[MHChEPS_MFR], rpa = c->EPSs[MHChEPS_RPA];
    // Relations are ranked by how directly they speak for the visible sender. A return path in the
    // same domain as Sender or From counts like the sender itself; otherwise it gets its own
    // weaker bits.
    if (r == sen || r == mfr) {
      c->res_mask |= (s == MTASt_Skip_Pass || s == MTASt_Skip_PassByFwd) ? MHSt_SPFPass : MHSt_SCtxPass;
    } else if (r == rpa && ((sen != nullptr && std::strcmp(DomainOf(r), DomainOf(sen)) == 0) ||
                            (mfr != nullptr && std::strcmp(DomainOf(r), DomainOf(mfr)) == 0))) {
      c->res_mask |= (s == MTASt_Skip_PassByRPa || s == MTASt_Skip_PassByFwd) ? MHSt_SPFPass
                                                                            : MHSt_SCtxPass;
    } else if (r == rpa) {
      c->res_mask |= s == MTASt_Skip_PassByRPa ? MHSt_RPaPass : MHSt_RPaCtxPass;
    } else if (r == c->messageID) {
      c->res_mask |= MHSt_MIDCtxPass;
    } else if (r == c->listUnsubscr) {
      c->res_mask |= MHSt_LUnsCtxPass;
    } else {
      // What remains is a relation to none of the sender elements, such as a delivery address.
      c->res_mask |= MHSt_FwdPass;
    }
  }
  PMHChMTAPrS zsip = c->mxzones.empty() ? nullptr : c->msides[static_cast<size_t>(c->mxzones.back()->ms_S)].upest_SIP;
  if (zsip != nullptr) {
    c->upestSIP = zsip;
    // The flag is set only if the zone's sender hop is at or above the last hop that the walk
    // accepted as SIP.
    c->upestSIP_trusted_fl = (SIP != nullptr && MtaIndex(c, zsip) <= MtaIndex(c, SIP)) ? 1 : 0;
  } else if (SIP != nullptr && MtaIndex(c, SIP) == L) {
    c->upestSIP = SIP;
    c->upestSIP_trusted_fl = 1;
  }
  return MHCheck_Ok;
}

// Tries sources for the sender's network name from the strongest to the weakest and stops at the
// first hit. A DNS wait returns with SNetwork still null, and the next call begins again with the
// HELO name.
MHChErrT StepSNetwork(PMHCheckS c) {
  c->SNetwork = nullptr;
  if ((c->res_mask & MHSt_CheckError) || c->upestSIP == nullptr) return MHCheck_Ok;
  PMHChMTAPrS sip = c->upestSIP;
  PDNSObjInfoS ip = sip->frIP;
  if (ip == nullptr) return MHCheckErr_InvParam;
  PDNSObjInfoS mid = c->messageID != nullptr ? c->messageID->D_obj : nullptr;
  PDNSObjInfoS sen = c->EPSs[MHChEPS_SEN] != nullptr ? c->EPSs[MHChEPS_SEN]->D_obj : nullptr;
  PDNSObjInfoS rpa = c->EPSs[MHChEPS_RPA] != nullptr ? c->EPSs[MHChEPS_RPA]->D_obj : nullptr;
  PDNSObjInfoS mfr = c->EPSs[MHChEPS_MFR] != nullptr ? c->EPSs[MHChEPS_MFR]->D_obj : nullptr;
  const char *mid_reg = c->messageID != nullptr ? RegDomain(c->messageID) : nullptr;
  bool found = false;
  MHChErrT r = MHCheck_Ok;
  // 1: the HELO name.
  if (sip->frHELO != nullptr) {
    if (mhchecklib_is_HELO_verified(c->dns_ctx, sip) != 0) {
      c->SNetwork = RegOf(sip->frHELO);
      return MHCheck_Ok;
    }
    r = IPD(c, ip, sip->frHELO, IPDRltn_IP__A, 0, &found);
    if (r != MHCheck_Ok) return r;
    if (Waits(c)) return MHCheck_Ok;
  }
  // 2: the Message-ID's domain.
  if (mid != nullptr) {
    r = IPD(c, ip, mid, IPDRltn_IP__A, 0, &found);
    if (r != MHCheck_Ok) return r;
    if (Waits(c)) return MHCheck_Ok;
    if (found) {
      c->SNetwork = mid_reg;
      return MHCheck_Ok;
    }
  }
  // 3: the PTR names.
  r = ResolvePTRCtx(c, ip);
  if (r != MHCheck_Ok) return r;
  if (Waits(c)) return MHCheck_Ok;
  PMHCheckArrayS ptrs = SlotList(ip, MHChIPRR_PTR);
  const bool have_ptr = ptrs != nullptr && mhchst_array_size(ptrs) > 0;
  if (have_ptr) {
    unsigned multi = 0;
    // All PTR names falling into one registrable domain settle the matter. If they differ, the
    // HELO name and then the Message-ID may pick one out.
    const char *u = mhchecklib_get_uniq_PTR_domain_truncated(ptrs, &multi);
    if (u != nullptr) {
      c->SNetwork = u;
      return MHCheck_Ok;
    }
    const unsigned ext = c->options.ext_rltn;
    if (sip->frHELO != nullptr &&
        mhchecklib_check_IPD_relation(c->dns_ctx, ip, sip->frHELO, IPDRltn_PTR__D, ext) != 0) {
      c->SNetwork = RegOf(sip->frHELO);
      return MHCheck_Ok;
    }
    if (mid != nullptr && mhchecklib_check_IPD_relation(c->dns_ctx, ip, mid, IPDRltn_PTR__D, ext) != 0) {
      c->SNetwork = mid_reg;
      return MHCheck_Ok;
    }
  }
  // Keeps the domain object used for the queries together with the address element that supplies
  // the name to report.
  struct Addr {
    PDNSObjInfoS d;
    PMHChDelvS e;
  };
  std::vector<Addr> addrs;
  if (rpa != nullptr) addrs.push_back({rpa, c->EPSs[MHChEPS_RPA]});
  // Addresses that share a domain object are queried once. The return path comes first, then
  // Sender, then From.
  if (sen != nullptr && sen != rpa) addrs.push_back({sen, c->EPSs[MHChEPS_SEN]});
  if (mfr != nullptr && mfr != rpa && mfr != sen) addrs.push_back({mfr, c->EPSs[MHChEPS_MFR]});
  // 4 .. 6: A or MX hosts holding the IP.
  for (const Addr &a : addrs) {
    r = IPD(c, ip, a.d, IPDRltn_IP__A_MX, 1, &found);
    if (r != MHCheck_Ok) return r;
    if (Waits(c)) return MHCheck_Ok;
    if (mhchecklib_search_IPD_relation(c->dns_ctx, ip, a.d, IPDRltn_IP__A_MX) != nullptr) {
      c->SNetwork = RegDomain(a.e);
      return MHCheck_Ok;
    }
  }
  // 7 .. 9: A records holding the IP.
  for (const Addr &a : addrs) {
    r = IPD(c, ip, a.d, IPDRltn_IP__A, 1, &found);
    if (r != MHCheck_Ok) return r;
    if (found) {
      c->SNetwork = RegDomain(a.e);
      return MHCheck_Ok;
    }
  }
  // The last attempt compares PTR names with the address domains, so without PTR names there is
  // nothing more to try.
  if (!have_ptr) return r;
  // 11: the PTR names related to an address domain.
  for (const Addr &a : addrs) {
    const unsigned n = mhchst_array_size(ptrs);
    for (unsigned i = 0; i < n; ++i) {
      auto **p = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(ptrs, i));
      if (p == nullptr || *p == nullptr) continue;
      MHChDDRltnT tc = 0xF0, f = 0;
      r = mhchecklib_check_DD_relations_by_mode(&c->dns_client, *p, 0, a.d, 1, &tc, &f,
                                                MHChRltnMode_Full, nullptr);
      if (r != MHCheck_Ok) return r;
      if (f != 0) {
        // The name reported here is that of the PTR host, not of the address it was related to.
        c->SNetwork = RegOf(*p);
        return MHCheck_Ok;
      }
    }
  }
  return r;
}

MHChErrT StepHELORltns(PMHCheckS c) {
  PMHChMTAPrS sip = c->upestSIP;
  if (sip == nullptr) return MHCheck_Ok;
  if (sip->frIP == nullptr) return MHCheckErr_InvParam;
  if (sip->frHELO == nullptr) return MHCheck_Ok;
  // A reverse name on the hop adds the bits 0x10000100 to the request. The found relations are not
  // read here, and just the return code is passed on.
  MHChMTADRltnT tc = sip->frRDNS != nullptr ? 0x10001111u : 0x1011u, f = 0;
  return mhchecklib_check_MTAD_relations_by_mode(&c->dns_client, sip, sip->frHELO, 0, &tc, &f,
                                                 MHChRltnMode_Full, nullptr);
}

MHChErrT StepEPSRltns(PMHCheckS c, int e, int mode) {
  PMHChMTAPrS sip = c->upestSIP;
  PMHChDelvS a = c->EPSs[e];
  const unsigned mask = c->options.EPS_check[e].mask;
  // A zero mask switches the check off for this address, and a missing sender hop or address is no
  // error either.
  if (sip == nullptr || a == nullptr || mask == 0 || a->D_obj == nullptr) return MHCheck_Ok;
  MHChMTADRltnT tc = mask, f = 0;
  const MHChErrT r = mhchecklib_check_MTAD_relations_by_mode(&c->dns_client, sip, a->D_obj, 1, &tc,
                                                             &f, mode, nullptr);
  if (r != MHCheck_Ok) return r;
  // A relation that was already found is enough to go on, even if other queries are still pending.
  if (f == 0 && Waits(c)) return MHCheck_Ok;
  // The order of this table has to match the MHChEPS_ indices, since e selects from both; e must
  // lie in 0..2.
  static const int kCount[3] = {MHChQLevel_Add_SMTA_SEN_Rlts, MHChQLevel_Add_SMTA_RPA_Rlts,
                                MHChQLevel_Add_SMTA_MFR_Rlts};
  const int q = kCount[e];
  // All ones marks a counter that has not been set, so the count is stored on the first completion
  // and later calls leave it alone.
  if (c->q_stat[q + 1] == 0xFFFFFFFFu) c->q_stat[q + 1] = c->q_stat[q];
  return MHCheck_Ok;
}

}  // namespace mhch
