// Author domain signing practices (RFC 5617): asks the host's lookup
// callback whether the author domain exists and for its
// "_adsp._domainkey" record, and reads the practice and its flags. The
// progress is kept in a DKIM_PSTATE so a callback that cannot answer at once
// can be asked again from where it stopped.
#include <cstdio>
#include <cstring>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Size of the answer buffer handed to the callback.
constexpr unsigned int kPolicyBufSize = 1025;
// Longest practice record name.
constexpr size_t kMaxPolicyName = 255;
// Longest "t" flag list read.
constexpr unsigned int kMaxFlagList = 1024;

struct PolicyState {
  dkim_pqstat_t qstatus = DKIM_PQSTAT_NOERROR;
  dkim_policy_t policy = DKIM_POLICY_NONE;
  uint32_t flags = 0;
};

// One query through the callback. With `excheck` only the answer's status
// matters; otherwise a record found is parsed into practice and flags.
DKIM_ERR Query(DKIM *dkim, const char *query, int excheck, PolicyState *ps) {
  const dkim_policy_lookup_cb cb = dkim->dkim_libhandle->dkiml_policy_lookup;
  if (cb == nullptr) return DKIM_CANTVRFY;
  unsigned char buf[kPolicyBufSize] = {};
  dkim_pqstat_t qstatus = DKIM_PQSTAT_NOERROR;
  const DKIM_CBSTAT st = cb(dkim, reinterpret_cast<unsigned char *>(const_cast<char *>(query)), excheck, buf,
                            sizeof buf, &qstatus);
  bool have_record = false;
  switch (st) {
    case DKIM_CBSTAT_CONTINUE:
      have_record = true;
      break;
    case DKIM_CBSTAT_NOTFOUND:
      break;
    case DKIM_CBSTAT_REJECT:
      return DKIM_CBREJECT;
    case DKIM_CBSTAT_TRYAGAIN:
      return DKIM_CBTRYAGAIN;
    case DKIM_CBSTAT_ERROR:
      return DKIM_CBERROR;
    default:
      return DKIM_CBINVALID;
  }
  ps->qstatus = qstatus;
  if (excheck || qstatus != DKIM_PQSTAT_NOERROR || !have_record) return DKIM_OK;
  buf[sizeof buf - 1] = '\0';  // the callback's text is bounded whatever it wrote
  const size_t len = strlen(reinterpret_cast<char *>(buf));
  if (len == 0) return DKIM_OK;
  const DKIM_ERR rc = dkim_process_set(dkim, DKIM_SETTYPE_POLICY, buf, static_cast<unsigned int>(len), nullptr, 0);
  if (rc != DKIM_OK) return rc;
  DKIM_SET *set = dkim_set_first(dkim, DKIM_SETTYPE_POLICY);
  while (set != nullptr && set->set_bad) set = dkim_set_next(set, DKIM_SETTYPE_POLICY);
  if (set == nullptr) return DKIM_INTERNAL;
  unsigned int plen = 0;
  const unsigned char *p = dkim_get_int_param(set, DKIM_PPARAM_POLICY, &plen);
  ps->policy = p == nullptr ? DKIM_POLICY_NONE : dkim_name_to_code(policies, p, plen);
  unsigned int tlen = 0;
  const unsigned char *t = dkim_get_int_param(set, DKIM_PPARAM_FLAGS, &tlen);
  if (t != nullptr) {
    if (tlen > kMaxFlagList) return DKIM_SMALL_BUFFER;
    size_t pos = 0;
    while (pos <= tlen) {
      size_t end = pos;
      while (end < tlen && t[end] != ':') ++end;
      const int code = dkim_name_to_code(policyflags, t + pos, static_cast<unsigned int>(end - pos));
      if (code > 0) ps->flags |= static_cast<uint32_t>(code);
      pos = end + 1;
    }
  }
  return DKIM_OK;
}

}  // namespace

extern "C" {

DKIM_ERR dkim_policy(DKIM *dkim, dkim_policy_t *pcode, DKIM_PSTATE *pstate) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  if ((dkim->dkim_flags & DKIM_MODE_SIGN_FLAG) != 0) return DKIM_INVALID;
  if (dkim->dkim_domain == nullptr) return DKIM_SYNTAX;
  PolicyState ps;
  dkim->dkim_presult = DKIM_PRESULT_NONE;
  if (pstate != nullptr) {
    ps.qstatus = pstate->ps_qstatus;
    ps.policy = pstate->ps_policy;
    ps.flags = pstate->ps_pflags;
  }
  const auto save = [&](DKIM_ERR rc) {
    if (rc == DKIM_CBTRYAGAIN && pstate != nullptr) {
      pstate->ps_qstatus = ps.qstatus;
      pstate->ps_policy = ps.policy;
      pstate->ps_pflags = ps.flags;
    }
    return rc;
  };
  const char *domain = reinterpret_cast<const char *>(dkim->dkim_domain);
  if (pstate == nullptr || pstate->ps_state < 1) {
    const DKIM_ERR rc = Query(dkim, domain, 1, &ps);
    if (rc != DKIM_OK) return save(rc);
    if (pstate != nullptr) pstate->ps_state = 1;
  }
  if (ps.qstatus == DKIM_PQSTAT_NXDOMAIN) {
    dkim->dkim_presult = DKIM_PRESULT_NXDOMAIN;
  } else {
    if (pstate == nullptr || pstate->ps_state < 2) {
      char name[kMaxPolicyName + 1];
      const int n = snprintf(name, sizeof name, "%s.%s.%s", "_adsp", "_domainkey", domain);
      if (n < 0 || static_cast<size_t>(n) > kMaxPolicyName) {
        QELSDK_ERROR(DKIM_LOG_SRC, "dkim_policy", __LINE__, 0, DKIM_SMALL_BUFFER, "policy query name overflow");
        return DKIM_SMALL_BUFFER;
      }
      const DKIM_ERR rc = Query(dkim, name, 0, &ps);
      if (rc != DKIM_OK) return save(rc);
      if (pstate != nullptr) pstate->ps_state = 2;
    }
    if (ps.qstatus == DKIM_PQSTAT_NOERROR) dkim->dkim_presult = DKIM_PRESULT_AUTHOR;
  }
  dkim->dkim_pflags = ps.flags;
  if (pstate != nullptr) {
    pstate->ps_qstatus = ps.qstatus;
    pstate->ps_policy = ps.policy;
    pstate->ps_pflags = ps.flags;
  }
  if (pcode != nullptr) *pcode = ps.policy;
  return DKIM_OK;
}

unsigned int dkim_getpolicyflags(DKIM *dkim) { return dkim == nullptr ? 0 : dkim->dkim_pflags; }

}  // extern "C"
