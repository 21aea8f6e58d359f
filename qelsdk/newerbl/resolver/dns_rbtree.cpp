// Intrusive red-black tree. The caller links a new node as a red leaf at its
// search position and calls dns_rb_insert_color; erasing replaces a node with
// two children by its in-order successor. Balancing is the classic
// recolouring and rotation scheme; every operation touches one root-to-leaf
// path, without recursion or allocation.
#include <cstdint>

#include "dns.h"

namespace {

constexpr dns_wsize_t kColourBit = 1;  // 1 black, 0 red
constexpr dns_wsize_t kFlagBits = 3;   // nodes are 4-byte aligned

dns_rb_node* parent_of(const dns_rb_node* n) {
  return reinterpret_cast<dns_rb_node*>(n->rb_parent & ~kFlagBits);
}
bool is_black(const dns_rb_node* n) { return (n->rb_parent & kColourBit) != 0; }
bool is_red(const dns_rb_node* n) { return !is_black(n); }
// A missing child counts as black.
bool black_or_null(const dns_rb_node* n) { return n == nullptr || is_black(n); }
void set_black(dns_rb_node* n) { n->rb_parent |= kColourBit; }
void set_red(dns_rb_node* n) { n->rb_parent &= ~kColourBit; }
void set_colour_from(dns_rb_node* n, const dns_rb_node* from) {
  n->rb_parent = (n->rb_parent & ~kColourBit) | (from->rb_parent & kColourBit);
}
void set_parent(dns_rb_node* n, dns_rb_node* p) {
  n->rb_parent = reinterpret_cast<dns_wsize_t>(p) | (n->rb_parent & kColourBit);
}

// Puts `to` where `from` hangs below `parent` (or at the root).
void replace_child(dns_rb_node* parent, dns_rb_node* from, dns_rb_node* to, dns_rb_root* root) {
  if (parent == nullptr) {
    root->rb_node = to;
  } else if (parent->rb_left == from) {
    parent->rb_left = to;
  } else {
    parent->rb_right = to;
  }
}

// The two sides of a node. Every balancing step has a mirror image with the
// sides swapped; each is written once, for the side it is given.
enum class Side { kLeft, kRight };
constexpr Side opposite(Side s) { return s == Side::kLeft ? Side::kRight : Side::kLeft; }
dns_rb_node*& child(dns_rb_node* n, Side s) { return s == Side::kLeft ? n->rb_left : n->rb_right; }
dns_rb_node* child(const dns_rb_node* n, Side s) {
  return s == Side::kLeft ? n->rb_left : n->rb_right;
}

// Rotates x down towards side `s`: its child on the other side takes its
// place and x becomes that child's child on side `s`.
void rotate(dns_rb_node* x, Side s, dns_rb_root* root) {
  const Side o = opposite(s);
  dns_rb_node* y = child(x, o);
  child(x, o) = child(y, s);
  if (child(y, s) != nullptr) set_parent(child(y, s), x);
  dns_rb_node* p = parent_of(x);
  set_parent(y, p);
  replace_child(p, x, y, root);
  child(y, s) = x;
  set_parent(x, y);
}

// The last node reached from n by following children on side `s`.
dns_rb_node* outermost(dns_rb_node* n, Side s) {
  while (child(n, s) != nullptr) n = child(n, s);
  return n;
}

// The in-order neighbour of node on side `s` (kRight: the next node).
dns_rb_node* neighbour(const dns_rb_node* node, Side s) {
  if (child(node, s) != nullptr) return outermost(child(node, s), opposite(s));
  dns_rb_node* parent;
  while ((parent = parent_of(node)) != nullptr && node == child(parent, s)) node = parent;
  return parent;
}

// Restores the black heights after a black node left the tree; `node` (may
// be null) is the child that took its place below `parent`.
void erase_colour(dns_rb_node* node, dns_rb_node* parent, dns_rb_root* root) {
  while (black_or_null(node) && node != root->rb_node) {
    const Side s = parent->rb_left == node ? Side::kLeft : Side::kRight;
    const Side o = opposite(s);
    dns_rb_node* sibling = child(parent, o);
    if (is_red(sibling)) {
      set_black(sibling);
      set_red(parent);
      rotate(parent, s, root);
      sibling = child(parent, o);
    }
    if (black_or_null(sibling->rb_left) && black_or_null(sibling->rb_right)) {
      set_red(sibling);
      node = parent;
      parent = parent_of(node);
    } else {
      if (black_or_null(child(sibling, o))) {
        set_black(child(sibling, s));
        set_red(sibling);
        rotate(sibling, o, root);
        sibling = child(parent, o);
      }
      set_colour_from(sibling, parent);
      set_black(parent);
      set_black(child(sibling, o));
      rotate(parent, s, root);
      node = root->rb_node;
      break;
    }
  }
  if (node != nullptr) set_black(node);
}

bool detached(const dns_rb_node* n) {
  return (n->rb_parent & ~kFlagBits) == reinterpret_cast<dns_wsize_t>(n);
}

}  // namespace

extern "C" void dns_rb_insert_color(dns_rb_node* node, dns_rb_root* root) {
  dns_rb_node* parent;
  while ((parent = parent_of(node)) != nullptr && is_red(parent)) {
    dns_rb_node* grand = parent_of(parent);  // a red node is never the root
    const Side s = parent == grand->rb_left ? Side::kLeft : Side::kRight;
    const Side o = opposite(s);
    dns_rb_node* uncle = child(grand, o);
    if (uncle != nullptr && is_red(uncle)) {
      set_black(uncle);
      set_black(parent);
      set_red(grand);
      node = grand;
      continue;
    }
    if (node == child(parent, o)) {
      rotate(parent, s, root);
      dns_rb_node* t = parent;
      parent = node;
      node = t;
    }
    set_black(parent);
    set_red(grand);
    rotate(grand, o, root);
  }
  set_black(root->rb_node);
}

extern "C" void dns_rb_erase(dns_rb_node* node, dns_rb_root* root) {
  dns_rb_node* child;
  dns_rb_node* parent;
  bool removed_black;
  if (node->rb_left != nullptr && node->rb_right != nullptr) {
    // Two children: the successor takes the node's place, colour and links;
    // the successor's old position is the one that loses a node.
    dns_rb_node* succ = node->rb_right;
    while (succ->rb_left != nullptr) succ = succ->rb_left;
    replace_child(parent_of(node), node, succ, root);
    child = succ->rb_right;
    parent = parent_of(succ);
    removed_black = is_black(succ);
    if (parent == node) {
      parent = succ;
    } else {
      if (child != nullptr) set_parent(child, parent);
      parent->rb_left = child;
      succ->rb_right = node->rb_right;
      set_parent(node->rb_right, succ);
    }
    succ->rb_parent = node->rb_parent;
    succ->rb_left = node->rb_left;
    set_parent(node->rb_left, succ);
  } else {
    child = node->rb_left != nullptr ? node->rb_left : node->rb_right;
    parent = parent_of(node);
    removed_black = is_black(node);
    if (child != nullptr) set_parent(child, parent);
    replace_child(parent, node, child, root);
  }
  if (removed_black) erase_colour(child, parent, root);
}

extern "C" dns_rb_node* dns_rb_first(const dns_rb_root* root) {
  return root->rb_node != nullptr ? outermost(root->rb_node, Side::kLeft) : nullptr;
}

extern "C" dns_rb_node* dns_rb_last(const dns_rb_root* root) {
  return root->rb_node != nullptr ? outermost(root->rb_node, Side::kRight) : nullptr;
}

extern "C" dns_rb_node* dns_rb_next(const dns_rb_node* node) {
  return detached(node) ? nullptr : neighbour(node, Side::kRight);
}

extern "C" dns_rb_node* dns_rb_prev(const dns_rb_node* node) {
  return detached(node) ? nullptr : neighbour(node, Side::kLeft);
}
