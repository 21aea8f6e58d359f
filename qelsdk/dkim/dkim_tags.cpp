// Tag=value lists (RFC 6376, 3.2) of signatures, key records and policy
// records: parsing into sets attached to a handle, required tags, defaults
// and lookups; header field lookups by name.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// A null result doubles as the "not a concrete type" answer: dkim_process_set uses it to refuse
// DKIM_SETTYPE_ANY and unknown values before anything is allocated.
const nametable *TableOf(dkim_set_t type) {
  switch (type) {
    case DKIM_SETTYPE_SIGNATURE:
      return sigparams;
    case DKIM_SETTYPE_KEY:
      return keyparams;
    case DKIM_SETTYPE_POLICY:
      return policyparams;
    default:
      return nullptr;
  }
}

bool IsBad(unsigned char c) {
  // 8-bit bytes and control characters other than whitespace.
  return c >= 128 || ((c < 32 || c == 127) && !dkim_is_space(c));
}

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A decimal number below 2^64 - 1 with nothing else and no sign.
bool IsTimestamp(const unsigned char *v) {
  if (v == nullptr || *v == '\0') return false;
  uint64_t n = 0;
  for (const unsigned char *p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned d = static_cast<unsigned>(*p - '0');
    // Tested before the multiplication so that n cannot wrap. With n = 1844674407370955161, a next
    // digit of 4 passes and gives 2^64 - 2, while 5 makes the limit 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - 1 - d) / 10) return false;  // would reach 2^64 - 1
    n = n * 10 + d;
  }
  return true;
}

// Keeps sets in the order they were processed. Head and tail are both null for an empty list, and
// the new set's set_next must already be null, which calloc provides.
void AppendSet(DKIM *dkim, DKIM_SET *set) {
  if (dkim->dkim_settail == nullptr) {
    dkim->dkim_sethead = set;
  } else {
    dkim->dkim_settail->set_next = set;
  }
  dkim->dkim_settail = set;
}

// The stored value points directly at a string literal, hence the const_cast; nobody may write
// through it. Passing 0 for force lets a tag given in the text win over the default.
DKIM_ERR AddDefault(DKIM *dkim, DKIM_SET *set, const char *name, const char *value) {
  return dkim_add_plist(dkim, set, reinterpret_cast<const unsigned char *>(name),
                        static_cast<unsigned int>(strlen(name)),
                        reinterpret_cast<unsigned char *>(const_cast<char *>(value)),
                        static_cast<unsigned int>(strlen(value)), 0);
}

// Completes one tag: whitespace removed from both parts, the name lowered.
// A known name seen before in the same text makes the text invalid (RFC
// 6376, 3.2); `seen` holds a bit per tag code.
DKIM_ERR CompleteTag(DKIM *dkim, DKIM_SET *set, unsigned char *name, unsigned char *value,
                     uint32_t *seen) {
  unsigned int nlen = 0;
  unsigned int vlen = 0;
  // Lowering has to precede the table lookup, which is case-sensitive: "BH" is found as "bh" only
  // after this.
  dkim_collapse(name, &nlen, 1);
  dkim_collapse(value, &vlen, 0);
  if (nlen == 0) return DKIM_SYNTAX;
  const int code = dkim_name_to_code(TableOf(set->set_type), name, nlen);
  // This exit comes before the duplicate check, so an unknown tag may be repeated without making
  // the text invalid.
  if (code < 0) return DKIM_OK;  // unknown tags are ignored
  // Shifting a 32-bit value by 32 or more is undefined, so the guard must stay if codes grow. For
  // a signature's "v", code 7, the bit is 128.
  if (code < 32) {
    const uint32_t bit = 1u << code;
    if ((*seen & bit) != 0) return DKIM_SYNTAX;
    *seen |= bit;
  }
  return dkim_add_plist(dkim, set, name, nlen, value, vlen, 1);
}

// A tag moves through these states in order and returns to kBeforeTag at its semicolon.
// kAfterEquals is separate from kInValue so that leading whitespace is skipped and an empty value
// can be recognised.
enum ParseState { kBeforeTag, kInName, kAfterEquals, kInValue };

// Scans the set's text in place. DKIM_OK, DKIM_SYNTAX or an add failure.
DKIM_ERR ScanSet(DKIM *dkim, DKIM_SET *set, unsigned int len) {
  // Names and values are not copied out: '=' and ';' are overwritten with terminators and the list
  // entries point into this buffer. The set's text must therefore live as long as its entries.
  unsigned char *const text = set->set_data;
  ParseState state = kBeforeTag;
  unsigned char *name = nullptr;
  unsigned char *value = nullptr;
  bool name_space = false;  // whitespace came after the name
  uint32_t seen = 0;
  for (unsigned int i = 0; i < len; ++i) {
    unsigned char *const p = text + i;
    const unsigned char c = *p;
    if (IsBad(c)) return DKIM_SYNTAX;
    switch (state) {
      case kBeforeTag:
        if (dkim_is_space(c)) break;
        // A semicolon fails here too, so ";;" and a leading ";" are syntax errors, while
        // whitespace after the last semicolon is fine.
        if (!IsAlnum(c)) return DKIM_SYNTAX;
        name = p;
        name_space = false;
        state = kInName;
        break;
      case kInName:
        if (c == '=') {
          *p = '\0';
          state = kAfterEquals;
        } else if (dkim_is_space(c)) {
          // Whitespace may only trail the name: "a =1" is accepted, but in "a b=1" the 'b' arrives
          // with name_space set and is refused.
          name_space = true;
        } else if (c == ';' || name_space) {
          return DKIM_SYNTAX;
        }
        break;
      case kAfterEquals:
        if (dkim_is_space(c)) break;
        if (c == ';') {
          *p = '\0';
          // For an empty value p now points at the terminator just written, so the tag is stored
          // with an empty string and counts as present, unlike a tag that is absent.
          const DKIM_ERR rc = CompleteTag(dkim, set, name, p, &seen);
          if (rc != DKIM_OK) return rc;
          state = kBeforeTag;
          break;
        }
        value = p;
        state = kInValue;
        break;
      case kInValue:
        // Only a semicolon ends a value. Further '=' characters belong to it, which base64 padding
        // such as "b=abcd==" relies on.
        if (c == ';') {
          *p = '\0';
          const DKIM_ERR rc = CompleteTag(dkim, set, name, value, &seen);
          if (rc != DKIM_OK) return rc;
          state = kBeforeTag;
        }
        break;
    }
  }
  // The copy is terminated at text[len], so the last value ends there.
  switch (state) {
    // The text ended before any '=' was seen, so there is a name without a value.
    case kInName:
      return DKIM_SYNTAX;
    case kAfterEquals:
      return CompleteTag(dkim, set, name, text + len, &seen);
    case kInValue:
      return CompleteTag(dkim, set, name, value, &seen);
    case kBeforeTag:
      break;
  }
  return DKIM_OK;
}

// Required tags and defaults. DKIM_OK, DKIM_SYNTAX or an add failure.
DKIM_ERR FinishSet(DKIM *dkim, DKIM_SET *set, int is_syntax) {
  switch (set->set_type) {
    case DKIM_SETTYPE_POLICY:
      return dkim_get_char_param(set, "dkim") == nullptr ? DKIM_SYNTAX : DKIM_OK;
    case DKIM_SETTYPE_KEY: {
      // A syntax-only set is freed right after this, so adding defaults to it would be wasted
      // work.
      if (is_syntax) return DKIM_OK;
      DKIM_ERR rc = AddDefault(dkim, set, "g", "*");
      if (rc == DKIM_OK) rc = AddDefault(dkim, set, "k", "rsa");
      if (rc == DKIM_OK) rc = AddDefault(dkim, set, "s", "*");
      return rc;
    }
    case DKIM_SETTYPE_SIGNATURE: {
      static const char *const kRequired[] = {"s", "h", "d", "b", "v", "a"};
      // These checks run before the is_syntax exit, so both modes apply them. Presence is all that
      // counts here: "s=" passes, whereas an empty "t=" or "x=" fails in IsTimestamp.
      for (const char *tag : kRequired)
        if (dkim_get_char_param(set, tag) == nullptr) return DKIM_SYNTAX;
      for (const char *tag : {"t", "x"}) {
        const unsigned char *v = dkim_get_char_param(set, tag);
        if (v != nullptr && !IsTimestamp(v)) return DKIM_SYNTAX;
      }
      if (is_syntax) return DKIM_OK;
      DKIM_ERR rc = AddDefault(dkim, set, "c", "simple/simple");
      if (rc == DKIM_OK) rc = AddDefault(dkim, set, "q", "dns/txt");
      return rc;
    }
    default:
      return DKIM_INTERNAL;
  }
}

}  // namespace

extern "C" {

// With is_syntax set, the text is only checked and nothing stays on the handle. Otherwise the set
// is kept on the handle's list together with udata, even when parsing fails.
DKIM_ERR dkim_process_set(DKIM *dkim, dkim_set_t type, const unsigned char *str, unsigned int len,
                          void *udata, int is_syntax) {
  if (dkim == nullptr || str == nullptr || len == 0 || TableOf(type) == nullptr)
    return DKIM_BAD_PARAM;
  auto *set = static_cast<DKIM_SET *>(calloc(1, sizeof(DKIM_SET)));
  if (set == nullptr) {
    dkim_log_nomem("dkim_process_set", __LINE__, sizeof(DKIM_SET));
    return DKIM_NORESOURCE;
  }
  // The scan writes into the text, so it works on a private copy and leaves the caller's buffer
  // untouched.
  set->set_data = dkim_strdup(str, len);
  if (set->set_data == nullptr) {
    free(set);
    return DKIM_NORESOURCE;
  }
  set->set_type = type;
  set->set_udata = udata;
  // From here on the handle's list refers to the set, so a later failure must not free it. It is
  // marked through set_bad instead, and users of the list need to check dkim_set_isbad.
  if (!is_syntax) AppendSet(dkim, set);
  DKIM_ERR rc = ScanSet(dkim, set, len);
  if (rc == DKIM_OK) rc = FinishSet(dkim, set, is_syntax);
  if (is_syntax) {
    dkim_set_free(dkim, set);
  } else if (rc != DKIM_OK) {
    set->set_bad = 1;
  }
  return rc;
}

// Stores the value pointer as given, without copying, so the value must outlive the set. An
// unknown name is not an error: it returns DKIM_OK and adds nothing.
DKIM_ERR dkim_add_plist(DKIM *dkim, DKIM_SET *set, const unsigned char *param,
                        unsigned int param_len, unsigned char *value, unsigned int value_len,
                        int force) {
  if (dkim == nullptr || set == nullptr || param == nullptr || value == nullptr || param_len == 0)
    return DKIM_BAD_PARAM;
  const nametable *tbl = TableOf(set->set_type);
  if (tbl == nullptr) return DKIM_INTERNAL;
  const int code = dkim_name_to_code(tbl, param, param_len);
  if (code < 0) return DKIM_OK;
  // Keeps at most one entry per code. An existing entry is overwritten only with force; otherwise
  // it stays and the call still succeeds.
  for (dkim_plist *pl = set->set_plist; pl != nullptr; pl = pl->plist_next) {
    if (pl->plist_param_id == static_cast<uint32_t>(code)) {
      if (force) {
        pl->plist_value = value;
        pl->plist_value_len = value_len;
      }
      return DKIM_OK;
    }
  }
  auto *pl = static_cast<dkim_plist *>(calloc(1, sizeof(dkim_plist)));
  if (pl == nullptr) {
    dkim_log_nomem("dkim_add_plist", __LINE__, sizeof(dkim_plist));
    return DKIM_NORESOURCE;
  }
  pl->plist_param_id = static_cast<uint32_t>(code);
  pl->plist_value = value;
  pl->plist_value_len = value_len;
  // Entries go in at the head, so the list runs opposite to the text; lookups go by id and do not
  // depend on the order.
  pl->plist_next = set->set_plist;
  set->set_plist = pl;
  return DKIM_OK;
}

// A missing tag sets *outlen to 0, but a null set returns before *outlen is written.
unsigned char *dkim_get_int_param(DKIM_SET *set, unsigned int param_id, unsigned int *outlen) {
  if (set == nullptr) return nullptr;
  for (dkim_plist *pl = set->set_plist; pl != nullptr; pl = pl->plist_next) {
    if (pl->plist_param_id == param_id) {
      if (outlen != nullptr) *outlen = pl->plist_value_len;
      return pl->plist_value;
    }
  }
  if (outlen != nullptr) *outlen = 0;
  return nullptr;
}

// The name is resolved in the table of the set's own type and must be lower case. Null means
// absent or unknown; a tag with an empty value gives a non-null pointer to an empty string.
unsigned char *dkim_get_char_param(DKIM_SET *set, const char *name) {
  if (set == nullptr || name == nullptr) return nullptr;
  const int code = dkim_name_to_code(TableOf(set->set_type),
                                     reinterpret_cast<const unsigned char *>(name),
                                     static_cast<unsigned int>(strlen(name)));
  if (code < 0) return nullptr;
  return dkim_get_int_param(set, static_cast<unsigned int>(code), nullptr);
}

DKIM_SET *dkim_set_first(DKIM *dkim, dkim_set_t type) {
  if (dkim == nullptr) return nullptr;
  for (DKIM_SET *s = dkim->dkim_sethead; s != nullptr; s = s->set_next)
    if (type == DKIM_SETTYPE_ANY || s->set_type == type) return s;
  return nullptr;
}

// Continues after the given set, so a walk starts with dkim_set_first and passes each result back
// with the same type until null.
DKIM_SET *dkim_set_next(DKIM_SET *set, dkim_set_t type) {
  if (set == nullptr) return nullptr;
  for (DKIM_SET *s = set->set_next; s != nullptr; s = s->set_next)
    if (type == DKIM_SETTYPE_ANY || s->set_type == type) return s;
  return nullptr;
}

int dkim_set_isbad(const DKIM_SET *set) { return set == nullptr ? -1 : set->set_bad; }

// Does not unlink the set, so one still on a handle's list must be detached first or the list is
// left dangling. Values are not freed singly, because they point into set_data or at default
// literals.
void dkim_set_free(DKIM *, DKIM_SET *set) {
  if (set == nullptr) return;
  dkim_plist *pl = set->set_plist;
  while (pl != nullptr) {
    dkim_plist *next = pl->plist_next;
    free(pl);
    pl = next;
  }
  free(set->set_data);
  free(set);
}

DKIM_HEADER *dkim_get_header_by_id(DKIM *dkim, int header_id, int inst) {
  if (dkim == nullptr || header_id < 0 || inst < 0) return nullptr;
  for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
    if (h->hdr_namelen == 0) continue;
    if (dkim_name_to_code(sigheaders, h->hdr_lower_name, h->hdr_namelen) != header_id) continue;
    // inst counts down only on matching headers, from the head of the list. With inst 1, the first
    // match lowers it to 0 and the second is returned.
    if (inst-- == 0) return h;
  }
  return nullptr;
}

DKIM_HEADER *dkim_get_header_by_value(DKIM *dkim, const unsigned char *name, int inst) {
  if (dkim == nullptr || name == nullptr || *name == '\0' || inst < 0) return nullptr;
  const size_t n = strlen(reinterpret_cast<const char *>(name));
  for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
    if (h->hdr_namelen != n) continue;
    bool same = true;
    // Only the caller's name is lowered here, as the header keeps a lowered copy of its own. The
    // equal lengths checked above keep the index within both names.
    for (size_t i = 0; i < n && same; ++i)
      same = h->hdr_lower_name[i] == dkim_ascii_lower(name[i]);
    if (same && inst-- == 0) return h;
  }
  return nullptr;
}

// The text returned still belongs to the header and is not a copy, so callers must not free it and
// should use the length from len.
const char *dkim_header_text(const DKIM_HEADER *hdr, unsigned int *len) {
  if (hdr == nullptr) {
    if (len != nullptr) *len = 0;
    return nullptr;
  }
  if (len != nullptr) *len = hdr->hdr_textlen;
  return reinterpret_cast<const char *>(hdr->hdr_text);
}

unsigned int dkim_header_namelen(const DKIM_HEADER *hdr) {
  return hdr == nullptr ? 0 : hdr->hdr_namelen;
}

}  // extern "C"
