// Delivery sides, local blocks and the choice of the sender addresses: the
// steps of the check chain that cut the delivery path into the systems the
// message crossed.
#include <cstring>

#include "mhchecklib_stack_internal.h"

namespace mhch {

namespace {

// Truncated objects are compared by pointer, so two objects match only when both lead to the same
// tr_object. An object without one matches nothing, not even itself.
bool SameTr(PDNSObjInfoS a, PDNSObjInfoS b) {
  return a != nullptr && b != nullptr && a->tr_object != nullptr && a->tr_object == b->tr_object;
}

bool BlockShares(const LBlock &b, PDNSObjInfoS o) {
  if (o == nullptr || o->tr_object == nullptr) return false;
  for (PDNSObjInfoS x : b.objs) {
    if (SameTr(x, o)) return true;
  }
  return false;
}

// An empty block shares nothing with any other, so a block without objects stays separate when
// StepPrepLBl joins neighbours.
bool BlocksShare(const LBlock &a, const LBlock &b) {
  for (PDNSObjInfoS o : b.objs) {
    if (BlockShares(a, o)) return true;
  }
  return false;
}

// Adds `o` unless an object with its truncated object is there; false for
// an object without truncated object.
bool BlockAdd(LBlock &b, PDNSObjInfoS o) {
  // A null object means that the hop lacks this datum, which is no error. Only a present object
  // without a truncated one makes the caller fail.
  if (o == nullptr) return true;
  if (o->tr_object == nullptr) return false;
  if (!BlockShares(b, o)) b.objs.push_back(o);
  return true;
}

// The whole address is compared byte by byte, so letter case counts. Both pointers must be
// non-null.
bool SameText(PMHChDelvS a, PMHChDelvS b) { return std::strcmp(a->email.value, b->email.value) == 0; }

// Propagates verification down the sides.
void UpdateDelvStack(PMHCheckS c) {
  // Sides are walked from the top down, so one pass can carry a success through several of them:
  // an element marked here may itself stand in the context of side i + 1 and serve as the source
  // in the next round.
  for (size_t i = 0; i + 1 < c->sides.size(); ++i) {
    const MHCheckSidePrivateStruct &U = *c->sides[i];
    const MHCheckSidePrivateStruct &D = *c->sides[i + 1];
    for (PMHChDelvS u : U.side_ctx) {
      if (u == nullptr || u->dT == Delv_Null || u->vrf_st != Verf_Success) continue;
      for (PMHChDelvS f : c->delv_filtered) {
        if (f->dT != Delv_For && f->dT != Delv_DeliveredTo && f->dT != Delv_XBeenThere) continue;
        if (f->vrf_st == Verf_Success || !SameText(f, u)) continue;
        // The match must lie between the verified element and the end of the next side. With u at
        // level 2 and D.level_d_finish at 5, the same address at level 4 is marked and one at
        // level 6 is not.
        if (f->recv_level >= u->recv_level && f->recv_level <= D.level_d_finish) {
          f->vrf_st = Verf_Success;
        }
      }
    }
  }
}

// Used after the Sender has been dropped, when the From address alone decides whether domain
// information exists. The bit is written both ways, so a value set earlier for the Sender does not
// linger.
void InfoDomainFollowsMFR(PMHCheckS c) {
  if (c->EPSs[MHChEPS_MFR] != nullptr) c->res_mask |= MHSt_Info_Domain;
  else c->res_mask &= ~static_cast<unsigned>(MHSt_Info_Domain);
}

// Whether a side above the bottom has `x` in its context under `opt`.
bool AboveBottomHolds(PMHCheckS c, PMHChDelvS x, unsigned opt) {
  // The last entry of c->sides is the bottom side and is left out of the search. With fewer than
  // two sides there is nothing above it.
  if (c->sides.size() < 2) return false;
  for (size_t i = 0; i + 1 < c->sides.size(); ++i) {
    if (CtxHolds(c->sides[i]->side_ctx, x, opt)) return true;
  }
  return false;
}

}  // namespace

MHChErrT StepHaveIP(PMHCheckS c) {
  for (const MHChMTAPrS &m : c->mtas) {
    if (m.frIP != nullptr) {
      c->res_mask |= MHSt_Info_IP;
      break;
    }
  }
  return MHCheck_Ok;
}

MHChErrT StepPrepFrSe(PMHCheckS c) {
  c->EPSs[MHChEPS_SEN] = nullptr;
  c->EPSs[MHChEPS_MFR] = nullptr;
  // The list is read backwards and the null tests keep the first hit, so the last From and the
  // last Sender in c->delv win.
  for (auto it = c->delv.rbegin(); it != c->delv.rend(); ++it) {
    PMHChDelvS d = it->get();
    if (d->dT == Delv_From && c->EPSs[MHChEPS_MFR] == nullptr) c->EPSs[MHChEPS_MFR] = d;
    if (d->dT == Delv_Sender && c->EPSs[MHChEPS_SEN] == nullptr) c->EPSs[MHChEPS_SEN] = d;
    if (c->EPSs[MHChEPS_MFR] != nullptr && c->EPSs[MHChEPS_SEN] != nullptr) break;
  }
  if (c->EPSs[MHChEPS_MFR] != nullptr || c->EPSs[MHChEPS_SEN] != nullptr) {
    c->res_mask |= MHSt_Info_Domain;
  } else {
    c->res_mask &= ~static_cast<unsigned>(MHSt_Info_Domain);
  }
  return MHCheck_Ok;
}

// Cuts the hops into runs that share truncated objects. In a block l_finish is the top index and
// l_start the bottom one, so l_finish <= l_start. A first pass opens blocks at hops with a foreign
// from-IP, and a second joins neighbours that turn out to share an object.
MHChErrT StepPrepLBl(PMHCheckS c) {
  c->lblocks.clear();
  const int e = E(c);
  std::vector<LBlock> raw;
  raw.push_back(LBlock{e < 0 ? 0 : e, 0, {}});
  for (int i = 0; i <= e; ++i) {
    const MHChMTAPrS &m = c->mtas[static_cast<size_t>(i)];
    LBlock *cur = &raw.back();
    if (m.frIP != nullptr) {
      // Five objects of the hop can keep it in the block, but only frIP, frHELO and byD are added
      // to the block afterwards. frRDNS and byIP are compared without widening it.
      const bool stays = BlockShares(*cur, m.frIP) || BlockShares(*cur, m.frHELO) ||
                         BlockShares(*cur, m.frRDNS) || BlockShares(*cur, m.byIP) ||
                         BlockShares(*cur, m.byD);
      if (!stays) {
        // With e = 4 and a foreign IP at hop 2, the open block is closed as 0..1 and a new one is
        // opened as 2..4. Its bottom stays e unless a later hop closes it.
        cur->l_start = i - 1;
        raw.push_back(LBlock{e, i, {}});
        // push_back may move the vector's storage, so the pointer to the current block has to be
        // taken again.
        cur = &raw.back();
      }
    }
    if (!BlockAdd(*cur, m.frIP) || !BlockAdd(*cur, m.frHELO) || !BlockAdd(*cur, m.byD)) {
      // c->lblocks was cleared at the start and is filled only by the loop below, so a failure
      // here leaves it empty.
      return MHCheckErr_InvParam;
    }
  }
  for (LBlock &b : raw) {
    // The first hop of a block shares nothing with the block above, but a later hop can bring in
    // an object that the upper one holds. The comparison uses the objects joined so far, so a run
    // of blocks can collapse into one.
    if (!c->lblocks.empty() && BlocksShare(c->lblocks.back(), b)) {
      LBlock &k = c->lblocks.back();
      for (PDNSObjInfoS o : b.objs) BlockAdd(k, o);
      k.l_start = b.l_start;
    } else {
      c->lblocks.push_back(std::move(b));
    }
  }
  return MHCheck_Ok;
}

// Builds c->delv_filtered from c->delv, one receive level at a time. Within a level the order is
// other elements, then recipients, then at most one For or RCPT TO, which is the order
// StepSidesPrep insists on.
MHChErrT StepPrepDelv(PMHCheckS c) {
  for (auto &d : c->delv) {
    // Kinds and verification states are overwritten during the check, so they are restored from
    // the saved values first. Without this a repeated run would start from the results of the last
    // one.
    d->dT = d->_dT;
    d->vrf_st = d->_vrf_st;
    if (d->dT == Delv_RecipientVerified) return MHCheckErr_Logic;
  }
  c->delv_filtered.clear();
  int R = -1;
  size_t i = 0;
  while (i < c->delv.size()) {
    const int L = c->delv[i]->recv_level;
    std::vector<PMHChDelvS> recips, delivs, others;
    bool has_rcpt = false, has_mailfrom = false;
    for (; i < c->delv.size() && c->delv[i]->recv_level == L; ++i) {
      PMHChDelvS d = c->delv[i].get();
      switch (d->dT) {
        case Delv_To:
        case Delv_Cc:
        case Delv_Bcc: recips.push_back(d); break;
        case Delv_EnvlpRCPTTO:
          has_rcpt = true;
          delivs.push_back(d);
          break;
        case Delv_For:
          // A For is dropped when an RCPT TO came earlier in the same level. One that precedes the
          // RCPT TO stays and competes in the choice below.
          if (!has_rcpt) delivs.push_back(d);
          break;
        default:
          if (d->dT == Delv_EnvlpMAILFROM) has_mailfrom = true;
          others.push_back(d);
          break;
      }
    }
    for (PMHChDelvS d : others) {
      // This waits until the whole level has been read, so the envelope sender displaces a
      // Return-Path whichever of them came first.
      if (d->dT == Delv_ReturnPath && has_mailfrom) continue;
      c->delv_filtered.push_back(d);
    }
    if (!recips.empty()) {
      std::vector<PMHChDelvS> claimed;  // in scan (bottom-up) order
      for (auto it = c->delv_filtered.rbegin(); it != c->delv_filtered.rend(); ++it) {
        PMHChDelvS f = *it;
        // Only elements from the previous recipient level R up to, but not including, the current
        // level can confirm a recipient. With R = 1 and L = 4, levels 1 to 3 count.
        if (f->recv_level < R || f->recv_level >= L) continue;
        const int t = f->dT;
        if (t == Delv_For || t == Delv_DeliveredTo || t == Delv_ResentFrom ||
            t == Delv_ResentSender || t == Delv_XBeenThere || t == Delv_EnvlpRCPTTO) {
          for (PMHChDelvS r : recips) {
            if (r->dT != Delv_RecipientVerified && SameText(r, f)) {
              // The new kind also marks the recipient as taken, so a second matching element
              // cannot claim it again.
              r->dT = Delv_RecipientVerified;
              claimed.push_back(r);
              break;
            }
          }
        }
        // The scan ends at the nearest Delivered-To or X-BeenThere, after that element has had its
        // own chance to claim a recipient.
        if (t == Delv_DeliveredTo || t == Delv_XBeenThere) break;
      }
      if (!claimed.empty()) {
        // Claims were collected from the bottom up, so they are inserted in reverse to keep list
        // order. If nothing was claimed, all recipients of the level are kept instead.
        c->delv_filtered.insert(c->delv_filtered.end(), claimed.rbegin(), claimed.rend());
      } else {
        c->delv_filtered.insert(c->delv_filtered.end(), recips.begin(), recips.end());
      }
      R = L;
    }
    if (delivs.size() == 1) {
      c->delv_filtered.push_back(delivs[0]);
    } else if (delivs.size() > 1) {
      // Several candidates at one level are ambiguous. The one whose text equals the nearest
      // earlier delivery element is taken, and if the scan hits a Delivered-To or X-BeenThere
      // without a match, none is added.
      PMHChDelvS pick = nullptr;
      for (auto it = c->delv_filtered.rbegin(); it != c->delv_filtered.rend() && pick == nullptr;
           ++it) {
        PMHChDelvS f = *it;
        if (IsDeliveryKind(f->dT)) {
          for (PMHChDelvS d : delivs) {
            if (SameText(d, f)) {
              pick = d;
              break;
            }
          }
        }
        if (pick == nullptr && (f->dT == Delv_DeliveredTo || f->dT == Delv_XBeenThere)) break;
      }
      if (pick != nullptr) c->delv_filtered.push_back(pick);
    }
  }
  return MHCheck_Ok;
}

// Rebuilds merged sides and zones from c->sides. The old zones go with their check chains and done
// flags, so a call in the middle of zone processing would lose that progress.
void SidesMerge(PMHCheckS c) {
  c->msides.clear();
  c->mxzones.clear();
  const int e = E(c);
  for (size_t i = 0; i < c->sides.size(); ++i) {
    const MHCheckSidePrivateStruct &S = *c->sides[i];
    bool join = false;
    if (i > 0 && !c->msides.empty()) {
      const MHCheckSidePrivateStruct &P = *c->sides[i - 1];
      // Only sides narrowed to a single level within the hop list can be joined. A side whose
      // boundary is still a range stays on its own until StepSidesFocus has settled it.
      if (S.level_d_start == S.level_d_finish && P.level_d_start == P.level_d_finish &&
          S.level_d_finish >= 0 && S.level_d_finish <= e && P.level_d_finish >= 0 &&
          P.level_d_finish <= e) {
        const int lo = std::min(S.level_d_finish, P.level_d_finish);
        const int hi = std::max(S.level_d_finish, P.level_d_finish);
        join = true;
        // Sides at levels 2 and 4 are joined when neither hop 3 nor hop 4 has a from-IP or an
        // honoured break. Sides at the same level skip the loop and are joined at once.
        for (int k = lo + 1; k <= hi; ++k) {
          const MHChMTAPrS &m = c->mtas[static_cast<size_t>(k)];
          if (m.frIP != nullptr || (m.noIP && !c->options.ignore_breaks)) {
            join = false;
            break;
          }
        }
      }
    }
    if (join) {
      c->msides.back().bot_side_ind = static_cast<int>(i);
    } else {
      c->msides.push_back(MSide{static_cast<int>(i), static_cast<int>(i), nullptr});
    }
  }
  if (!c->msides.empty() && !c->mtas.empty()) {
    MSide &f = c->msides.front();
    // These are pointers into c->mtas, so that vector must not be resized while the sides are in
    // use.
    f.upest_SIP = &c->mtas[0];
    for (int s = f.top_side_ind; s <= f.bot_side_ind; ++s) {
      c->sides[static_cast<size_t>(s)]->upest_SIP = &c->mtas[0];
    }
  }
  // One zone lies between each pair of neighbouring merged sides, with ms_R above and ms_S below.
  // Three merged sides give two zones, and a single one gives none.
  for (size_t i = 0; i + 1 < c->msides.size(); ++i) {
    auto z = std::make_unique<MHCheckMXZoneStruct>();
    z->ms_R = static_cast<int>(i);
    z->ms_S = static_cast<int>(i) + 1;
    c->mxzones.push_back(std::move(z));
  }
  UpdateDelvStack(c);
}

// Turns the filtered elements into sides ordered from top to bottom. After success there are at
// least two: one or more upper sides, and the bottom side B at the end.
MHChErrT StepSidesPrep(PMHCheckS c) {
  int prev = 0;
  bool first = true;
  for (size_t i = 0; i < c->delv_filtered.size(); ++i) {
    PMHChDelvS d = c->delv_filtered[i];
    if (first && d->recv_level < 0) return MHCheckErr_InvParam;
    if (!first && d->recv_level < prev) return MHCheckErr_InvParam;
    if (i > 0 && IsDeliveryKind(d->dT)) {
      // Walks back over the elements of the same level. A delivery element after a For or RCPT TO
      // there breaks the order that StepPrepDelv produces, so the input is refused.
      for (size_t j = i; j-- > 0 && c->delv_filtered[j]->recv_level == d->recv_level;) {
        const int t = c->delv_filtered[j]->dT;
        if (t == Delv_For || t == Delv_EnvlpRCPTTO) return MHCheckErr_InvParam;
      }
    }
    prev = d->recv_level;
    first = false;
  }
  c->sides.clear();
  c->msides.clear();
  c->mxzones.clear();
  const int e = E(c);
  // The bottom side is created first but appended last, because its level_finish moves down as
  // sides are added above it.
  auto B = std::make_unique<MHCheckSidePrivateStruct>();
  B->level_lowest = B->level_upest = B->level_start = B->level_d_start = B->level_d_finish = e;
  B->level_finish = 1;
  // C points to the latest side. The side is owned through a unique_ptr in c->sides, so the
  // pointer survives growth of that vector.
  MHCheckSidePrivateStruct *C = nullptr;
  auto add_below = [&](std::unique_ptr<MHCheckSidePrivateStruct> S, bool dt_row, int L,
                       bool adjust_b) {
    if (C != nullptr) {
      C->level_start = S->level_d_start;
      if (dt_row) C->level_lowest = L;
      // When the boundary ranges do not touch, both sides get the hops between them for now. With
      // C at level 1 and S at level 4, C->level_start is 3 and S->level_finish is 2;
      // StepSidesUpdate later picks the cut.
      if (C->level_d_start < S->level_d_finish) {
        S->level_finish = C->level_d_finish + 1;
        C->level_start = S->level_d_start - 1;
      }
    }
    if (adjust_b) B->level_finish = S->level_d_finish + 1;
    C = S.get();
    c->sides.push_back(std::move(S));
  };
  for (PMHChDelvS x : c->delv_filtered) {
    const int L = x->recv_level;
    if (x->dT == Delv_DeliveredTo || x->dT == Delv_XBeenThere) {
      if (L >= e) continue;
      if (C != nullptr && CtxHolds(C->side_ctx, x, 1)) {
        C->delv_lowest = x;
        C->level_lowest = L;
        continue;
      }
      // The first Delivered-To below level 0 leaves hops above it that belong to no known address.
      // A side holding just the null element is put there to cover them.
      if (C == nullptr && L > 0) {
        auto N = std::make_unique<MHCheckSidePrivateStruct>();
        N->level_lowest = L;
        N->level_start = L - 1;
        N->side_ctx.push_back(pNullDelv());
        C = N.get();
        c->sides.push_back(std::move(N));
      }
      auto S = std::make_unique<MHCheckSidePrivateStruct>();
      S->delv_lowest = S->delv_upest = x;
      S->level_lowest = S->level_upest = S->level_d_start = S->level_d_finish = L;
      S->level_finish = C != nullptr ? C->level_d_finish : 0;
      S->level_start = e - 1;
      S->side_ctx.push_back(x);
      add_below(std::move(S), true, L, true);
    } else if (x->dT == Delv_For || x->dT == Delv_EnvlpRCPTTO) {
      if (C == nullptr) {
        auto S = std::make_unique<MHCheckSidePrivateStruct>();
        S->delv_lowest = S->delv_upest = x;
        S->level_lowest = L + 1;
        S->level_start = e - 1;
        S->side_ctx.push_back(x);
        C = S.get();
        c->sides.push_back(std::move(S));
        continue;
      }
      if (CtxHolds(C->side_ctx, x, 1)) {
        C->delv_lowest = x;
        C->level_lowest = L + 1;
        continue;
      }
      auto S = std::make_unique<MHCheckSidePrivateStruct>();
      S->delv_lowest = S->delv_upest = x;
      S->level_lowest = L + 1;
      S->level_upest = L;
      S->level_d_start = L;
      // The boundary can lie anywhere from the last element of the side above down to L. If that
      // was a For at level 1, the range for L = 4 is 2..4; a Delivered-To at level 1 gives 1..4.
      int df = 0;
      if (C->delv_lowest != nullptr) {
        df = C->delv_lowest->recv_level;
        if (C->delv_lowest->dT == Delv_For || C->delv_lowest->dT == Delv_EnvlpRCPTTO) ++df;
      }
      S->level_d_finish = df;
      S->level_finish = C->level_d_finish;
      S->level_start = e - 1;
      S->side_ctx.push_back(x);
      add_below(std::move(S), false, L, true);
    }
  }
  // Without any delivery element a null side is still placed on top, so that later steps find a
  // side above the bottom one.
  if (c->sides.empty()) {
    auto T = std::make_unique<MHCheckSidePrivateStruct>();
    T->level_lowest = e;
    T->level_start = e - 1;
    T->side_ctx.push_back(pNullDelv());
    c->sides.push_back(std::move(T));
  }
  c->sides.push_back(std::move(B));
  SidesMerge(c);
  return MHCheck_Ok;
}

MHChErrT StepSeAfterXBT(PMHCheckS c) {
  PMHChDelvS sen = c->EPSs[MHChEPS_SEN];
  if (sen == nullptr || c->sides.size() <= 2) return MHCheck_Ok;
  const auto &f = c->delv_filtered;
  for (size_t i = f.size(); i-- > 0;) {
    if (f[i] != sen) continue;
    // Looks back at elements of the Sender's own level. If an X-BeenThere there belongs to an
    // upper side, the Sender is dropped as well.
    for (size_t j = i; j-- > 0 && f[j]->recv_level == sen->recv_level;) {
      if (f[j]->dT == Delv_XBeenThere && AboveBottomHolds(c, f[j], 1)) {
        c->EPSs[MHChEPS_SEN] = nullptr;
        InfoDomainFollowsMFR(c);
        return MHCheck_Ok;
      }
    }
    break;
  }
  return MHCheck_Ok;
}

MHChErrT StepSe(PMHCheckS c) {
  PMHChDelvS sen = c->EPSs[MHChEPS_SEN];
  if (sen != nullptr && AboveBottomHolds(c, sen, 1)) {
    c->EPSs[MHChEPS_SEN] = nullptr;
    InfoDomainFollowsMFR(c);
  }
  return MHCheck_Ok;
}

MHChErrT StepLastRPA(PMHCheckS c) {
  c->EPSs[MHChEPS_RPA] = nullptr;
  const int e = E(c);
  for (auto it = c->delv_filtered.rbegin(); it != c->delv_filtered.rend(); ++it) {
    PMHChDelvS d = *it;
    // The last envelope sender or Return-Path wins, but a Return-Path at level e is passed over.
    if (d->dT == Delv_EnvlpMAILFROM || (d->dT == Delv_ReturnPath && d->recv_level != e)) {
      c->EPSs[MHChEPS_RPA] = d;
      break;
    }
  }
  PMHChDelvS rpa = c->EPSs[MHChEPS_RPA];
  if (rpa != nullptr && rpa->dT == Delv_ReturnPath && c->sides.size() >= 2) {
    for (size_t i = c->sides.size() - 1; i-- > 0;) {
      const MHCheckSidePrivateStruct &s = *c->sides[i];
      // The walk goes upwards from the side above the bottom and stops at the first side that ends
      // above the path's level. For a path at level 3, a side ending at 4 is searched and one
      // ending at 1 is not.
      if (s.level_d_finish < rpa->recv_level) break;
      if (CtxHolds(s.side_ctx, rpa, 3)) {
        c->EPSs[MHChEPS_RPA] = nullptr;
        break;
      }
    }
  }
  return MHCheck_Ok;
}

MHChErrT StepMID(PMHCheckS c) {
  c->messageID = nullptr;
  const int e = E(c);
  const bool web = e >= 0 && IsWebUI(c->mtas[static_cast<size_t>(e)]);
  for (PMHChDelvS d : c->delv_filtered) {
    // When the bottom hop is a web interface, an identifier one level higher is accepted too. The
    // list is in level order, so that one is met first if both exist.
    if (d->dT == Delv_MsgID && (d->recv_level == e || (web && d->recv_level == e - 1))) {
      c->messageID = d;
      break;
    }
  }
  if (c->messageID != nullptr && AboveBottomHolds(c, c->messageID, 3)) c->messageID = nullptr;
  return MHCheck_Ok;
}

MHChErrT StepLUN(PMHCheckS c) {
  c->listUnsubscr = nullptr;
  const int e = E(c);
  for (PMHChDelvS d : c->delv_filtered) {
    if (d->dT == Delv_ListUnsubscr && d->recv_level == e) {
      c->listUnsubscr = d;
      break;
    }
  }
  if (c->listUnsubscr != nullptr && AboveBottomHolds(c, c->listUnsubscr, 3)) {
    c->listUnsubscr = nullptr;
  }
  return MHCheck_Ok;
}

// Must run after the steps that choose or drop these elements, as it copies their final pointers.
// Their order here is the order in which relation checks are later queued, and a second run would
// append them twice.
MHChErrT StepFillBSCtx(PMHCheckS c) {
  if (c->sides.empty()) return MHCheckErr_InvParam;
  auto &ctxv = c->sides.back()->side_ctx;
  for (PMHChDelvS d : {c->EPSs[MHChEPS_SEN], c->EPSs[MHChEPS_MFR], c->EPSs[MHChEPS_RPA],
                       c->listUnsubscr, c->messageID}) {
    if (d != nullptr) ctxv.push_back(d);
  }
  return MHCheck_Ok;
}

MHChErrT StepSidesUpdate(PMHCheckS c) {
  for (size_t i = 0; i + 1 < c->sides.size(); ++i) {
    MHCheckSidePrivateStruct &U = *c->sides[i];
    MHCheckSidePrivateStruct &D = *c->sides[i + 1];
    // Sides that end at the same level have no hops between them to share out, so both are pinned
    // to that level.
    if (U.level_d_finish == D.level_d_finish) {
      U.level_start = U.level_d_finish;
      D.level_finish = U.level_d_finish;
      continue;
    }
    int k = D.level_finish;
    if (k < 0) k = 0;
    const int last = static_cast<int>(c->mtas.size()) - 1;
    for (; k <= U.level_start && k <= last; ++k) {
      const MHChMTAPrS &m = c->mtas[static_cast<size_t>(k)];
      // The cut falls at the first hop with a from-IP that is not tied to the upper side's
      // context. If that is hop 3, the lower side starts at 3 and the upper one ends at 2.
      if (m.frIP != nullptr &&
          (m.related_obj == nullptr || !CtxHolds(U.side_ctx, m.related_obj, 0))) {
        break;
      }
    }
    if (k > 0) {
      D.level_finish = k;
      U.level_start = k - 1;
    }
  }
  return MHCheck_Ok;
}

MHChErrT StepSidesVerify(PMHCheckS c) {
  for (const MSide &ms : c->msides) {
    const MHCheckSidePrivateStruct &top = *c->sides[static_cast<size_t>(ms.top_side_ind)];
    const MHCheckSidePrivateStruct &bot = *c->sides[static_cast<size_t>(ms.bot_side_ind)];
    const int lo = std::max(0, top.level_finish);
    const int hi = std::min(static_cast<int>(c->mtas.size()) - 1, bot.level_start);
    for (int k = lo; k <= hi; ++k) {
      PMHChMTAPrS m = &c->mtas[static_cast<size_t>(k)];
      // Only a hop that already has a related element can vouch for further addresses of its
      // merged side.
      if (m->related_obj == nullptr) continue;
      for (int s = ms.top_side_ind; s <= ms.bot_side_ind; ++s) {
        for (PMHChDelvS d : c->sides[static_cast<size_t>(s)]->side_ctx) {
          if (d == nullptr || d->dT == Delv_Null || d->vrf_st == Verf_Success) continue;
          if (DryFound(c, m, d) != 0) d->vrf_st = Verf_Success;
        }
      }
    }
  }
  // New successes have to be spread to the same addresses in lower levels, as SidesMerge did with
  // the earlier ones.
  UpdateDelvStack(c);
  return MHCheck_Ok;
}

}  // namespace mhch
