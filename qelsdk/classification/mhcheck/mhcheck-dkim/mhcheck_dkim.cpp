// The header check's DKIM step (see mhcheck_dkim.h).
#include "mhchecklib_internal.h"
#include "mhcheck_dkim.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "qelsdk_base.h"

namespace {

// Takes one mail message from raw text to a DKIM verdict. The chunks gather in a buffer; the first
// check call then feeds it to the DKIM library without keys, and when that pass ends in
// DKIM_RESOLV_ERROR the key names found are asked for over DNS and the message is verified again
// for each usable key. RunSteps drives these stages and records the finished ones in done_steps,
// so a call that stops to wait for answers is resumed by the next one. All state sits in the
// context: signs, keys and vrf_res carry the findings from one stage to the next, and ResetState
// clears them between messages.
constexpr const char kSource[] = "mhcheck_dkim";
constexpr const char kHandleId[] = "mhchdkim";
constexpr unsigned kBufferStart = 4096;
constexpr size_t kMaxName = 255;  // longest DNS name of a key

// Bit values, so one unsigned can hold both the steps a level wants and the steps already done.
// RunSteps takes them in this order, and each one builds on what the earlier ones left in the
// context.
enum Step : unsigned {
  kMsgBuffering = 1u << 0,
  kGetQDomain = 1u << 1,
  kGetPublicKey = 1u << 2,
  kVerify = 1u << 3,
};

// One signature of the message, kept at the same index as in the library's list. StepVerify and
// mhchdkim_sign_info match the two by position.
struct Sign {
  std::string domain;  // normalised copy; empty without a usable domain
  MHChDomainS domain_view{};
  const unsigned char *selector = nullptr;
  std::string key_name;  // empty when no key can be asked for it
  DKIM_SIGERROR sig_error = DKIM_SIGERROR_UNKNOWN;
  bool verified_by_key = false;  // sig_error comes from a keyed verification
};

// One distinct key name. Several signatures may share an entry, and a lookup other than DKIM_OK is
// used directly as the verdict for this key.
struct Key {
  std::string name;
  std::string record;  // the one TXT record, when exactly one was answered
  DKIM_ERR lookup = DKIM_OK;  // DKIM_NOKEY / DKIM_MULTIDNSREPLY when unusable
};

// Takes the pointer by reference and clears it, so a second call does nothing and ctx->dkim never
// keeps a freed handle.
void FreeHandle(DKIM *&d) {
  if (d != nullptr) dkim_free(d);
  d = nullptr;
}

// Rank of a verdict when several keys verified parts of one message: a
// signature that verifies decides, then a bad signature, then the others.
int Rank(DKIM_ERR r) {
  // The lower number wins. With one key missing (5) and another revoked (2, by the default case)
  // the message is reported as revoked.
  switch (r) {
    case DKIM_OK: return 0;
    case DKIM_BADSIG: return 1;
    case DKIM_CANTVRFY: return 3;
    case DKIM_MULTIDNSREPLY: return 4;
    case DKIM_NOKEY: return 5;
    default: return 2;
  }
}

}  // namespace

// The whole state of one check. The DKIM library pointer is borrowed; the DKIM handle, the buffer
// and the two lists belong to the context.
struct MHCheckDKIMStruct {
  // Nonzero when dns_ctx was taken for this context alone. It decides whether a reset also clears
  // the DNS data and whether release drops it.
  unsigned local_dns_ctx = 0;
  PMHChDNSCtxS dns_ctx = nullptr;
  MHCheckDNSClientStruct dns_client{};
  DKIM_LIB *dkimLib = nullptr;
  DKIM *dkim = nullptr;
  int level = MHChDKIMLevel_NoChecks;
  unsigned done_steps = 0;
  int res_mask = MHChDKIMResMask_Empty;
  unsigned q_stat = 0;
  std::vector<Sign> signs;
  std::vector<Key> keys;
  std::string first_key_record;
  // More than a result: DKIM_RESOLV_ERROR here is the signal that keys are needed, and StepVerify
  // does nothing for any other value.
  DKIM_ERR vrf_res = DKIM_NOSIG;
  std::string buffer;
  int localTerm = -1;  // -1 unknown, 1 CR LF, 0 LF
};

namespace {

// Called by the DNS client with the context given to it in Create. It counts only those relations
// that map to a real query type, and the sum is what q_stat reports.
void OnAsked(void *ext, PMHChQPrS q) {
  if (ext == nullptr || q == nullptr) return;
  if (mhchecklib_DNSRelationT_to_QueryT(static_cast<unsigned>(q->rType)) != 0) {
    ++static_cast<PMHChDKIMS>(ext)->q_stat;
  }
}

bool Waits(PMHChDKIMS ctx) { return mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client) != 0; }

// Normalised copy of a signature's d= (lower case, no trailing dot), or
// empty when it is missing, too long or no domain.
std::string NormalDomain(const unsigned char *d) {
  if (d == nullptr) return {};
  // Looks at 256 characters at most: a text of 300 yields 256, which is over the limit of 255 and
  // refused without being read to its end.
  const size_t len = strnlen(reinterpret_cast<const char *>(d), kMaxName + 1);
  if (len == 0 || len > kMaxName) return {};
  char copy[MAX_DOMAIN_LEN_RFC];
  std::memcpy(copy, d, len);
  copy[len] = '\0';
  unsigned tr = 0, tld = 0;
  // The flags ask for the offsets, lower case and the cut of trailing dots. The offsets are
  // dropped here and worked out again in StepSignatures. A bare top-level domain passes too, as
  // the helper accepts it with offsets of 0.
  if (mhchecklib_trunc_and_low_domain(copy, &tr, &tld, 1, 1, 1) != MHCheck_Ok) return {};
  return copy;
}

// Feeds the buffered message, its end and the end of message to `d`.
DKIM_ERR Feed(PMHChDKIMS ctx, DKIM *d) {
  // Each call runs only if the one before returned DKIM_OK, so the caller gets the first other
  // code or the result of dkim_eom. The buffer is only read, which lets StepVerify feed it again
  // for every key.
  DKIM_ERR r = dkim_chunk(d, reinterpret_cast<const unsigned char *>(ctx->buffer.data()),
                          static_cast<unsigned>(ctx->buffer.size()));
  if (r == DKIM_OK) r = dkim_chunk(d, nullptr, 0);
  if (r == DKIM_OK) r = dkim_eom(d);
  return r;
}

// Turns a library code that is no verdict into an error of this module. Lack of memory is returned
// without a log entry; the other codes are logged, and one not listed becomes MHCheckErr_Logic.
MHChErrT LibraryError(const char *func, const char *what, DKIM_ERR r) {
  MHChErrT code;
  switch (r) {
    case DKIM_NORESOURCE: return MHCheckErr_NoMemory;
    case DKIM_INTERNAL: code = MHCheckErr_Fail; break;
    case DKIM_INVALID:
    case DKIM_BAD_PARAM: code = MHCheckErr_InvParam; break;
    default:
      QELSDK_ERROR(kSource, func, __LINE__, 0, MHCheckErr_Logic, "%s: unexpected return code from 'dkim_chunk', ret = %d", what, r);
      return MHCheckErr_Logic;
  }
  QELSDK_ERROR(kSource, func, __LINE__, 0, code, "%s: dkim-lib error in 'dkim_chunk', ret = %d", what, r);
  return code;
}

// Lists the signatures and the keys they need.
MHChErrT StepSignatures(PMHChDKIMS ctx) {
  // The first pass needs a context without a handle. ResetState frees the old one before the next
  // message.
  if (ctx->dkimLib == nullptr || ctx->dkim != nullptr) return MHCheckErr_InvParam;
  // Without text there is nothing to list: vrf_res stays DKIM_NOSIG and, with no keys, the later
  // steps return at once.
  if (ctx->buffer.empty()) return MHCheck_Ok;
  DKIM_ERR st = DKIM_OK;
  ctx->dkim = dkim_verify(ctx->dkimLib, kHandleId, &st);
  if (ctx->dkim == nullptr) {
    QELSDK_ERROR(kSource, "mhchdkim_get_dkim_q_domain", __LINE__, 0, MHCheckErr_Fail,
                 "'mhchdkim_get_dkim_q_domain': failed to create dkim instance, ret = %d", st);
    return MHCheckErr_Fail;
  }
  // The outcome is stored before it is judged, because the signatures are listed whatever it is
  // and the later steps read it from the context.
  ctx->vrf_res = Feed(ctx, ctx->dkim);
  DKIM_SIGINFO **sigs = nullptr;
  int nsigs = 0;
  // A list that cannot be read counts as no signatures, not as an error of its own.
  if (dkim_getsiglist(ctx->dkim, &sigs, &nsigs) != DKIM_OK || sigs == nullptr) nsigs = 0;
  for (int i = 0; i < nsigs; ++i) {
    Sign s;
    s.selector = dkim_sig_getselector(sigs[i]);
    s.domain = NormalDomain(dkim_sig_getdomain(sigs[i]));
    s.sig_error = dkim_sig_geterror(sigs[i]);
    if (!s.domain.empty() && s.selector != nullptr && s.selector[0] != '\0') {
      std::string name = reinterpret_cast<const char *>(s.selector);
      name += "._domainkey.";
      name += s.domain;
      // The fixed middle part takes 12 characters, so a selector of 3 fits with a domain of 240
      // (255 in all) but not with one of 241. A name refused here leaves key_name empty, and no
      // question is asked for it.
      if (name.size() <= kMaxName && mhchecklib_check_domain(name.c_str()) == MHCheck_Ok) {
        s.key_name = name;
      }
    }
    // Stored even without a domain or key name; skipping it would shift the later entries against
    // the library's list.
    ctx->signs.push_back(std::move(s));
  }
  // Views into the stored copies, made once the vector no longer moves.
  for (Sign &s : ctx->signs) {
    // A short std::string keeps its characters inside the object, so a pointer taken before the
    // last push_back could be left behind when the vector grows.
    s.domain_view.value = s.domain.empty() ? nullptr : &s.domain[0];
    if (s.domain_view.value != nullptr) {
      unsigned tr = 0, tld = 0;
      // The helper works on its argument in place, so it gets a scratch copy. The stored domain is
      // already lower case without trailing dots, hence the offsets found in the copy fit it as
      // well.
      std::string tmp = s.domain;
      mhchecklib_trunc_and_low_domain(&tmp[0], &tr, &tld, 1, 0, 0);
      s.domain_view.tr_shift = tr;
      s.domain_view.tld_shift = tld;
    }
  }
  // The first group is final: vrf_res stands and keys stays empty, which turns both later steps
  // into no-ops. Only DKIM_RESOLV_ERROR goes on to collect keys, and any other code is an error of
  // the step.
  switch (ctx->vrf_res) {
    case DKIM_BADSIG:
    case DKIM_NOSIG:
    case DKIM_CANTVRFY:
    case DKIM_SYNTAX:
    case DKIM_OLD_SIG_ONLY:
    case DKIM_OK:
    case DKIM_NOKEY:
      return MHCheck_Ok;
    case DKIM_RESOLV_ERROR:
      break;
    default:
      return LibraryError("mhchdkim_get_dkim_q_domain", "'mhchdkim_get_dkim_q_domain'", ctx->vrf_res);
  }
  // The library wanted a key but listed no signature that could name one, a contradiction that is
  // reported as a logic error.
  if (ctx->signs.empty()) return MHCheckErr_Logic;
  // Every distinct key the signatures name is asked for; a message whose
  // signatures name none cannot be verified.
  for (const Sign &s : ctx->signs) {
    if (s.key_name.empty()) continue;
    bool known = false;
    // Two signatures with the same selector and domain lead to one entry and thus to one question
    // and one verification run.
    for (const Key &k : ctx->keys) known = known || k.name == s.key_name;
    if (!known) ctx->keys.push_back(Key{s.key_name, {}, DKIM_OK});
  }
  // Replacing DKIM_RESOLV_ERROR makes the verdict final, as StepVerify acts on that code alone.
  if (ctx->keys.empty()) ctx->vrf_res = DKIM_CANTVRFY;
  return MHCheck_Ok;
}

// Asks for the keys; when all are answered reads their records.
MHChErrT StepPublicKey(PMHChDKIMS ctx) {
  if (ctx->keys.empty()) return MHCheck_Ok;
  // RunSteps does not mark this step done while answers are open, so the next check call passes
  // through all the names again before it reads any record.
  for (const Key &k : ctx->keys) {
    MHChQData_RR q{k.name.c_str()};
    // One refused question gives up the whole key lookup: with keys empty StepVerify is skipped,
    // and the caller sees DKIM_CANTVRFY as a verdict, not as an error.
    if (mhchecklib_dns_client_resolve_pr(&ctx->dns_client, MHChQ_TXT, &q) < 0) {
      ctx->vrf_res = DKIM_CANTVRFY;
      ctx->keys.clear();
      return MHCheck_Ok;
    }
  }
  // Records are read only when no question is open; otherwise a key still on its way would be
  // taken for a missing one.
  if (Waits(ctx)) return MHCheck_Ok;
  for (Key &k : ctx->keys) {
    PMHCheckArrayS list = nullptr;
    // A failed read is treated like an answer without records and ends as DKIM_NOKEY.
    const int got = mhchecklib_get_dns_pr(ctx->dns_ctx, k.name.c_str(), DNSRR_TXT, &list);
    const unsigned n = got == 0 ? mhchst_array_size(list) : 0;
    if (n == 0) {
      k.lookup = DKIM_NOKEY;
    } else if (n > 1) {
      // With several TXT records it is not clear which one is the key, so none is tried.
      k.lookup = DKIM_MULTIDNSREPLY;
    } else {
      // The array stores pointers to record objects, so the item is a pointer to a pointer. The
      // text is copied into the key.
      auto *cell = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(list, 0));
      k.record = (*cell)->object.data.value;
      // First in the order of keys, not in the order the answers came in. This is the text
      // mhchdkim_publicKey returns.
      if (ctx->first_key_record.empty()) ctx->first_key_record = k.record;
    }
  }
  return MHCheck_Ok;
}

// Used for failures while a key is being set. Unlike LibraryError it logs nothing and knows
// DKIM_NOTIMPLEMENT.
MHChErrT KeyError(DKIM_ERR r) {
  switch (r) {
    case DKIM_NORESOURCE: return MHCheckErr_NoMemory;
    case DKIM_INVALID:
    case DKIM_BAD_PARAM: return MHCheckErr_InvParam;
    case DKIM_NOTIMPLEMENT: return MHCheckErr_NotImpl;
    default: return MHCheckErr_Fail;
  }
}

// Verifies the message once per usable key; the best verdict stands.
MHChErrT StepVerify(PMHChDKIMS ctx) {
  if (ctx->dkimLib == nullptr) return MHCheckErr_InvParam;
  // Any first-pass result other than DKIM_RESOLV_ERROR already stands and must not be overwritten
  // by a key run.
  if (ctx->buffer.empty() || ctx->vrf_res != DKIM_RESOLV_ERROR || ctx->keys.empty()) {
    return MHCheck_Ok;
  }
  DKIM_ERR best = DKIM_NOKEY;
  bool any = false;
  for (const Key &k : ctx->keys) {
    DKIM_ERR verdict = k.lookup;
    if (k.lookup == DKIM_OK) {
      // Each key gets a fresh handle, since the key is set on the handle before the message is
      // fed. The handle of the last usable key stays in the context after the loop.
      FreeHandle(ctx->dkim);
      DKIM_ERR st = DKIM_OK;
      ctx->dkim = dkim_verify(ctx->dkimLib, kHandleId, &st);
      if (ctx->dkim == nullptr) {
        QELSDK_ERROR(kSource, "mhchdkim_dkim_verify", __LINE__, 0, MHCheckErr_Fail,
                     "mhchdkim_dkim_verify: failed to create dkim instance, ret = %d", st);
        return MHCheckErr_Fail;
      }
      DKIM_ERR r = dkim_set_public_key(ctx->dkim, k.record.data(), static_cast<unsigned>(k.record.size()));
      if (r == DKIM_OK) r = dkim_set_public_key_name(ctx->dkim, k.name.c_str());
      // A key that the library answers with DKIM_BADSIG counts as a bad signature for this key,
      // and the message is not fed. Any other failure ends the step, including the keys not yet
      // tried.
      if (r == DKIM_BADSIG) {
        verdict = DKIM_BADSIG;
      } else if (r != DKIM_OK) {
        return KeyError(r);
      } else {
        verdict = Feed(ctx, ctx->dkim);
        // These codes say something about this key and enter the ranking. Anything else, even a
        // further DKIM_RESOLV_ERROR, is an error now that a key has been set.
        switch (verdict) {
          case DKIM_OK:
          case DKIM_BADSIG:
          case DKIM_CANTVRFY:
          case DKIM_NOKEY:
          case DKIM_REVOKED:
          case DKIM_KEYFAIL:
            break;
          default:
            return LibraryError("mhchdkim_dkim_verify", "mhchdkim_dkim_verify", verdict);
        }
        DKIM_SIGINFO **sigs = nullptr;
        int nsigs = 0;
        // Positions tie this list to the one of the first pass, so results are taken over only
        // when both have the same length.
        if (dkim_getsiglist(ctx->dkim, &sigs, &nsigs) == DKIM_OK && sigs != nullptr &&
            static_cast<size_t>(nsigs) == ctx->signs.size()) {
          for (int i = 0; i < nsigs; ++i) {
            // This run used one key, so its status counts only for signatures that name that key.
            // With keys k1 and k2, the signature naming k2 keeps its earlier status during the run
            // for k1.
            if (ctx->signs[i].key_name == k.name) {
              ctx->signs[i].sig_error = dkim_sig_geterror(sigs[i]);
              ctx->signs[i].verified_by_key = true;
            }
          }
        }
      }
    }
    // The first verdict is always taken; after that only a strictly better rank replaces it.
    // DKIM_NOKEY, DKIM_OK, DKIM_BADSIG (5, 0, 1) ends as DKIM_OK.
    if (!any || Rank(verdict) < Rank(best)) best = verdict;
    any = true;
  }
  ctx->vrf_res = best;
  return MHCheck_Ok;
}

// Clears what belongs to one message and keeps the DNS context, its client and the library
// pointer, so the context can be used again.
void ResetState(PMHChDKIMS ctx) {
  FreeHandle(ctx->dkim);
  ctx->signs.clear();
  ctx->keys.clear();
  ctx->first_key_record.clear();
  ctx->level = MHChDKIMLevel_NoChecks;
  ctx->done_steps = 0;
  ctx->res_mask = MHChDKIMResMask_Empty;
  ctx->q_stat = 0;
  ctx->vrf_res = DKIM_NOSIG;
  // Swapping with an empty string gives the memory back, where clear() would keep the capacity of
  // the largest message so far.
  std::string().swap(ctx->buffer);
  ctx->localTerm = -1;
}

// Common part of both create calls; a null `shared` comes from the one that wants its own DNS
// context. `*out` is written only on success.
MHChErrT Create(PMHChDKIMS *out, PMHChDNSCtxS shared, DKIM_LIB *lib) {
  auto *ctx = new (std::nothrow) MHCheckDKIMStruct();
  if (ctx == nullptr) return MHCheckErr_NoMemory;
  if (const MHChErrT taken = mhch::TakeDnsContext(shared, 1, &ctx->dns_ctx, &ctx->local_dns_ctx);
      taken != MHCheck_Ok) {
    delete ctx;
    return taken;
  }
  mhchecklib_dns_client_init(&ctx->dns_client, ctx, nullptr, OnAsked, nullptr);
  const MHChErrT r = mhchecklib_subscribe_dns_client(ctx->dns_ctx, &ctx->dns_client);
  // Undoes what was set up so far: a DNS context taken for this object is dropped, while a shared
  // one stays with its owner.
  if (r != MHCheck_Ok) {
    if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
    delete ctx;
    return r;
  }
  ctx->dkimLib = lib;
  *out = ctx;
  return MHCheck_Ok;
}

MHChErrT RunSteps(PMHChDKIMS ctx) {
  // Each level includes the lower ones: level 0 gives 1, level 1 gives 3 and level 2 gives 15.
  // Raising the level in a later call runs only the steps not yet done.
  const unsigned wanted = kMsgBuffering | (ctx->level >= MHChDKIMLevel_SignsGet ? kGetQDomain : 0u) |
                          (ctx->level >= MHChDKIMLevel_SignsVerify ? kGetPublicKey | kVerify : 0u);
  for (unsigned step : {kMsgBuffering, kGetQDomain, kGetPublicKey, kVerify}) {
    if ((wanted & step) == 0 || (ctx->done_steps & step) != 0) continue;
    MHChErrT e = MHCheck_Ok;
    if (step == kGetQDomain) e = StepSignatures(ctx);
    if (step == kGetPublicKey) e = StepPublicKey(ctx);
    if (step == kVerify) e = StepVerify(ctx);
    if (e != MHCheck_Ok) return e;
    // Checked before the step is marked, so a step that opened questions runs again on the next
    // call. Waiting is reported as MHCheck_Ok.
    if (Waits(ctx)) return MHCheck_Ok;
    ctx->done_steps |= step;
  }
  return MHCheck_Ok;
}

}  // namespace

extern "C" {

unsigned mhchdkim_version(void) { return 0x01040000u; }
unsigned mhchdkim_rev(void) { return 18239u; }

MHChErrT mhchdkim_create_context(PMHChDKIMS *out, DKIM_LIB *lib) {
  if (out == nullptr || lib == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  return Create(out, nullptr, lib);
}

MHChErrT mhchdkim_create_client_context(PMHChDKIMS *out, PMHChDNSCtxS dns_ctx, DKIM_LIB *lib) {
  if (out == nullptr || dns_ctx == nullptr || lib == nullptr) return MHCheckErr_NullPointer;
  *out = nullptr;
  return Create(out, dns_ctx, lib);
}

MHChErrT mhchdkim_reset_context(PMHChDKIMS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  ResetState(ctx);
  // Only an own DNS context is emptied; a shared one may hold data for its other clients.
  if (ctx->local_dns_ctx) mhchecklib_dns_ctx_reset(ctx->dns_ctx);
  return MHCheck_Ok;
}

MHChErrT mhchdkim_release_context(PMHChDKIMS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  ResetState(ctx);
  // The client leaves the DNS context before it is released and before an own context is dropped,
  // because both are still needed to unsubscribe.
  if (ctx->dns_ctx != nullptr) mhchecklib_unsubscribe_dns_client(ctx->dns_ctx, &ctx->dns_client);
  mhchecklib_dns_client_release(&ctx->dns_client);
  if (ctx->local_dns_ctx) mhch::DropOwnedDnsContext(ctx->dns_ctx);
  delete ctx;
  return MHCheck_Ok;
}

MHChErrT mhchdkim_msg_chunk_process(PMHChDKIMS ctx, const char *chunk, int len) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // A check call that gets to RunSteps closes the buffer, even at level MHChDKIMLevel_NoChecks.
  if ((ctx->done_steps & kMsgBuffering) != 0 || ctx->dkim != nullptr) return MHCheckErr_InvParam;
  if (chunk == nullptr || len <= 0) return MHCheckErr_NullPointer;
  try {
    if (ctx->buffer.capacity() < kBufferStart) ctx->buffer.reserve(kBufferStart);
    const size_t n = static_cast<size_t>(len);
    // The search for a line end stops once the style is known; the answer then holds for the
    // following chunks until the next reset.
    if (ctx->localTerm == -1) {
      const void *lf = std::memchr(chunk, '\n', n);
      if (lf != nullptr) {
        const size_t at = static_cast<size_t>(static_cast<const char *>(lf) - chunk);
        ctx->localTerm = (at > 0 && chunk[at - 1] == '\r') ? 1 : 0;
      }
    }
    if (ctx->localTerm == 1) {
      ctx->buffer.append(chunk, n);
      return MHCheck_Ok;
    }
    // LF style (or no line end yet): every LF becomes CR LF.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') continue;
      // Copies the run before the LF and then the pair: "a\nb" becomes "a", CR LF, "b", so 3 bytes
      // in give 4 in the buffer. The reported message length is therefore that of the stored text.
      ctx->buffer.append(chunk + start, i - start);
      ctx->buffer.append("\r\n", 2);
      start = i + 1;
    }
    ctx->buffer.append(chunk + start, n - start);
  } catch (const std::bad_alloc &) {
    return MHCheckErr_NoMemory;
  } catch (const std::length_error &) {
    // Thrown when the string would pass its maximum size; the caller gets the same code as for
    // lack of memory.
    return MHCheckErr_NoMemory;
  }
  return MHCheck_Ok;
}

MHChErrT mhchdkim_check_dkim(PMHChDKIMS ctx, MHChDKIMLevelT level, PMHChQS *queries,
                             unsigned *q_num) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (ctx->dns_ctx == nullptr || ctx->dns_client.dns_ctx == nullptr) return MHCheckErr_InvParam;
  if (ctx->res_mask & MHChDKIMResMask_Error) {
    QELSDK_ERROR(kSource, "mhchdkim_check_dkim", __LINE__, 0, MHCheckErr_InvParam,
                 "mhchecklib_check_dkim: previous error of dkim processing takes place\n");
    return MHCheckErr_InvParam;
  }
  // Refusals up to this point leave the error bit alone, so a call with a wrong level can simply
  // be repeated with a valid one.
  if (level < MHChDKIMLevel_NoChecks || level > MHChDKIMLevel_SignsVerify) return MHCheckErr_InvParam;
  ctx->level = level;
  if (queries != nullptr) *queries = nullptr;
  if (q_num != nullptr) *q_num = 0;
  MHChErrT e = MHCheck_Ok;
  try {
    // While questions are open no step runs, and the call only hands them out again.
    if (!Waits(ctx)) e = RunSteps(ctx);
    if (e == MHCheck_Ok && queries != nullptr && q_num != nullptr && Waits(ctx)) {
      e = mhchdkim_get_awaited_queries(ctx, queries, q_num);
    }
  } catch (const std::bad_alloc &) {
    e = MHCheckErr_NoMemory;
  }
  // Makes the failure sticky: the test at the top refuses further checks until ResetState clears
  // the mask.
  if (e != MHCheck_Ok) ctx->res_mask |= MHChDKIMResMask_Error;
  return e;
}

MHChErrT mhchdkim_get_result(PMHChDKIMS ctx, PMHChDKIMResS res) {
  if (ctx == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  std::memset(res, 0, sizeof *res);
  res->res_mask = ctx->res_mask;
  res->msg_len = static_cast<int>(ctx->buffer.size());
  // The texts in the result, like the domains below, point into the context and end with its next
  // reset or release. Only the dkim_signs array is allocated.
  res->dkim_q_domain = mhchdkim_q_domain(ctx);
  res->publicKey = mhchdkim_publicKey(ctx);
  res->dkim_vrf_res = ctx->vrf_res;
  res->q_stat = ctx->q_stat;
  const unsigned n = mhchdkim_signs_num(ctx);
  if (n == 0) return MHCheck_Ok;
  res->dkim_signs = static_cast<MHCheckDKIMSignStruct *>(std::calloc(n, sizeof(MHCheckDKIMSignStruct)));
  if (res->dkim_signs == nullptr) return MHCheckErr_NoMemory;
  for (unsigned i = 0; i < n; ++i) {
    // Records follow the library's order, while mhchdkim_sign_info counts from the end: of 3
    // signatures, record 0 here is index 2 there.
    const Sign &s = ctx->signs[i];
    res->dkim_signs[i].level = -1;
    res->dkim_signs[i].domain = s.domain.empty() ? nullptr : const_cast<PMHChDomainS>(&s.domain_view);
    res->dkim_signs[i].selector = s.selector;
    res->dkim_signs[i].publicKey = nullptr;
    res->dkim_signs[i].sig_error = s.sig_error;
  }
  // Set last, so a failed allocation leaves a count of 0 beside the null array.
  res->dkim_signs_num = n;
  return MHCheck_Ok;
}

MHChErrT mhchdkim_release_result(PMHChDKIMResS res) {
  if (res == nullptr) return MHCheckErr_NullPointer;
  // Matches the calloc in mhchdkim_get_result. Clearing the pointer and count makes a second
  // release harmless.
  std::free(res->dkim_signs);
  res->dkim_signs = nullptr;
  res->dkim_signs_num = 0;
  return MHCheck_Ok;
}

PMHChDNSClientS mhchdkim_get_dns_client(PMHChDKIMS ctx) {
  return ctx == nullptr ? nullptr : &ctx->dns_client;
}

int mhchdkim_res_mask(PMHChDKIMS ctx) { return ctx == nullptr ? 0 : ctx->res_mask; }

int mhchdkim_msg_len(PMHChDKIMS ctx) {
  return ctx == nullptr ? 0 : static_cast<int>(ctx->buffer.size());
}

const char *mhchdkim_msg_buffer(PMHChDKIMS ctx, int *len) {
  if (ctx == nullptr || len == nullptr) return nullptr;
  *len = static_cast<int>(ctx->buffer.size());
  // The pointer holds until the buffer changes, that is until the next chunk, reset or release.
  return ctx->buffer.data();
}

const char *mhchdkim_q_domain(PMHChDKIMS ctx) {
  if (ctx == nullptr || ctx->keys.empty()) return nullptr;
  return ctx->keys.front().name.c_str();
}

const char *mhchdkim_publicKey(PMHChDKIMS ctx) {
  if (ctx == nullptr || ctx->first_key_record.empty()) return nullptr;
  return ctx->first_key_record.c_str();
}

DKIM_ERR mhchdkim_vrf_res(PMHChDKIMS ctx) { return ctx == nullptr ? DKIM_NOSIG : ctx->vrf_res; }

unsigned mhchdkim_q_stat(PMHChDKIMS ctx) { return ctx == nullptr ? 0 : ctx->q_stat; }

unsigned mhchdkim_signs_num(PMHChDKIMS ctx) {
  return ctx == nullptr ? 0 : static_cast<unsigned>(ctx->signs.size());
}

PMHChDKIMSignS mhchdkim_sign_info(PMHChDKIMS ctx, unsigned index, PMHChDKIMSignS res) {
  // Needs a live handle, so it yields null until the signature step has created one.
  if (ctx == nullptr || res == nullptr || ctx->dkim == nullptr) return nullptr;
  DKIM_SIGINFO **sigs = nullptr;
  int nsigs = 0;
  if (dkim_getsiglist(ctx->dkim, &sigs, &nsigs) != DKIM_OK || sigs == nullptr || nsigs <= 0) {
    return nullptr;
  }
  if (static_cast<size_t>(nsigs) != ctx->signs.size() || index >= static_cast<unsigned>(nsigs)) {
    return nullptr;
  }
  const unsigned pos = static_cast<unsigned>(nsigs) - 1 - index;
  Sign &s = ctx->signs[pos];
  res->level = -1;
  res->domain = s.domain.empty() ? nullptr : &s.domain_view;
  res->selector = dkim_sig_getselector(sigs[pos]);
  res->publicKey = nullptr;
  // The live handle belongs to the last key tried, so its status for a signature with another key
  // would mislead; the stored status is used for those verified by their own key.
  res->sig_error = s.verified_by_key ? s.sig_error : dkim_sig_geterror(sigs[pos]);
  return res;
}

unsigned mhchdkim_sign_is_verified(PMHChDKIMS ctx, unsigned index) {
  MHCheckDKIMSignStruct s{};
  return mhchdkim_sign_info(ctx, index, &s) != nullptr && s.sig_error == DKIM_SIGERROR_OK ? 1u : 0u;
}

PMHChDomainS mhchdkim_sign_domain(PMHChDKIMS ctx, unsigned index) {
  MHCheckDKIMSignStruct s{};
  // The returned pointer leads into the context's Sign entry, not into the local record, so it
  // outlives this call.
  return mhchdkim_sign_info(ctx, index, &s) == nullptr ? nullptr : s.domain;
}

MHChErrT mhchdkim_add_dns(PMHChDKIMS ctx, const char *object, const char *data, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  // The single text is passed as a list of one. For null data the count is 0, so the null entry is
  // not taken for a record.
  const char *one[1] = {data};
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, one, data == nullptr ? 0u : 1u, rrT);
}

MHChErrT mhchdkim_add_rrs(PMHChDKIMS ctx, const char *object, const char *const rrs[],
                          unsigned rrs_num, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_add_dns_pr(ctx->dns_ctx, object, rrs, rrs_num, rrT);
}

MHChErrT mhchdkim_get_awaited_queries(PMHChDKIMS ctx, PMHChQS *queries, unsigned *q_num) {
  if (ctx == nullptr || queries == nullptr || q_num == nullptr) return MHCheckErr_NullPointer;
  PMHChDNSClientS clients[1] = {&ctx->dns_client};
  return mhchecklib_get_awaited_queries_pr(ctx->dns_ctx, clients, 1, queries, q_num);
}

MHChErrT mhchdkim_interrupt_awaited_query(PMHChDKIMS ctx, MHChQT qT, const void *qData) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // Works on the DNS context, which other clients may share, whereas
  // mhchdkim_interrupt_all_awaited_queries addresses this check's client alone.
  return mhchecklib_interrupt_awaited_query_pr(ctx->dns_ctx, qT, qData);
}

MHChErrT mhchdkim_interrupt_all_awaited_queries(PMHChDKIMS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  return mhchecklib_dns_client_interrupt_all_queries(&ctx->dns_client);
}

unsigned mhchdkim_is_wait_for_dns_data(PMHChDKIMS ctx) {
  return ctx == nullptr ? 0 : mhchecklib_dns_client_is_wait_for_dns_data(&ctx->dns_client);
}

unsigned mhchdkim_get_no_dns_info_mode(PMHChDKIMS ctx) {
  return ctx == nullptr ? 0 : ctx->dns_client.no_dns_info_mode;
}

void mhchdkim_set_no_dns_info_mode(PMHChDKIMS ctx, unsigned on) {
  if (ctx != nullptr) ctx->dns_client.no_dns_info_mode = on;
}

}  // extern "C"
