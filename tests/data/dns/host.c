/* A C host of the resolver's exported wire-format functions, built against
 * the installed library through pkg-config: builds an answer packet with a
 * compressed name, parses it back and checks what it reads. Prints
 * "dns host ok" on success. */
#include <stdio.h>
#include <string.h>

#include <orlinde/dns.h>

static int fail(const char *what) {
  printf("dns host failed: %s\n", what);
  return 1;
}

int main(void) {
  dnsc_t qdn[DNS_MAXDN], target[DNS_MAXDN], buf[512];
  const unsigned char addr[4] = {192, 0, 2, 7};
  dns_packet pk;
  dns_rr rr;
  dns_parse p;
  int n, found = 0;
  char text[64];

  if (dns_ptodn("www.example.com", 0, qdn, sizeof qdn, NULL) <= 0) return fail("ptodn");
  if (dns_ptodn("host.example.com", 0, target, sizeof target, NULL) <= 0) return fail("ptodn");
  if (dns_initpacket(&pk, buf, sizeof buf, qdn, DNS_T_A, DNS_C_IN) <= 0) return fail("initpacket");

  memset(&rr, 0, sizeof rr);
  memcpy(rr.dnsrr_dn, qdn, dns_dnlen(qdn));
  rr.dnsrr_typ = DNS_T_CNAME;
  rr.dnsrr_cls = DNS_C_IN;
  rr.dnsrr_ttl = 300;
  rr.dnsrr_dptr = target;
  rr.dnsrr_dsz = dns_dnlen(target);
  rr.dnsrr_dend = target + rr.dnsrr_dsz;
  if (dns_addrr(&pk, NULL, &rr) <= 0) return fail("addrr CNAME");
  memcpy(rr.dnsrr_dn, target, dns_dnlen(target));
  rr.dnsrr_typ = DNS_T_A;
  rr.dnsrr_dptr = addr;
  rr.dnsrr_dsz = 4;
  rr.dnsrr_dend = addr + 4;
  if (dns_addrr(&pk, NULL, &rr) <= 0) return fail("addrr A");
  dns_end_section(&pk, DNS_S_ALL);
  n = (int)(pk.dnspk_end - pk.dnspk_pkt);

  if (dns_initparse(&p, buf, buf + n, NULL) != 0 || dns_rewind_sec(&p, DNS_S_AN) != 0) return fail("initparse");
  dns_parse_filter(&p, qdn, DNS_C_IN, DNS_T_A);
  while (dns_nextrr(&p, &rr) > 0) {
    if (rr.dnsrr_dsz == 4 && memcmp(rr.dnsrr_dptr, addr, 4) == 0) ++found;
  }
  if (found != 1 || p.dnsp_nalias != 1) return fail("answer");
  if (dns_ntop(AF_INET, addr, text, sizeof text) == NULL || strcmp(text, "192.0.2.7") != 0) return fail("ntop");
  printf("dns host ok (%d bytes, %s)\n", n, dns_strerror(0));
  return 0;
}
