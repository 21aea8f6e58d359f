#include "scoring/olrulepassstate.h"

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace Orlinde {

namespace {

using HitNode = std::map<int, int>::node_type;

// Nodes a thread keeps at most: the hits of a few messages that hit many
// rules, a few hundred kilobytes.
constexpr size_t kKeptHitNodes = 4096;

// The thread's kept nodes; released with the thread.
thread_local std::vector<HitNode> tKeptHitNodes;

}  // namespace

OLRulePassState::~OLRulePassState() {
  std::vector<HitNode>& kept = tKeptHitNodes;
  if (ruleHits.empty() || kept.size() >= kKeptHitNodes) return;
  try {
    // Reserved once, so the pushes below never allocate.
    if (kept.capacity() < kKeptHitNodes) kept.reserve(kKeptHitNodes);
  } catch (...) {
    return;  // the map frees its nodes itself
  }
  while (!ruleHits.empty() && kept.size() < kKeptHitNodes) {
    kept.push_back(ruleHits.extract(ruleHits.begin()));
  }
}

int& OLRulePassState::hitEntry(int id) {
  const auto at = ruleHits.lower_bound(id);
  if (at != ruleHits.end() && at->first == id) return at->second;
  std::vector<HitNode>& kept = tKeptHitNodes;
  if (kept.empty()) return ruleHits.emplace_hint(at, id, 0)->second;
  HitNode node = std::move(kept.back());
  kept.pop_back();
  node.key() = id;
  node.mapped() = 0;
  // `at` is the entry after `id`: the insertion takes no second descent.
  return ruleHits.insert(at, std::move(node))->second;
}

}  // namespace Orlinde
