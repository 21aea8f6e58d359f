// Test harness of the header check's DNS conversation: answers the checker's
// questions from a table written here, or from a real peer (unbound and
// python3-spf through tests/tools/mhcheck_answer_peer.py, run as a
// co-process).
#ifndef ORLINDE_TESTS_MHCHECK_ANSWER_HARNESS_H_
#define ORLINDE_TESTS_MHCHECK_ANSWER_HARNESS_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "mhchecklib.h"

namespace mhcheck_test {

// One answer: the record texts, or an SPF result.
struct Answer {
  // Stays empty for an SPF question, and also for a name that was answered but has no records.
  std::vector<std::string> records;
  MHChSPFResT spf = MHChSPFRes_None;
};

// "A example.com", "PTR 192.0.2.7", "SPF example.com 192.0.2.7" for a
// question; empty for a kind that has no public question.
inline std::string QuestionText(const MHChQS &q) {
  // The question type decides which structure qData points to, so the cast must follow it: the
  // five record kinds share one layout, SPF has its own.
  switch (q.qType) {
    case MHChQ_A:
    case MHChQ_MX:
    case MHChQ_NS:
    case MHChQ_PTR:
    case MHChQ_TXT:
      return std::string(mhchecklib_QueryTToStr(q.qType)) + " " +
             static_cast<const MHChQData_RR *>(q.qData)->object;
    case MHChQ_SPF: {
      const auto *s = static_cast<const MHChQData_SPF *>(q.qData);
      return std::string("SPF ") + s->domain + " " + s->IP;
    }
    default:
      return {};
  }
}

inline MHChSPFResT SpfWord(const std::string &w) {
  static const std::map<std::string, MHChSPFResT> words = {
      {"pass", MHChSPFRes_Pass},         {"fail", MHChSPFRes_Fail},
      {"softfail", MHChSPFRes_SoftFail}, {"neutral", MHChSPFRes_Neutral},
      {"none", MHChSPFRes_None},         {"permerror", MHChSPFRes_PermError},
      {"temperror", MHChSPFRes_TempError}};
  // A word outside the table becomes Unknown, which keeps it apart from a real "none" result.
  auto it = words.find(w);
  return it == words.end() ? MHChSPFRes_Unknown : it->second;
}

// An empty optional means that no answer could be obtained, while an Answer without records is a
// valid reply that Feed still passes on.
class Answerer {
 public:
  virtual ~Answerer() = default;
  virtual std::optional<Answer> Ask(const std::string &question) = 0;
};

// Answers from a table; a question without a row has no records.
class TableAnswerer : public Answerer {
 public:
  explicit TableAnswerer(std::map<std::string, Answer> rows) : rows_(std::move(rows)) {}
  std::optional<Answer> Ask(const std::string &question) override {
    auto it = rows_.find(question);
    return it == rows_.end() ? Answer{} : it->second;
  }

 private:
  std::map<std::string, Answer> rows_;
};

// Answers through mhcheck_answer_peer.py over two pipes.
class PeerAnswerer : public Answerer {
 public:
  explicit PeerAnswerer(const std::string &zone) {
    // The child reads questions from `in` and writes answers to `out`; index 0 is the read end of
    // each pipe, index 1 the write end.
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    // If fork fails, pid_ stays -1, the read below meets end of file, ready_ remains false and the
    // destructor waits for nobody.
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      // If the child kept its copy of this write end, its standard input would never reach end of
      // file after the parent closes its side.
      close(in[1]);
      close(out[0]);
      close(out[1]);
      const std::string script = orlinde_test::PeerScript("mhcheck_answer_peer.py");
      execl(ORLINDE_PYTHON, ORLINDE_PYTHON, script.c_str(), zone.c_str(), static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading from a dead child would block instead of
    // returning end of file.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    // Blocks until the peer has written its first line or has exited.
    ready_ = ReadLine() == "READY";
  }
  ~PeerAnswerer() override {
    // Closing the question pipe comes before waitpid, so a peer that reads until end of input can
    // finish; waiting first could hang.
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  // A copy would close the same streams and wait for the same child twice.
  PeerAnswerer(const PeerAnswerer &) = delete;
  PeerAnswerer &operator=(const PeerAnswerer &) = delete;

  bool ready() const { return ready_; }

  std::optional<Answer> Ask(const std::string &question) override {
    if (!ready_) return std::nullopt;
    std::fprintf(to_, "%s\n", question.c_str());
    // Without the flush the question could stay in the stdio buffer while both sides wait for each
    // other.
    std::fflush(to_);
    const std::string line = ReadLine();
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        fields.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (fields.empty()) return std::nullopt;
    Answer a;
    if (fields[0] == "SPF" && fields.size() == 2) {
      a.spf = SpfWord(fields[1]);
      return a;
    }
    // Covers an error reply as well as the empty line that a closed pipe produces.
    if (fields[0] != "OK") return std::nullopt;
    a.records.assign(fields.begin() + 1, fields.end());
    return a;
  }

 private:
  std::string ReadLine() {
    std::string s;
    if (from_ == nullptr) return s;
    // An int, so that EOF stays distinct from every byte value.
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') s.push_back(static_cast<char>(c));
    return s;
  }

  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
  bool ready_ = false;
};

// Feeds the answer of question `q` to a DNS context. False when the
// answerer has none or the context refuses it.
inline bool Feed(PMHChDNSCtxS ctx, const MHChQS &q, Answerer &answerer) {
  const std::string text = QuestionText(q);
  if (text.empty()) return false;
  const std::optional<Answer> a = answerer.Ask(text);
  if (!a) return false;
  if (q.qType == MHChQ_SPF) {
    const auto *s = static_cast<const MHChQData_SPF *>(q.qData);
    return mhchecklib_add_spf_check_result_pr(ctx, s->domain, s->IP, a->spf) == MHCheck_Ok;
  }
  std::vector<const char *> recs;
  // These pointers refer to strings owned by the answer, which outlives the call below.
  for (const std::string &r : a->records) recs.push_back(r.c_str());
  const char *object = static_cast<const MHChQData_RR *>(q.qData)->object;
  // The question type is cast straight to the record type, so both enumerations must use the same
  // values for these kinds.
  return mhchecklib_add_dns_pr(ctx, object, recs.data(), static_cast<unsigned>(recs.size()),
                               static_cast<DNSRRT>(q.qType)) == MHCheck_Ok;
}

// The answers of tests/data/mhcheck/sauth.conf that the chains ask for.
inline std::map<std::string, Answer> SauthTable() {
  // Each key must equal the text that QuestionText builds, down to the single spaces; a mismatch
  // would silently become an empty answer.
  std::map<std::string, Answer> t;
  t["A example.com"] = {{"192.0.2.10"}};
  t["MX example.com"] = {{"mail.example.com"}};
  t["A mail.example.com"] = {{"192.0.2.21"}};
  t["A example.net"] = {{"198.51.100.5"}};
  t["MX example.net"] = {{"mx.example.net"}};
  t["A mx.example.net"] = {{"198.51.100.25"}};
  t["A example.org"] = {{"203.0.113.7"}};
  t["MX example.org"] = {{"mx.example.org"}};
  t["A mx.example.org"] = {{"203.0.113.8"}};
  t["PTR 192.0.2.21"] = {{"mail.example.com"}};
  t["PTR 203.0.113.8"] = {{"mx.example.org"}};
  t["PTR 198.51.100.25"] = {{"mx.example.net"}};
  // dyn-77.example.net has no A row, so looking this name up again yields no address, unlike the
  // three mail hosts above.
  t["PTR 198.51.100.77"] = {{"dyn-77.example.net"}};
  // SPF rows leave the records empty and set the result, which is the only part Feed passes on for
  // them.
  t["SPF example.com 192.0.2.21"] = {{}, MHChSPFRes_Pass};
  t["SPF example.com 203.0.113.50"] = {{}, MHChSPFRes_Fail};
  t["SPF example.com 198.51.100.77"] = {{}, MHChSPFRes_Fail};
  t["SPF example.org 203.0.113.8"] = {{}, MHChSPFRes_Pass};
  t["SPF example.net 198.51.100.25"] = {{}, MHChSPFRes_Pass};
  return t;
}

}  // namespace mhcheck_test

#endif  // ORLINDE_TESTS_MHCHECK_ANSWER_HARNESS_H_
