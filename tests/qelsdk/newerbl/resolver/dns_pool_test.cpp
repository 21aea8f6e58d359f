// Server entries and requests: pools, sorted and use-order server lists,
// the requests of a query and the deadline they give it, moves between
// tries, dropping requests with and without a statistics query, and the
// request table.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns_ctx_internal.h"

namespace {

// The address is written in its IPv4 form whatever `family` says, so a call with AF_INET6 differs
// from an IPv4 one in the family field alone. The result of inet_pton is not checked: `ip` has to
// be a valid dotted quad. A port of 0 is kept as 0 here, and the tests rely on the list code to
// turn it into 53.
dns_sockaddr Sa(const char* ip, int port = 0, int family = AF_INET) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = static_cast<sa_family_t>(family);
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

// Sixteen characters hold the longest dotted quad, 15 characters, and its terminating zero.
std::string Text(const dns_serv* s) {
  char t[16];
  inet_ntop(AF_INET, &s->dnsv_sa.sin.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(s->dnsv_sa.sin.sin_port));
}

// `list` points at the last entry of a ring linked through dnsv_ulink, or is null for an empty
// list, which gives an empty vector. dns_ulist_next ends the walk with null after one round.
std::vector<std::string> UseOrder(dns_serv* list) {
  std::vector<std::string> out;
  for (dns_serv* s = dns_ulist_first(list); s != nullptr; s = dns_ulist_next(list, s)) out.push_back(Text(s));
  return out;
}

// Walks the other chain of the same entries, the one kept in order of address and then port, so
// that a test can compare both orders of one fill.
std::vector<std::string> Sorted(dns_serv* list) {
  std::vector<std::string> out;
  for (dns_serv* s = dns_svlist_first(list); s != nullptr; s = dns_svlist_next(list, s)) out.push_back(Text(s));
  return out;
}

class DnsPool : public ::testing::Test {
 protected:
  // The query table is set up before the query is made, since the tests schedule it there. When an
  // assertion fails early q_ stays null, which TearDown allows for.
  void SetUp() override {
    ctx_ = dns_new(nullptr);
    ASSERT_NE(ctx_, nullptr);
    dns_reset(ctx_);
    ASSERT_EQ(dns_qtable_init(&ctx_->dnsc_qtable, ctx_), 0);
    dnsc_t dn[DNS_MAXDN];
    ASSERT_GT(dns_ptodn("q.example", 0, dn, sizeof dn, nullptr), 0);
    q_ = dns_query_new(ctx_, 0, DNS_C_IN, DNS_T_A, dn);
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    // The order matters: the query leaves the table while it is still valid, its requests go
    // before the servers they point to, and the query itself goes last. DNS_DROPSTAT keeps
    // dns_query_dropall from making a new statistics query out of whatever requests a test left
    // behind.
    if (q_ != nullptr) {
      dns_qtable_unschedule(&ctx_->dnsc_qtable, q_);
      q_->dnsq_flags |= DNS_DROPSTAT;
      dns_query_dropall(ctx_, q_, 0);
      dns_query_freeserv(ctx_, q_);
      dns_query_free(ctx_, q_);
    }
    dns_destroy(ctx_);  // frees statistics queries left in the table
  }

  // A request to `server` (an entry of the query's lists) due at `deadline`.
  dns_request* Request(dns_serv* server, dns_timeval deadline, uint16_t id = 1) {
    dns_request* r = dns_request_new(&ctx_->dnsc_rpool);
    EXPECT_NE(r, nullptr);
    // Server and deadline have to be set before dns_query_radd, which counts the request in the
    // server's dnsv_nref and brings the query's deadline forward if this one is earlier. The
    // request belongs to the query from then on.
    r->dnsr_serv = server;
    r->dnsr_deadline = deadline;
    r->dnsr_id = id;
    dns_query_radd(ctx_, q_, r);
    return r;
  }

  // Fills the query's servers not yet asked from addresses, in order.
  void Servers(const std::vector<const char*>& ips) {
    std::vector<dns_sockaddr> sas;
    for (const char* ip : ips) sas.push_back(Sa(ip, 53));
    dns_serv* sorted = nullptr;
    // The null rotation index keeps the order of `ips`. The entries end up in two chains, the
    // sorted one and dnsq_nserv, and the sorted one is taken apart afterwards so that only the
    // query's list still holds them.
    ASSERT_GE(dns_query_fillserv_(ctx_, sas.data(), static_cast<int>(sas.size()), nullptr, &sorted, &q_->dnsq_nserv),
              0);
    dns_svlist_disjoin(&sorted);
  }

  // Moves the first server not yet asked to the used ones (most recent
  // first), as sending to it does.
  dns_serv* Use() {
    // dnsq_nserv points at the last entry, whose link leads to the first one. There has to be at
    // least one server not yet asked, as the pointer is followed without a test.
    dns_serv* tail = q_->dnsq_nserv;
    dns_serv* s = tail->dnsv_ulink;
    // An entry linked to itself is the only one, so taking it out leaves the list empty.
    if (s == tail) {
      q_->dnsq_nserv = nullptr;
    } else {
      tail->dnsv_ulink = s->dnsv_ulink;
    }
    // The first used server becomes a ring of one.
    if (q_->dnsq_userv == nullptr) {
      s->dnsv_ulink = s;
      q_->dnsq_userv = s;
    } else {
      // Linking behind the last entry puts `s` at the front while dnsq_userv stays where it is.
      // Using servers 1, 2 and 3 in turn leaves it at 1, and a walk from its link gives 3, 2, 1.
      s->dnsv_ulink = q_->dnsq_userv->dnsv_ulink;
      q_->dnsq_userv->dnsv_ulink = s;
    }
    return s;
  }

  dns_ctx* ctx_ = nullptr;
  dns_query* q_ = nullptr;
};

TEST_F(DnsPool, PoolsServeChunksOfEightAndReuse) {
  std::vector<dns_serv*> servs;
  // Eight entries fill the first chunk and the ninth needs another, hence the two chunks counted
  // below.
  for (int i = 0; i < 9; ++i) servs.push_back(dns_serv_new(&ctx_->dnsc_svpool));
  EXPECT_EQ(dns_nserver(ctx_), 9u);
  int chunks = 0;
  for (dns_chunk* c = ctx_->dnsc_svpool.dnsvl_chunks; c != nullptr; c = c->next) ++chunks;
  EXPECT_EQ(chunks, 2);
  // A leftover value in the freed entry shows below that dns_serv_new clears an entry it hands out
  // again.
  servs[3]->dnsv_nref = 5;
  dns_serv_free(&ctx_->dnsc_svpool, servs[3]);
  dns_serv_free(&ctx_->dnsc_svpool, servs[5]);
  EXPECT_EQ(dns_serv_new(&ctx_->dnsc_svpool), servs[5]);  // last freed first
  dns_serv* again = dns_serv_new(&ctx_->dnsc_svpool);
  EXPECT_EQ(again, servs[3]);
  EXPECT_EQ(again->dnsv_nref, 0u);  // handed out zeroed
  // Entries 3 and 5 were both handed out again above, so each of the nine pointers is in use once
  // more and is freed exactly once.
  for (dns_serv* s : servs) dns_serv_free(&ctx_->dnsc_svpool, s);
  EXPECT_EQ(dns_nserver(ctx_), 0u);

  dns_request* a = dns_request_new(&ctx_->dnsc_rpool);
  dns_request* b = dns_request_new(&ctx_->dnsc_rpool);
  dns_request_free(&ctx_->dnsc_rpool, a);
  dns_request_free(&ctx_->dnsc_rpool, b);
  EXPECT_EQ(dns_nrequest(ctx_), 0u);
  // Requests are reused in the order freed: the seven fresh ones of the
  // chunk were queued before them.
  std::vector<dns_request*> rs;
  // Taking a and b left six of the chunk's eight requests unused. The first six calls hand those
  // out, so a and b come back as rs[6] and rs[7]. Servers, in contrast, come back last freed
  // first.
  for (int i = 0; i < 8; ++i) rs.push_back(dns_request_new(&ctx_->dnsc_rpool));
  EXPECT_EQ(rs[6], a);
  EXPECT_EQ(rs[7], b);
  for (dns_request* r : rs) dns_request_free(&ctx_->dnsc_rpool, r);
}

TEST_F(DnsPool, FillingServerLists) {
  const dns_sockaddr a = Sa("192.0.2.1"), b = Sa("192.0.2.2"), a5353 = Sa("192.0.2.1", 5353);
  const dns_sockaddr v6 = Sa("192.0.2.3", 53, AF_INET6), c = Sa("192.0.2.4");
  struct Case {
    const char* what;
    std::vector<dns_sockaddr> sas;
    int added;
    std::vector<std::string> use, sorted;
  };
  // `use` keeps the order of the array and `sorted` goes by address and then port, so the two
  // differ when 5353 comes before the default 53. In the third case c is not added although it is
  // IPv4, because reading stops at v6.
  const Case kCases[] = {
      {"duplicates", {a, b, a}, 2, {"192.0.2.1:53", "192.0.2.2:53"}, {"192.0.2.1:53", "192.0.2.2:53"}},
      {"ports", {a5353, a}, 2, {"192.0.2.1:5353", "192.0.2.1:53"}, {"192.0.2.1:53", "192.0.2.1:5353"}},
      {"other family ends the array", {b, a, v6, c}, 2, {"192.0.2.2:53", "192.0.2.1:53"}, {"192.0.2.1:53", "192.0.2.2:53"}},
      {"other family first", {v6, a}, 0, {}, {}},
  };
  for (const Case& k : kCases) {
    dns_serv* sorted = nullptr;
    dns_serv* use = nullptr;
    // The length is given in bytes, 16 for an entry: three entries are 48 bytes, and with one
    // duplicate two servers are added.
    EXPECT_EQ(dns_query_fillserv(ctx_, k.sas.data(), static_cast<unsigned>(k.sas.size() * 16), &sorted, &use), k.added)
        << k.what;
    EXPECT_EQ(UseOrder(use), k.use) << k.what;
    EXPECT_EQ(Sorted(sorted), k.sorted) << k.what;
    // Both lists link the same entries, so freeing through the sorted one is enough, and `use`
    // must not be followed after it.
    dns_svlist_free(ctx_, &sorted);
  }
  // A packed array cut inside an entry ends before it.
  const dns_sockaddr two[] = {a, b};
  dns_serv* sorted = nullptr;
  // 31 bytes hold one whole entry of 16 and 15 bytes of the next, so one server is added. The
  // use-order list is optional and may be null.
  EXPECT_EQ(dns_query_fillserv(ctx_, two, 31, &sorted, nullptr), 1);
  dns_svlist_free(ctx_, &sorted);
  EXPECT_EQ(dns_nserver(ctx_), 0u);
}

TEST_F(DnsPool, RotationMovesTheFirstServer) {
  const dns_sockaddr sas[] = {Sa("10.0.0.1", 53), Sa("10.0.0.2", 53), Sa("10.0.0.3", 53)};
  const std::vector<std::string> kFirst = {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "10.0.0.1:53"};
  int32_t rr = 0;
  for (const std::string& want : kFirst) {
    dns_serv* sorted = nullptr;
    dns_serv* use = nullptr;
    ASSERT_EQ(dns_query_fillserv_(ctx_, sas, 3, &rr, &sorted, &use), 3);
    EXPECT_EQ(UseOrder(use).front(), want);
    EXPECT_EQ(UseOrder(use).size(), 3u);
    dns_svlist_free(ctx_, &sorted);
  }
  rr = 7;  // out of range: starts at 0
  dns_serv* sorted = nullptr;
  dns_serv* use = nullptr;
  // With three servers the index 7 is taken as 0, and the call leaves 1 behind for the next one.
  ASSERT_EQ(dns_query_fillserv_(ctx_, sas, 3, &rr, &sorted, &use), 3);
  EXPECT_EQ(UseOrder(use).front(), "10.0.0.1:53");
  EXPECT_EQ(rr, 1);
  dns_svlist_free(ctx_, &sorted);
}

TEST_F(DnsPool, AddingExplicitServers) {
  const dns_sockaddr a = Sa("192.0.2.1", 53), b = Sa("192.0.2.2", 53);
  EXPECT_EQ(dns_query_addserv(ctx_, q_, &a), 1);
  EXPECT_EQ(dns_query_addserv(ctx_, q_, &b), 1);
  // The result counts the servers added, so an address already in the list gives 0 and leaves the
  // list as it was.
  EXPECT_EQ(dns_query_addserv(ctx_, q_, &a), 0);
  EXPECT_EQ(UseOrder(q_->dnsq_nserv), (std::vector<std::string>{"192.0.2.1:53", "192.0.2.2:53"}));
  // This has the address and port of `a` and another family, so the error shows that the family is
  // looked at before the search for duplicates.
  const dns_sockaddr v6 = Sa("192.0.2.1", 53, AF_INET6);
  EXPECT_EQ(dns_query_addserv(ctx_, q_, &v6), DNS_E_AFNOSUP);
}

TEST_F(DnsPool, RequestsSetTheQueryDeadline) {
  Servers({"192.0.2.1", "192.0.2.2"});
  dns_gettimeofday(&q_->dnsq_stime);
  const dns_timeval now = q_->dnsq_stime;
  // The query is in the table before it has a request, so the calls below change the deadline of a
  // scheduled query.
  dns_qtable_schedule(&ctx_->dnsc_qtable, q_, 0);
  dns_serv* s1 = dns_ulist_first(q_->dnsq_nserv);
  // The later deadline is added first: the second request has to pull the query's deadline from 5
  // s to 3 s, and deleting it has to find the 5 s of the remaining one again.
  dns_request* r5 = Request(s1, dns_timeadd_msec_w(now, 5000));
  dns_request* r3 = Request(s1, dns_timeadd_msec_w(now, 3000));
  EXPECT_EQ(s1->dnsv_nref, 2u);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_timeadd_msec_w(now, 3000)), 0);
  EXPECT_EQ(dns_qtable_first(&ctx_->dnsc_qtable), q_);
  dns_query_rdel(ctx_, q_, r3);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_timeadd_msec_w(now, 5000)), 0);
  EXPECT_EQ(dns_nrequest(ctx_), 1u);
  // Writing the deadline into the request changes nothing in the query. dns_query_rmove has to
  // follow to put the request in its new place and update the query.
  r5->dnsr_deadline = dns_timeadd_msec_w(now, 1000);
  dns_query_rmove(ctx_, q_, r5);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_timeadd_msec_w(now, 1000)), 0);
  dns_query_rdel(ctx_, q_, r5);
  // Without requests the query has no deadline, which is written as zero, and the server's count
  // is back at 0.
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_tv_zero), 0);
  EXPECT_EQ(s1->dnsv_nref, 0u);

  // The query's life time bounds a later request: started 1 s ago with
  // 2000 ms to live, a request due in 4 s gives a deadline 1 s from now.
  const dns_timeval maxtime = {2, 0};
  ASSERT_EQ(dns_set_opt(ctx_, DNS_OPT_MAXTIME, &maxtime, sizeof maxtime), 0);
  q_->dnsq_stime = dns_timeadd_msec_w(now, -1000);
  dns_request* r4 = Request(s1, dns_timeadd_msec_w(now, 4000));
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_timeadd_msec_w(now, 1000)), 0);
  (void)r4;

  // An inactive query is due at the end of its life: the start at -1000 ms plus 2000 ms gives 1000
  // ms after `now`. Reactivating clears that deadline again.
  dns_query_inactivate(ctx_, q_);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_timeadd_msec_w(now, 1000)), 0);
  EXPECT_EQ(dns_qtable_inactive(&ctx_->dnsc_qtable), 1u);
  dns_query_reactivate(ctx_, q_);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_tv_zero), 0);
  EXPECT_EQ(dns_qtable_active(&ctx_->dnsc_qtable), 1u);
  // An infinite start time has to give an infinite deadline, without the 2 s being added to it.
  q_->dnsq_stime = dns_tv_infinite;
  dns_query_inactivate(ctx_, q_);
  EXPECT_EQ(dns_timecmp_w(q_->dnsq_deadline, dns_tv_infinite), 0);
}

TEST_F(DnsPool, NextTryAndRetry) {
  Servers({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
  dns_serv* a = Use();
  Use();
  Use();
  // Three marks on one server tell apart what dns_query_nextry and dns_query_retry clear.
  a->dnsv_hskip = a->dnsv_tc512 = a->dnsv_sskip = 1;
  q_->dnsq_nbest = 2;
  EXPECT_EQ(UseOrder(q_->dnsq_userv), (std::vector<std::string>{"10.0.0.3:53", "10.0.0.2:53", "10.0.0.1:53"}));
  // The used servers are turned round from 3, 2, 1 to 1, 2, 3 and put ahead of 4, which was not
  // asked yet, so the new try asks in the original order.
  dns_query_nextry(q_);
  EXPECT_EQ(UseOrder(q_->dnsq_nserv),
            (std::vector<std::string>{"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53", "10.0.0.4:53"}));
  EXPECT_EQ(q_->dnsq_userv, nullptr);
  EXPECT_EQ(q_->dnsq_try, 1u);
  EXPECT_EQ(q_->dnsq_nbest, 0u);
  EXPECT_EQ(a->dnsv_hskip, 1u);  // kept by a new try

  Use();
  // Going back to the start of the query clears dnsv_hskip and dnsv_tc512, while dnsv_sskip
  // outlives even this.
  dns_query_retry(ctx_, q_);
  EXPECT_EQ(q_->dnsq_try, 0u);
  EXPECT_EQ(a->dnsv_hskip, 0u);
  EXPECT_EQ(a->dnsv_tc512, 0u);
  EXPECT_EQ(a->dnsv_sskip, 1u);
  EXPECT_EQ(UseOrder(q_->dnsq_nserv).front(), "10.0.0.1:53");
  dns_query_freeserv(ctx_, q_);
  EXPECT_EQ(q_->dnsq_nserv, nullptr);
  // No entry is left in the pool, so none was lost while moving between the two lists.
  EXPECT_EQ(dns_nserver(ctx_), 0u);
}

TEST_F(DnsPool, DroppingRequests) {
  const dns_timeval later = {2000000000, 0};
  for (int mode = 0; mode < 4; ++mode) {
    // 0: statistics off; 1: on, DNS_DROPSTAT set; 2: on, copies; 3: on, moves.
    SCOPED_TRACE(mode);
    // A size of 0 turns the server statistics off, and dns_bsc_insupd then returns null, hence the
    // tests of `st` below.
    uint32_t size = mode == 0 ? 0 : 10;
    ASSERT_EQ(dns_set_opt(ctx_, DNS_OPT_BSC_SIZE, &size, sizeof size), 0);
    Servers({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    dns_serv* used = Use();
    dns_bsc_info* st = dns_bsc_insupd(&ctx_->dnsc_bsc, &used->dnsv_sa);
    if (st != nullptr) dns_bsc_request(st);
    // Two requests to one server give it a count of 2, and their different deadlines show which
    // one the statistics query takes over.
    Request(used, later, 10);
    Request(used, dns_timeval{later.tv_sec + 1, 0}, 11);
    q_->dnsq_flags = mode == 1 ? DNS_DROPSTAT : 0;
    const uint32_t before = dns_active(ctx_);
    // A last argument of 1 keeps the servers with the query, so the statistics query gets copies.
    // With 0 the used entry itself moves over.
    dns_query_dropall(ctx_, q_, mode == 2 ? 1 : 0);
    EXPECT_TRUE(dns_dl_empty(&q_->dnsq_requests));
    EXPECT_EQ(used->dnsv_nref, mode == 3 ? 2u : 0u);  // a moved entry keeps its count
    if (mode >= 2) {
      ASSERT_EQ(dns_active(ctx_), before + 1);
      dns_query* sq = dns_qtable_last(&ctx_->dnsc_qtable);
      EXPECT_EQ(sq->dnsq_flags, DNS_STAT);
      EXPECT_EQ(dns_timecmp_w(sq->dnsq_stime, dns_tv_infinite), 0);
      // The deadline is the earlier of the two requests, `later` rather than one second after it.
      EXPECT_EQ(dns_timecmp_w(sq->dnsq_deadline, later), 0);
      EXPECT_EQ(dns_nrequest(ctx_), mode == 2 ? 2u : 4u);  // with those of mode 2
      ASSERT_EQ(UseOrder(sq->dnsq_userv), (std::vector<std::string>{"10.0.0.1:53"}));
      dns_serv* copy = dns_ulist_first(sq->dnsq_userv);
      EXPECT_EQ(copy->dnsv_nref, 2u);
      // The list is a ring closed by its head inside the query, so the walk ends on reaching the
      // head, which is not part of a request.
      for (dns_dlink* l = sq->dnsq_requests.next; l != &sq->dnsq_requests; l = l->next) {
        const dns_request* r = DNS_CONTAINER(l, dns_request, dnsr_qlink);
        EXPECT_EQ(r->dnsr_q, sq);
        EXPECT_EQ(r->dnsr_serv, copy);
      }
      if (mode == 2) {
        EXPECT_NE(copy, used);  // the query keeps its own entry
        EXPECT_EQ(UseOrder(q_->dnsq_userv), (std::vector<std::string>{"10.0.0.1:53"}));
      } else {
        EXPECT_EQ(copy, used);  // moved out of the query's lists
        EXPECT_EQ(q_->dnsq_userv, nullptr);
      }
      EXPECT_EQ(st->ibsc_noup, 1u);  // the server still awaits a reply
    } else {
      EXPECT_EQ(dns_active(ctx_), before);
      EXPECT_EQ(dns_nrequest(ctx_), 0u);
      if (st != nullptr) {
        EXPECT_EQ(st->ibsc_noup, 0u);
      }
    }
    // The next mode fills the lists anew. After mode 3 only the two servers never asked are left
    // to free here.
    dns_query_freeserv(ctx_, q_);
  }
  // Closing frees the statistics queries with their requests and servers.
  dns_close(ctx_);
  EXPECT_EQ(dns_nrequest(ctx_), 0u);
  EXPECT_EQ(dns_nserver(ctx_), 0u);
}

TEST_F(DnsPool, RequestTable) {
  dns_rtable rt;
  std::memset(&rt, 0, sizeof rt);
  EXPECT_EQ(dns_rtable_init(&rt, 0), DNS_E_INVAL);
  EXPECT_EQ(dns_rtable_init(nullptr, 4), DNS_E_INVAL);
  ASSERT_EQ(dns_rtable_init(&rt, 4), 0);
  Servers({"10.0.0.1", "10.0.0.2"});
  dns_serv* s1 = dns_ulist_first(q_->dnsq_nserv);
  dns_serv* s2 = dns_ulist_next(q_->dnsq_nserv, s1);
  // Identifiers of one bucket (all multiples of 4) in mixed order, with
  // duplicates from both ends of the bucket's range.
  const uint16_t kIds[] = {40000, 8, 64000, 8, 20000, 40000, 4, 65532};
  std::vector<dns_request*> rs;
  // Even indexes go to s1 and odd ones to s2. Identifier 40000 is thus used once with each server
  // (rs[0] and rs[5]), while both requests with 8 (rs[1] and rs[3]) go to s2.
  for (uint16_t id : kIds) {
    dns_request* r = Request(rs.size() % 2 == 0 ? s1 : s2, dns_timeval{100, 0}, id);
    dns_rtable_insert(&rt, r);
    rs.push_back(r);
  }
  EXPECT_EQ(dns_rtable_count(&rt), 8u);
  std::vector<uint16_t> order;
  for (dns_dlink* l = rt.dnsrt_buckets[0].next; l != &rt.dnsrt_buckets[0]; l = l->next)
    order.push_back(DNS_CONTAINER(l, dns_request, dnsr_rtlink)->dnsr_id);
  EXPECT_EQ(order, (std::vector<uint16_t>{4, 8, 8, 20000, 40000, 40000, 64000, 65532}));

  const dns_sockaddr a1 = s1->dnsv_sa, a2 = s2->dnsv_sa;
  // A null name and a type and class of 0 leave those parts of the question unchecked. Of two
  // equal matches the one inserted first is found.
  EXPECT_EQ(dns_rtable_search(&rt, 8, &a2, nullptr, 0, 0), rs[1]);
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a1, nullptr, 0, 0), rs[0]);
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a2, nullptr, 0, 0), rs[5]);
  dnsc_t upper[DNS_MAXDN], other[DNS_MAXDN];
  ASSERT_GT(dns_ptodn("Q.EXAMPLE", 0, upper, sizeof upper, nullptr), 0);
  ASSERT_GT(dns_ptodn("other.example", 0, other, sizeof other, nullptr), 0);
  // Names are compared without regard to case, so the upper-case form matches the query's
  // q.example.
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a1, upper, DNS_T_A, DNS_C_IN), rs[0]);
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a1, other, 0, 0), nullptr);
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a1, nullptr, DNS_T_MX, 0), nullptr);
  // 12 falls into the filled bucket but is not in it, and 2 falls into bucket 2, which is empty.
  EXPECT_EQ(dns_rtable_search(&rt, 12, &a1, nullptr, 0, 0), nullptr);
  EXPECT_EQ(dns_rtable_search(&rt, 2, &a1, nullptr, 0, 0), nullptr);

  dns_rtable_remove(&rt, rs[0]);
  EXPECT_EQ(dns_rtable_count(&rt), 7u);
  EXPECT_EQ(dns_rtable_search(&rt, 40000, &a1, nullptr, 0, 0), nullptr);
  rs[1]->dnsr_q = nullptr;  // a detached request never matches: the next one does
  EXPECT_EQ(dns_rtable_search(&rt, 8, &a2, nullptr, 0, 0), rs[3]);
  // The pointer is put back before the fixture drops the query's requests.
  rs[1]->dnsr_q = q_;
  // The address of `rt` is just a value other than null, so that the loop below can see which
  // requests dns_rtable_free has cleared.
  for (dns_request* r : rs) r->dnsr_s = reinterpret_cast<struct dns_sock*>(&rt);
  dns_rtable_free(&rt);
  EXPECT_EQ(dns_rtable_count(&rt), 0u);
  // Every request still in the table is detached from its socket.
  for (size_t i = 1; i < rs.size(); ++i) EXPECT_EQ(rs[i]->dnsr_s, nullptr) << i;
  // rs[0] left the table above; its stand-in socket must not reach the
  // transport when the fixture drops the query's requests.
  rs[0]->dnsr_s = nullptr;
}

}  // namespace
