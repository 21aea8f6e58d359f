// The DNS server list of a lookup context: reading it, appending one IPv4
// literal, and replacing it with a literal, the addresses of a host name or
// those of a zone's name servers. Changes are refused while the server
// thread runs, so the list is stable whenever questions are sent.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <new>
#include <vector>

#include "dudi_internal.h"

namespace {

// Upper bound for the port argument of the add and set calls; anything larger is refused with
// ERBLE_BADPAR before the narrowing to 16 bits in MakeAddr, so a caller's port is never truncated.
constexpr uint32_t kMaxPort = 65534;

// Builds an IPv4 address with only family and port filled in; callers set sin_addr. Port 0 selects
// the context's own dns_port.
dns_sockaddr MakeAddr(DUDI dudi, uint32_t port) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port == 0 ? dudi->dns_port : port));
  return sa;
}

// The addresses of one A answer, in answer order.
void CollectA4(const dns_rr_a4* rr, std::vector<in_addr>* out) {
  for (int i = 0; i < rr->dnsa4_nrr; ++i) out->push_back(rr->dnsa4_addr[i]);
}

// Replaces the list with the A addresses of host. The lookup itself goes through the servers
// configured so far, so the list is cleared only once an answer has been copied; a failed lookup
// leaves it as it was.
DUDI_ERR SetFromHost(DUDI dudi, const char* host, dns_sockaddr sa) {
  std::vector<in_addr> addrs;
  const dns_rr_a4* rr = dns_resolve_a4(dudi->udns_ctx, host, 0);
  if (rr == nullptr || rr->dnsa4_nrr <= 0) {
    const DUDI_ERR rc = dudi_dns_status(dudi);
    dns_close(dudi->udns_ctx);
    // An answer without addresses may come with a good status; it must still be reported as a
    // failure.
    return rc == ERBLE_OK ? ERBLE_NODATA : rc;
  }
  CollectA4(rr, &addrs);
  dns_close(dudi->udns_ctx);
  dns_add_serv_s(dudi->udns_ctx, nullptr);
  int count = 0;
  for (const in_addr& a : addrs) {
    sa.sin.sin_addr = a;
    // A successful add returns the new length of the list, so the first address must give 1 and
    // the second 2. Any other value ends the call, with the addresses added before it left in the
    // list.
    if (dns_add_serv_s(dudi->udns_ctx, &sa) != count + 1) {
      DUDI_INFO("Unable to add new server to the list");
      return ERBLE_DNS;
    }
    ++count;
  }
  return ERBLE_OK;
}

// Works in two rounds, the zone's NS names and then the A addresses of each name, both through the
// old servers. The list is reset only when at least one address was found.
DUDI_ERR SetFromZone(DUDI dudi, const char* zone, dns_sockaddr sa) {
  void* ns = dns_resolve_p(dudi->udns_ctx, zone, DNS_C_IN, DNS_T_NS, 0, dns_parse_ns);
  if (ns == nullptr || static_cast<const dns_rr_ns*>(ns)->dnsns_nrr <= 0) {
    DUDI_INFO("Unable to resolve zone name (NS)");
    const DUDI_ERR rc = dudi_dns_status(dudi);
    dns_close(dudi->udns_ctx);
    return rc == ERBLE_OK ? ERBLE_NODATA : rc;
  }
  // The resolver reuses its result buffer: the names are copied first.
  DUDI_RR src = ns;
  DUDI_RR copy = nullptr;
  DUDI_ERR rc = dudi_rr_dup(ERBLT_DNS_NS, &src, &copy);
  if (rc != ERBLE_OK) {
    DUDI_INFO("Unable to copy NS lookup response, err code %d", rc);
    dns_close(dudi->udns_ctx);
    return rc;
  }
  const auto* names = static_cast<const dns_rr_ns*>(copy);
  std::vector<in_addr> addrs;
  DUDI_ERR last = ERBLE_OK;
  for (int i = 0; i < names->dnsns_nrr; ++i) {
    const dns_rr_a4* rr = dns_resolve_a4(dudi->udns_ctx, names->dnsns_ns[i], 0);
    if (rr == nullptr || rr->dnsa4_nrr <= 0) {
      // One unresolved name does not end the search; its status is returned only if no name yields
      // an address.
      last = dudi_dns_status(dudi);
      continue;
    }
    CollectA4(rr, &addrs);
  }
  dudi_rr_free(&copy);
  dns_close(dudi->udns_ctx);
  if (addrs.empty()) {
    DUDI_INFO("No DNS servers addresses resolved for specified zone");
    return last == ERBLE_OK ? ERBLE_NODATA : last;
  }
  if (dns_add_serv_s(dudi->udns_ctx, nullptr) != 0) {
    DUDI_ERROR(ERBLE_DNS, "Unable to reset DNS servers list");
    return ERBLE_DNS;
  }
  int count = 0;
  for (const in_addr& a : addrs) {
    sa.sin.sin_addr = a;
    // A refused address is skipped and count stays, so the next one is checked against the same
    // expected length. One accepted address is enough for success.
    if (dns_add_serv_s(dudi->udns_ctx, &sa) != count + 1) {
      DUDI_INFO("Unable to add server to the list");
      continue;
    }
    ++count;
  }
  if (count == 0) {
    DUDI_INFO("No servers added to the servers list");
    return ERBLE_DNS;
  }
  return ERBLE_OK;
}

}  // namespace

extern "C" {

// On entry nserv holds the capacity of serv in entries, on return the number of IPv4 servers, even
// if fewer fitted. With three servers and a capacity of 2, two are written, nserv becomes 3 and
// the result is ERBLE_NOMEM. A null serv just asks for the count.
DUDI_ERR dudi_get_dns_servers(DUDI dudi, struct sockaddr* serv, uint32_t* nserv) {
  if (dudi == nullptr || nserv == nullptr) return ERBLE_BADPAR;
  // The resolver holds at most DNS_MAXSERV entries of 16 bytes, IPv4 only.
  unsigned char all[DNS_MAXSERV * 16];
  unsigned size = sizeof all;
  const int n = dns_get_serv(dudi->udns_ctx, all, &size);
  if (n < 0) return ERBLE_FAIL;
  uint32_t v4 = 0;
  const uint32_t cap = *nserv;
  for (int i = 0; i < n; ++i) {
    struct sockaddr_in in;
    std::memcpy(&in, all + 16 * i, sizeof in);
    if (in.sin_family != AF_INET) continue;
    if (serv != nullptr && v4 < cap) std::memcpy(reinterpret_cast<unsigned char*>(serv) + 16 * v4, &in, 16);
    ++v4;
  }
  *nserv = v4;
  return serv != nullptr && v4 > cap ? ERBLE_NOMEM : ERBLE_OK;
}

DUDI_ERR dudi_add_dns_server(DUDI dudi, const char* addr, uint32_t port) {
  if (dudi == nullptr || port > kMaxPort) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Cannot add DNS server because DUDI is already opened");
    return ERBLE_SRV;
  }
  dns_sockaddr sa = MakeAddr(dudi, port);
  // A null address empties the list instead of adding to it.
  if (addr == nullptr) return dns_add_serv_s(dudi->udns_ctx, nullptr) < 0 ? ERBLE_DNS : ERBLE_OK;
  if (dns_pton(AF_INET, addr, &sa.sin.sin_addr) <= 0) return ERBLE_BADPAR;
  if (dns_add_serv_s(dudi->udns_ctx, &sa) < 0) {
    DUDI_ERROR(ERBLE_DNS, "Unable to add addr: %s", addr);
    return ERBLE_DNS;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_set_dns_server(DUDI dudi, const char* server_domain, uint32_t port, int direct) {
  if (dudi == nullptr || server_domain == nullptr || direct < 0 || port > kMaxPort) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Cannot set DNS server because DUDI is already opened");
    return ERBLE_SRV;
  }
  dns_sockaddr sa = MakeAddr(dudi, port);
  // A literal is tried first, whatever direct says, and needs no lookup and no open transport.
  if (dns_pton(AF_INET, server_domain, &sa.sin.sin_addr) > 0) {
    dns_add_serv_s(dudi->udns_ctx, nullptr);
    if (dns_add_serv_s(dudi->udns_ctx, &sa) != 1) {
      DUDI_INFO("Unable to add new server to the list");
      return ERBLE_DNS;
    }
    return ERBLE_OK;
  }
  // The lookups need an open transport; both helpers close it on each of their return paths.
  if (dns_open(dudi->udns_ctx) < 0) {
    DUDI_ERROR(ERBLE_DNS, "Unable to open DNS transport");
    return ERBLE_DNS;
  }
  try {
    return direct ? SetFromHost(dudi, server_domain, sa) : SetFromZone(dudi, server_domain, sa);
  } catch (const std::bad_alloc&) {
    // Only growing the address vectors throws here, which happens before the helpers close the
    // transport or touch the list. The exception must not reach C callers.
    dns_close(dudi->udns_ctx);
    return ERBLE_NOMEM;
  }
}

}  // extern "C"
