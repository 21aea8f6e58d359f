// The red-black tree against std::multimap in a randomized model test, with
// the red-black invariants checked after every change.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "dns.h"

namespace {

// The tree stores bare nodes and owns nothing. The storage of an Item must therefore stay at one
// address from insert() until the node is erased or the tree is dropped.
struct Item {
  dns_rb_node node;  // first member: the node's address is the item's
  int key;
  int serial;  // insertion order among equal keys
};

// The cast holds only while `node` sits at offset 0 of Item; a field placed before it would shift
// each key and serial read through here.
Item* item_of(dns_rb_node* n) { return reinterpret_cast<Item*>(n); }
// One word holds both the parent's address and flag bits, so the two low bits are masked off
// before it is used as a pointer. This needs nodes aligned to at least 4 bytes.
dns_rb_node* parent_of(const dns_rb_node* n) {
  return reinterpret_cast<dns_rb_node*>(n->rb_parent & ~dns_wsize_t{3});
}
// Bit 0 set means black. Null children count as black, so callers can test a child without
// checking first that it exists.
bool black(const dns_rb_node* n) { return n == nullptr || (n->rb_parent & 1) != 0; }

// Links `it` the way the resolver does: equal keys go right.
void insert(dns_rb_root* root, Item* it) {
  // `link` points at the pointer slot to be filled, not at a node. An empty tree then needs no
  // special case, because the slot is the root pointer itself.
  dns_rb_node** link = &root->rb_node;
  dns_rb_node* parent = nullptr;
  while (*link != nullptr) {
    parent = *link;
    link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
  }
  // An aligned address has its low bits clear, so storing it unchanged also colours the node red.
  // Parent and children must be set before the rebalancing call, which starts from a node already
  // linked in.
  it->node.rb_parent = reinterpret_cast<dns_wsize_t>(parent);  // red
  it->node.rb_left = it->node.rb_right = nullptr;
  *link = &it->node;
  dns_rb_insert_color(&it->node, root);
}

// Checks parent links, colours and black heights below n; returns the
// black height, or -1 after recording a failure.
int check(const dns_rb_node* n, const dns_rb_node* parent, int* height) {
  if (n == nullptr) {
    *height = 0;
    // A null link counts as one black level, so an empty tree yields 1. Callers can then demand a
    // result above 0 even after the last item is erased.
    return 1;
  }
  if (parent_of(n) != parent) {
    ADD_FAILURE() << "parent link broken at key " << item_of(const_cast<dns_rb_node*>(n))->key;
    return -1;
  }
  // This records a failure but lets the descent continue, unlike the other checks, which return
  // -1.
  if ((n->rb_parent & 2) != 0) ADD_FAILURE() << "bit 1 of the parent field is set";
  if (!black(n) && (!black(n->rb_left) || !black(n->rb_right))) {
    ADD_FAILURE() << "red node with a red child";
    return -1;
  }
  int hl, hr;
  const int bl = check(n->rb_left, n, &hl);
  const int br = check(n->rb_right, n, &hr);
  if (bl < 0 || br < 0) return -1;
  if (bl != br) {
    ADD_FAILURE() << "black heights differ: " << bl << " vs " << br;
    return -1;
  }
  *height = 1 + std::max(hl, hr);
  // A tree of one black root gives 1 + 1 = 2, while a red node passes on its children's count
  // unchanged.
  return bl + (black(n) ? 1 : 0);
}

std::vector<std::pair<int, int>> walk(const dns_rb_root* root) {
  std::vector<std::pair<int, int>> out;
  for (dns_rb_node* n = dns_rb_first(root); n != nullptr; n = dns_rb_next(n))
    out.emplace_back(item_of(n)->key, item_of(n)->serial);
  return out;
}

std::vector<std::pair<int, int>> walk_back(const dns_rb_root* root) {
  std::vector<std::pair<int, int>> out;
  for (dns_rb_node* n = dns_rb_last(root); n != nullptr; n = dns_rb_prev(n))
    out.emplace_back(item_of(n)->key, item_of(n)->serial);
  // Reversed before returning, so a backward walk can be compared with the same expected list as a
  // forward one, including the order among equal keys.
  return {out.rbegin(), out.rend()};
}

TEST(DnsRbTree, IncreasingKeysStayBalanced) {
  dns_rb_root root = {nullptr, nullptr, nullptr};
  // Sized once up front, because the tree links the elements by address and a reallocation would
  // leave it pointing at freed memory.
  std::vector<Item> items(1000);
  for (int i = 0; i < 1000; ++i) {
    items[i].key = i;
    items[i].serial = 0;
    insert(&root, &items[i]);
  }
  int height = 0;
  ASSERT_GT(check(root.rb_node, nullptr, &height), 0);
  // Rising keys are the worst case for an unbalanced tree, which would be 1000 levels deep. The
  // bound is 2 * log2(1001), about 19.9, so 19 levels at most.
  EXPECT_LE(height, 2 * std::log2(1001.0)) << "height " << height;
  int want = 0;
  for (dns_rb_node* n = dns_rb_first(&root); n != nullptr; n = dns_rb_next(n))
    EXPECT_EQ(item_of(n)->key, want++);
  EXPECT_EQ(want, 1000);
  EXPECT_EQ(dns_rb_next(dns_rb_last(&root)), nullptr);
  EXPECT_EQ(dns_rb_prev(dns_rb_first(&root)), nullptr);
}

TEST(DnsRbTree, SingleNodeAndDetached) {
  dns_rb_root root = {nullptr, nullptr, nullptr};
  EXPECT_EQ(dns_rb_first(&root), nullptr);
  EXPECT_EQ(dns_rb_last(&root), nullptr);
  Item one{{0, nullptr, nullptr}, 7, 0};
  insert(&root, &one);
  EXPECT_EQ(dns_rb_first(&root), &one.node);
  dns_rb_erase(&one.node, &root);
  EXPECT_EQ(root.rb_node, nullptr);
  EXPECT_EQ(dns_rb_first(&root), nullptr);
  // A detached node (parent field = its own address) has no neighbours.
  Item lone{{0, nullptr, nullptr}, 1, 0};
  lone.node.rb_parent = reinterpret_cast<dns_wsize_t>(&lone.node);
  EXPECT_EQ(dns_rb_next(&lone.node), nullptr);
  EXPECT_EQ(dns_rb_prev(&lone.node), nullptr);
}

TEST(DnsRbTree, RandomOperationsMatchMultimap) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; ++round) {
    dns_rb_root root = {nullptr, nullptr, nullptr};
    std::multimap<int, int> model;  // key -> serial, insertion order kept
    std::map<int, std::unique_ptr<Item>> live;  // serial -> item
    int serial = 0;
    const int range = round % 2 == 0 ? 50 : 100000;  // many or few equal keys
    for (int step = 0; step < 600; ++step) {
      // About two steps in three insert, so the tree tends to grow. The empty test comes first
      // because an erase would otherwise compute a remainder by zero.
      if (live.empty() || rng() % 3 != 0) {
        auto it = std::make_unique<Item>();
        it->key = static_cast<int>(rng() % range);
        it->serial = serial++;
        insert(&root, it.get());
        model.emplace(it->key, it->serial);
        live.emplace(it->serial, std::move(it));
      } else {
        // Erase a random live item (leaf, one child or two children).
        auto pick = live.begin();
        std::advance(pick, static_cast<long>(rng() % live.size()));
        Item* it = pick->second.get();
        // Unlink before live.erase() below, which destroys the unique_ptr and frees the memory
        // holding the node.
        dns_rb_erase(&it->node, &root);
        // Several items may share the key, so the model entry with the same serial is searched
        // for; erasing by key would drop them all.
        auto range_it = model.equal_range(it->key);
        for (auto m = range_it.first; m != range_it.second; ++m) {
          if (m->second == it->serial) {
            model.erase(m);
            break;
          }
        }
        live.erase(pick);
      }
      int height = 0;
      ASSERT_GT(check(root.rb_node, nullptr, &height), 0)
          << "round " << round << " step " << step;
      ASSERT_TRUE(black(root.rb_node)) << "red root";
    }
    // A multimap keeps equal keys in insertion order, and insert() sends equal keys right, so both
    // walks must match in serials as well as keys.
    const std::vector<std::pair<int, int>> want(model.begin(), model.end());
    EXPECT_EQ(walk(&root), want) << "round " << round;
    EXPECT_EQ(walk_back(&root), want) << "round " << round;
  }
}

}  // namespace
