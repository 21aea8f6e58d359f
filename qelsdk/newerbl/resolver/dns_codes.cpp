// DNS codes and their names: the exported name tables and the name of a
// code, or its fallback form "PREFIX#n" for codes without a row.
#include <cstring>

#include "dns.h"

extern "C" {

// Look-ups stop at the row whose name is null, not at a zero code, so a real row may hold code 0
// and the closing {0, nullptr} row must stay last in each table.
const dns_nameval dns_classtab[] = {
    {DNS_C_INVALID, "INVALID"}, {DNS_C_IN, "IN"}, {DNS_C_CH, "CH"}, {DNS_C_HS, "HS"},
    {DNS_C_NONE, "NONE"},       {DNS_C_ANY, "ANY"}, {0, nullptr}};

const dns_nameval dns_typetab[] = {
    {DNS_T_INVALID, "INVALID"}, {DNS_T_A, "A"}, {DNS_T_NS, "NS"}, {DNS_T_MD, "MD"},
    {DNS_T_MF, "MF"}, {DNS_T_CNAME, "CNAME"}, {DNS_T_SOA, "SOA"}, {DNS_T_MB, "MB"},
    {DNS_T_MG, "MG"}, {DNS_T_MR, "MR"}, {DNS_T_NULL, "NULL"}, {DNS_T_WKS, "WKS"},
    {DNS_T_PTR, "PTR"}, {DNS_T_HINFO, "HINFO"}, {DNS_T_MINFO, "MINFO"}, {DNS_T_MX, "MX"},
    {DNS_T_TXT, "TXT"}, {DNS_T_RP, "RP"}, {DNS_T_AFSDB, "AFSDB"}, {DNS_T_X25, "X25"},
    {DNS_T_ISDN, "ISDN"}, {DNS_T_RT, "RT"}, {DNS_T_NSAP, "NSAP"}, {DNS_T_NSAP_PTR, "NSAP_PTR"},
    {DNS_T_SIG, "SIG"}, {DNS_T_KEY, "KEY"}, {DNS_T_PX, "PX"}, {DNS_T_GPOS, "GPOS"},
    {DNS_T_AAAA, "AAAA"}, {DNS_T_LOC, "LOC"}, {DNS_T_NXT, "NXT"}, {DNS_T_EID, "EID"},
    {DNS_T_NIMLOC, "NIMLOC"}, {DNS_T_SRV, "SRV"}, {DNS_T_ATMA, "ATMA"}, {DNS_T_NAPTR, "NAPTR"},
    {DNS_T_KX, "KX"}, {DNS_T_CERT, "CERT"}, {DNS_T_A6, "A6"}, {DNS_T_DNAME, "DNAME"},
    {DNS_T_SINK, "SINK"}, {DNS_T_OPT, "OPT"}, {DNS_T_APL, "APL"}, {DNS_T_DS, "DS"},
    {DNS_T_SSHFP, "SSHFP"}, {DNS_T_IPSECKEY, "IPSECKEY"}, {DNS_T_RRSIG, "RRSIG"},
    {DNS_T_NSEC, "NSEC"}, {DNS_T_DNSKEY, "DNSKEY"}, {DNS_T_DHCID, "DHCID"},
    {DNS_T_NSEC3, "NSEC3"}, {DNS_T_NSEC3PARAM, "NSEC3PARAM"}, {DNS_T_HIP, "HIP"},
    {DNS_T_NINFO, "NINFO"}, {DNS_T_RKEY, "RKEY"}, {DNS_T_TALINK, "TALINK"}, {DNS_T_SPF, "SPF"},
    {DNS_T_UINFO, "UINFO"}, {DNS_T_UID, "UID"}, {DNS_T_GID, "GID"}, {DNS_T_UNSPEC, "UNSPEC"},
    {DNS_T_TKEY, "TKEY"}, {DNS_T_TSIG, "TSIG"}, {DNS_T_IXFR, "IXFR"}, {DNS_T_AXFR, "AXFR"},
    {DNS_T_MAILB, "MAILB"}, {DNS_T_MAILA, "MAILA"}, {DNS_T_ANY, "ANY"}, {DNS_T_URI, "URI"},
    {DNS_T_TA, "TA"}, {DNS_T_DLV, "DLV"}, {DNS_T_MAX, "MAX"}, {0, nullptr}};

const dns_nameval dns_rcodetab[] = {
    {DNS_R_NOERROR, "NOERROR"}, {DNS_R_FORMERR, "FORMERR"}, {DNS_R_SERVFAIL, "SERVFAIL"},
    {DNS_R_NXDOMAIN, "NXDOMAIN"}, {DNS_R_NOTIMPL, "NOTIMPL"}, {DNS_R_REFUSED, "REFUSED"},
    {DNS_R_YXDOMAIN, "YXDOMAIN"}, {DNS_R_YXRRSET, "YXRRSET"}, {DNS_R_NXRRSET, "NXRRSET"},
    {DNS_R_NOTAUTH, "NOTAUTH"}, {DNS_R_NOTZONE, "NOTZONE"}, {DNS_R_BADSIG, "BADSIG"},
    {DNS_R_BADKEY, "BADKEY"}, {DNS_R_BADTIME, "BADTIME"}, {DNS_R_BADMODE, "BADMODE"},
    {DNS_R_BADNAME, "BADNAME"}, {DNS_R_BADALG, "BADALG"}, {DNS_R_BADTRUNC, "BADTRUNC"},
    {DNS_R_DCFAIL, "DCFAIL"}, {0, nullptr}};

const dns_nameval dns_opcodetab[] = {
    {DNS_O_QUERY, "QUERY"}, {DNS_O_IQUERY, "IQUERY"}, {DNS_O_STATUS, "STATUS"},
    {DNS_O_NOTIFY, "NOTIFY"}, {DNS_O_UPDATE, "UPDATE"}, {DNS_O_DCACHE, "DCACHE"}, {0, nullptr}};

const dns_nameval dns_xopttab[] = {
    {DNS_XO_INVALID, "INVALID"}, {DNS_XO_LLQ, "LLQ"}, {DNS_XO_UL, "UL"}, {DNS_XO_NSID, "NSID"},
    {DNS_XO_OWNER, "OWNER"}, {DNS_XO_ANY, "ANY"}, {0, nullptr}};

const dns_nameval dns_prototab[] = {
    {DNS_PT_INVALID, "INVALID"}, {DNS_PT_UDP, "UDP"}, {DNS_PT_TCP, "TCP"}, {0, nullptr}};

}  // extern "C"

namespace {

// 20 bytes per thread and function: the longest fallback ("OPCODE#-2147483648")
// needs 19 with its NUL.
constexpr size_t kCodeBuf = 20;

// Scans from the top, so the first row wins if two share a code. There is no length argument: a
// table without its null-name row would be read past its end.
const char* row_name(const dns_nameval* table, int code) {
  for (; table->name != nullptr; ++table)
    if (table->val == code) return table->name;
  return nullptr;
}

// `buf` must hold kCodeBuf bytes. Sign, ten digits, '#' and NUL take 13 of the 20, so a prefix may
// have at most 7 characters; a longer one needs a larger kCodeBuf.
const char* name_or_code(const dns_nameval* table, int code, const char* prefix, char* buf) {
  const char* name = row_name(table, code);
  return name != nullptr ? name : _dns_format_code(buf, prefix, code);
}

}  // namespace

// A listed code yields a string literal that lives as long as the program. Any other code is
// formatted into a buffer that the next unlisted code in the same thread overwrites, so a caller
// that keeps such a name has to copy it.
extern "C" const char* dns_classname(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_classtab, code, "class", buf);
}

// Has its own buffer, so the fallback names of a class and a type can stand side by side in one
// message. Two unlisted types in one expression would share this buffer.
extern "C" const char* dns_typename(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_typetab, code, "type", buf);
}

// The table is searched by value alone, so a negative or very large code is no error: it finds no
// row and takes the fallback form.
extern "C" const char* dns_rcodename(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_rcodetab, code, "rcode", buf);
}

// Uses the longest prefix of the six name functions: "opcode" has 6 characters, one below what the
// buffer allows.
extern "C" const char* dns_opcodename(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_opcodetab, code, "opcode", buf);
}

extern "C" const char* dns_xoptname(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_xopttab, code, "xopt", buf);
}

// The buffer is thread_local, so threads naming unlisted codes at the same time don't overwrite
// each other's text.
extern "C" const char* dns_protoname(int code) {
  static thread_local char buf[kCodeBuf];
  return name_or_code(dns_prototab, code, "proto", buf);
}
