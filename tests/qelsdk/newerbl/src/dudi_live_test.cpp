// The lookup service against a live local unbound (tests/tools/dns_peer.py):
// records parsed from real replies, copied, written and read back, compared
// with dnspython's reading of the same replies; and a context created with
// options and zones that submits its nodes' keys through the glue and is
// driven by the test's own event loop until every question is answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dudi_internal.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace {

std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }

std::string Abs(const char* name) { return name == nullptr ? "<none>" : std::string(name) + "."; }

// The records of an answer as dnspython writes their data, sorted.
std::vector<std::string> RdataTexts(DUDI_TYPE type, const void* rr) {
  // ETXT is asked as an ordinary TXT question, so the helper is told DNS_T_TXT. The strings of one
  // record stay separate there, as in "ab" "c", unlike the joined form built below.
  if (type == ERBLT_DNS_ETXT) return dns_engine_test::RdataTexts(DNS_T_TXT, rr);
  if (type != ERBLT_DNS_TXT) return dns_engine_test::RdataTexts(static_cast<int>(type), rr);
  // Joined strings: compared with dnspython's strings joined.
  std::vector<std::string> out;
  const auto* r = static_cast<const dns_rr_txt*>(rr);
  for (int i = 0; i < r->dnstxt_nrr; ++i) {
    const char* t = reinterpret_cast<const char*>(r->dnstxt_txt[i].txt);
    // The zero byte lies just past the counted length, so a text of length 3 is checked at t[3].
    // The string itself is built from the length, so a zero byte inside a text would not cut it
    // short.
    EXPECT_EQ(t[r->dnstxt_txt[i].len], '\0');
    out.emplace_back(t, static_cast<size_t>(r->dnstxt_txt[i].len));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// dnspython's TXT text '"ab" "c"' as the joined bytes "abc".
std::string JoinTxt(const std::string& s) {
  std::string out;
  // Each quote flips this flag, and characters outside quotes, such as the space between two
  // strings, are dropped. The input must therefore hold no escaped quotes.
  bool in = false;
  for (char c : s) {
    if (c == '"') {
      in = !in;
    } else if (in) {
      out += c;
    }
  }
  return out;
}

TEST(DudiPeerRecords, CopiedWrittenAndReadBackAgreeWithDnspython) {
  // The position in this table names the capture files: entry 0 is read from cap/0.bin (the raw
  // reply) and cap/0.py (dnspython's reading). The question text is "name type", split at its
  // space further down.
  struct Query {
    const char* question;
    DUDI_TYPE type;
    const char* py_type;
  } const queries[] = {
      {"a.test A", ERBLT_DNS_A, "A"},
      {"five.test A", ERBLT_DNS_A, "A"},
      {"v6.test AAAA", ERBLT_DNS_AAAA, "AAAA"},
      {"1.2.0.192.in-addr.arpa PTR", ERBLT_DNS_PTR, "PTR"},
      {"test MX", ERBLT_DNS_MX, "MX"},
      {"txt.test TXT", ERBLT_DNS_ETXT, "TXT"},
      {"txt.test TXT", ERBLT_DNS_TXT, "TXT"},
      {"_sip._udp.test SRV", ERBLT_DNS_SRV, "SRV"},
      {"test NS", ERBLT_DNS_NS, "NS"},
      {"www.test CNAME", ERBLT_DNS_CNAME, "CNAME"},
  };
  orlinde_test::TempDir dir("dudi_live");
  ASSERT_FALSE(dir.path().empty());
  std::vector<std::string> args = {orlinde_test::PeerScript("dns_peer.py"), "capture", ZoneFile(), dir.file("cap")};
  // The questions must be passed in table order, because the loop below finds each reply by its
  // index.
  for (const Query& q : queries) args.push_back(q.question);
  const auto run =
      orlinde_test::RunCommand(orlinde_test::ShellQuote(ORLINDE_PYTHON) + " " + orlinde_test::ShellCommand(args));
  // Status 77 means that a needed tool is missing, so it has to be tested before the check for 0,
  // which would turn the skip into a failure.
  if (run.status == 77) GTEST_SKIP() << "unbound, dig or dnspython is not installed (see scripts/setup)";
  ASSERT_EQ(run.status, 0) << "dns_peer.py capture failed";
  for (size_t i = 0; i < std::size(queries); ++i) {
    const Query& q = queries[i];
    const std::string wire = orlinde_test::ReadFile(dir.file("cap/" + std::to_string(i) + ".bin"));
    // A DNS header takes 12 bytes, so a reply of that length or less holds no question to parse.
    ASSERT_GT(wire.size(), 12u) << q.question;
    const auto* pkt = reinterpret_cast<const dnsc_t*>(wire.data());
    const dnsc_t* cur = pkt + 12;
    dns_rr question;
    // The cursor is passed by address: it starts at the question, right after the header, and the
    // parser below takes it over as the start of the answers.
    ASSERT_EQ(dns_getrr(pkt, &cur, pkt + wire.size(), 0, &question), 0) << q.question;
    // The parsed record is built in this stack buffer, aligned for the pointers inside it. It must
    // not be freed; only the copy and the record read back are released at the end of the loop.
    alignas(16) char buf[4096];
    void* parsed = buf;
    dns_parse_fn* parse = dudi_get_parser(q.type, 0);
    ASSERT_NE(parse, nullptr);
    ASSERT_GT(parse(nullptr, nullptr, question.dnsrr_dn, pkt, cur, pkt + wire.size(), &parsed, sizeof buf), 0)
        << q.question;

    // Copy, write, read back.
    DUDI_RR src = parsed, copy = nullptr, back = nullptr;
    ASSERT_EQ(dudi_rr_dup(q.type, &src, &copy), ERBLE_OK) << q.question;
    char* fbuf = nullptr;
    size_t flen = 0;
    FILE* m = open_memstream(&fbuf, &flen);
    // The file is written from the copy and not from the parsed record, so the record read back
    // has passed through both the copy and the file code.
    ASSERT_EQ(dudi_rr_write(q.type, &copy, m), ERBLE_OK) << q.question;
    // The stream has to be closed before fbuf and flen are used, since open_memstream sets them
    // only on a flush or close.
    std::fclose(m);
    FILE* f = fmemopen(fbuf, flen, "rb");
    ASSERT_EQ(dudi_rr_read(q.type, &back, f), ERBLE_OK) << q.question;
    // The reader must stop exactly at the end of what was written; stopping short or running over
    // would misplace a following record.
    EXPECT_EQ(std::ftell(f), static_cast<long>(flen)) << q.question;
    std::fclose(f);
    std::free(fbuf);

    std::vector<std::string> want;
    int min_ttl = 0x7FFFFFFF;
    std::string owner;
    for (const std::string& line : orlinde_test::SplitLines(orlinde_test::ReadFile(dir.file("cap/" + std::to_string(i) + ".py")))) {
      std::istringstream in(line);
      std::string own, ttl, cls, typ, rest;
      in >> own >> ttl >> cls >> typ >> std::ws;
      std::getline(in, rest);
      // The minimum is taken before the type filter, so the TTL of an alias in the same answer
      // counts too: a record is expected to carry the lowest TTL of the whole answer.
      min_ttl = std::min(min_ttl, std::stoi(ttl));
      if (typ != q.py_type) continue;
      // The owner of the matching records can differ from the name asked when an alias was
      // followed, and it is what the record's canonical name is compared with.
      owner = own;
      want.push_back(q.type == ERBLT_DNS_TXT ? JoinTxt(rest) : rest);
    }
    std::sort(want.begin(), want.end());
    ASSERT_FALSE(want.empty()) << q.question;
    for (DUDI_RR r : {copy, back}) {
      EXPECT_EQ(RdataTexts(q.type, r), want) << q.question;
      // The record types share the layout of their head, so the TTL, names and sizes can be read
      // through dns_rr_null whatever the type.
      const auto* head = static_cast<const dns_rr_null*>(r);
      EXPECT_EQ(head->dnsn_ttl, min_ttl) << q.question;
      // The expected name is the question text up to its space: "a.test A" gives "a.test.".
      EXPECT_EQ(Abs(head->dnsn_qname), std::string(q.question, std::strchr(q.question, ' ')) + ".") << q.question;
      if (q.type != ERBLT_DNS_CNAME) {
        EXPECT_EQ(Abs(head->dnsn_cname), owner) << q.question;
      }
      EXPECT_LE(head->dnsn_written, head->dnsn_size);
    }
    EXPECT_EQ(dudi_rr_get_size(&back), dudi_rr_get_size(&copy)) << q.question;
    dudi_rr_free(&copy);
    dudi_rr_free(&back);
  }
}

// Completion of one zone question, as the server thread completes it: the
// slot takes a copy of the result (the resolver reuses its buffer), its
// status, zone and time.
void Complete(dns_ctx* dctx, dns_qhdl*, void* result, unsigned, void* data) {
  auto* arg = static_cast<dudi_cb_arg*>(data);
  DUDI_QUERY_NODE node = arg->node;
  DUDI ctx = node->ctx;
  const int status = dns_get_status(dctx);
  // A cancelled question leaves the node alone: no lock, no count, no state change. The cancel
  // case at the end of the next test expects the state change itself to bring qh_count to 0.
  if (status == DNS_E_CANCEL) return;
  dudi_table_lock(ctx);
  // The question is finished, so its handle must not stay in the slot, where a later cancel could
  // pick it up.
  arg->qh = nullptr;
  --node->qh_count;
  DUDI_TYPE type;
  // The node's key begins with the four bytes of its type. They are copied out because the key is
  // plain bytes with no promise of alignment.
  std::memcpy(&type, dudi_node_key(ctx, node), 4);
  arg->answer.type = (node->flags & ERBLQF_PKT) ? static_cast<DUDI_TYPE>(ERBLT_PKT) : type;
  arg->answer.err_code = dudi_convert_status(status);
  // The zone list is looked up by the type in the key, not by answer.type, which is ERBLT_PKT when
  // the node asked for raw packets.
  const dudi_zones* zl = dudi_zonesmap_list(&ctx->zonesmap, type);
  // n_zone is the question's place in the list of its type; zone_numbs turns it into the zone
  // number that Answers later resolves to a name.
  arg->answer.zone = zl->zone_numbs[arg->n_zone];
  if (result != nullptr && arg->answer.err_code == ERBLE_OK) {
    DUDI_RR r = result;
    const DUDI_ERR rc = dudi_rr_dup(arg->answer.type, &r, &arg->answer.rr);
    // A failed copy replaces the success code, so a slot marked ERBLE_OK after a result has its
    // own record.
    if (rc != ERBLE_OK) arg->answer.err_code = rc;
    arg->answer.actual_size = rc == ERBLE_OK ? dudi_rr_get_size(&arg->answer.rr) : 0;
  }
  ++node->first_count;
  // This relies on qh_count having been lowered above. With two zones the first answer leaves 1
  // and the node becomes ERBLQS_PRESOLVED; the second leaves 0 and it becomes ERBLQS_RESOLVED.
  dudi_table_change_state(ctx, node, node->qh_count == 0 ? ERBLQS_RESOLVED : ERBLQS_PRESOLVED);
  dudi_table_unlock(ctx);
}

// The answers of a node by zone name: "error" or the record texts.
std::map<std::string, std::string> Answers(DUDI d, DUDI_QUERY_NODE n, DUDI_TYPE type) {
  std::map<std::string, std::string> out;
  for (dudi_cb_arg* a = n->cb_args; a != nullptr; a = a->next) {
    const char* zone = dudi_zonesmap_zone(d, a->answer.zone);
    std::string v;
    if (a->answer.err_code != ERBLE_OK) v = "error " + std::to_string(a->answer.err_code);
    // A slot with an error loops over an empty list, so its record pointer is not read.
    for (const std::string& line : a->answer.err_code == ERBLE_OK ? RdataTexts(type, a->answer.rr)
                                                                  : std::vector<std::string>{})
      v += (v.empty() ? "" : "\n") + line;
    // Keying by zone name makes the comparison independent of slot order.
    out[zone == nullptr ? "?" : zone] = v;
  }
  return out;
}

// The plain type whose records a block-list type's answers carry.
DUDI_TYPE RecordType(DUDI_TYPE t) {
  switch (t) {
    case ERBLT_BL_IP:
    case ERBLT_BL_DOM: return ERBLT_DNS_A;
    case ERBLT_BL_IP_TXT: return ERBLT_DNS_TXT;
    default: return t;
  }
}

TEST(DudiLive, NodesSubmittedThroughTheGlueGetTheirAnswers) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";

  DUDI d = nullptr;
  ASSERT_EQ(dudi_init_ext(&d, 16, 1 << 20, 4, 0), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(d, ERBLOPT_TIMEOUT_MSEC, 3000), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(d, ERBLOPT_NTRIES, 3), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(d, ERBLOPT_NXDOM_TTL, 60), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(d, ERBLOPT_MAX_PACKET, 4096), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(d, ERBLT_BL_IP, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(d, ERBLT_BL_IP_TXT, "bl.test"), ERBLE_OK);
  ASSERT_EQ(dudi_add_zone(d, ERBLT_BL_DOM, "rhs.test"), ERBLE_OK);
  // The order of the two domain zones matters: rhs.test gets the first slot of a domain node and
  // bl.test the second, which is checked after submission.
  ASSERT_EQ(dudi_add_zone(d, ERBLT_BL_DOM, "bl.test"), ERBLE_OK);
  // A null server empties the list, so the system's own servers are not asked. The next call then
  // returns 1, the test peer being the only entry.
  ASSERT_EQ(dns_add_serv_s(d->udns_ctx, nullptr), 0);
  const dns_sockaddr sa = dns_engine_test::Loopback(peer.port());
  ASSERT_EQ(dns_add_serv_s(d->udns_ctx, &sa), 1);
  ASSERT_EQ(dudi_open_transport(d), ERBLE_OK);

  const unsigned char addr[4] = {127, 0, 0, 2};
  struct Node {
    DUDI_TYPE type;
    const char* name;  // null: the reverse name of 127.0.0.2
    uint32_t flags;
    // Expected answers by zone name. Plain DNS types had no zone added and come back under "GLOBAL
    // LOOKUP". A missing name gives error 9, while a.test, which exists but has no AAAA record,
    // gives error 11.
    std::map<std::string, std::string> want;
    DUDI_QUERY_NODE node = nullptr;
  } nodes[] = {
      {ERBLT_DNS_A, "A.Test", 0, {{"GLOBAL LOOKUP", "192.0.2.1"}}},
      {ERBLT_DNS_MX, "test.", 0, {{"GLOBAL LOOKUP", "10 mail.test.\n20 mx2.backup.test."}}},
      {ERBLT_DNS_ETXT, "txt.test", 0, {{"GLOBAL LOOKUP", "\"ab\" \"c\"\n\"v=spf1 ip4:192.0.2.0/24 -all\""}}},
      {ERBLT_DNS_A, "missing.test", 0, {{"GLOBAL LOOKUP", "error 9"}}},
      {ERBLT_DNS_AAAA, "a.test", 0, {{"GLOBAL LOOKUP", "error 11"}}},
      {ERBLT_BL_IP, nullptr, 0, {{"bl.test", "127.0.0.2"}}},
      {ERBLT_BL_IP_TXT, nullptr, 0, {{"bl.test", "listed here"}}},
      {ERBLT_BL_DOM, "spam.example", 0, {{"rhs.test", "127.0.0.3"}, {"bl.test", "error 9"}}},
  };
  for (Node& n : nodes) {
    std::vector<unsigned char> dn(DNS_MAXDN);
    if (n.name == nullptr) {
      ASSERT_GT(dudi_dns_a4todn(addr, dn.data(), static_cast<unsigned>(dn.size())), 0u);
    } else {
      const int len = dudi_dns_ptodn(n.name, 0, dn.data(), static_cast<unsigned>(dn.size()));
      ASSERT_GT(len, 0);
    }
    ASSERT_EQ(dudi_table_add(d, n.type, dn.data(), nullptr, 0, nullptr, n.flags, &n.node), ERBLE_OK);
  }
  // The server's part: submit every new node.
  dudi_table_lock(d);
  for (Node& n : nodes) {
    ASSERT_EQ(dudi_submit_query(d, n.node, Complete), ERBLE_OK);
    // No reply can have been handled yet, because the event loop has not run, so there is one open
    // question for each slot.
    EXPECT_EQ(n.node->qh_count, n.node->args_count);
    ASSERT_EQ(dudi_table_change_state(d, n.node, ERBLQS_SUBMITTED), ERBLE_OK);
  }
  // The questions carry the zone after the key's name.
  dudi_cb_arg* second = nodes[7].node->cb_args->next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(dns_dntosp(dns_qdn(second->qh)), "spam.example.bl.test");
  EXPECT_EQ(dns_qtyp(nodes[2].node->cb_args->qh), DNS_T_TXT);
  // The wire type alone does not tell TXT from ETXT; the parser attached to the question does.
  EXPECT_EQ(dns_qparse(nodes[2].node->cb_args->qh), dns_parse_etxt);
  // Complete takes the table lock itself, so the lock is given up before the loop is driven.
  dudi_table_unlock(d);

  auto all_done = [&] {
    for (const Node& n : nodes)
      if (n.node->qh_count != 0) return false;
    return true;
  };
  ASSERT_TRUE(dns_engine_test::Drive(d->udns_ctx, all_done)) << peer.Log();
  for (const Node& n : nodes) {
    EXPECT_EQ(n.node->state, ERBLQS_RESOLVED) << (n.name ? n.name : "reverse");
    EXPECT_EQ(Answers(d, n.node, RecordType(n.type)), n.want)
        << (n.name ? n.name : "reverse");
  }
  // Clients let go: every node returns its slot.
  dudi_table_lock(d);
  for (Node& n : nodes) {
    EXPECT_EQ(dudi_table_unsubscribe_node(d, n.node), ERBLE_OK);  // the server
    EXPECT_EQ(dudi_table_unsubscribe_node(d, n.node), ERBLE_OK);  // the subscriber
  }
  dudi_table_unlock(d);
  EXPECT_EQ(dudi_nactive(d), 0);

  // A node cancelled while its question is out: the resolver lets go of it.
  DUDI_QUERY_NODE late = nullptr;
  unsigned char dn[DNS_MAXDN];
  ASSERT_GT(dudi_dns_ptodn("five.test", 0, dn, sizeof dn), 0);
  ASSERT_EQ(dudi_table_add(d, ERBLT_DNS_A, dn, nullptr, 0, nullptr, 0, &late), ERBLE_OK);
  dudi_table_lock(d);
  // Nothing drives the event loop between here and the state change, so the question is certainly
  // still open when it is cancelled.
  ASSERT_EQ(dudi_submit_query(d, late, Complete), ERBLE_OK);
  EXPECT_EQ(late->qh_count, 1);
  ASSERT_EQ(dudi_table_change_state(d, late, ERBLQS_ERROR), ERBLE_OK);
  EXPECT_EQ(late->qh_count, 0);
  dudi_table_unlock(d);
  // The resolver must have dropped the question as well, or its callback could still run with a
  // slot that is no longer waiting.
  EXPECT_EQ(dns_active(d->udns_ctx), 0);

  dudi_close_transport(d);
  EXPECT_EQ(dudi_free(d), ERBLE_OK);
}

// The same path from a plain C host: options, a zones file, subscriptions,
// submission through the glue and its own poll loop; it exits 0 only when
// every answer is as expected and everything was freed.
TEST(DudiLive, PlainCHost) {
  dns_engine_test::Peer peer(orlinde_test::PeerScript("dns_peer.py"), {"serve", ZoneFile()});
  if (peer.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  orlinde_test::TempDir dir("dudi_c");
  const std::string zones = dir.file("zones.txt");
  // Each section header is followed by its zones, here with CRLF line ends and a blank line
  // between sections. The client expects its domain answers in this order, rhs.test before
  // bl.test.
  ASSERT_TRUE(orlinde_test::WriteFile(zones, "#IP\r\nbl.test\r\n\r\n#DOMAIN\r\nrhs.test\r\nbl.test\r\n"));
  const auto run = orlinde_test::RunCommand(orlinde_test::ShellCommand(
                                                {std::string(ORLINDE_BINARY_DIR) + "/tests/dudi_c_client",
                                                 std::to_string(peer.port()), zones}) +
                                            " 2>&1");
  // The client's standard error was merged into the output, so a failure prints the reasons it
  // gave.
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
