#pragma once
// The index of the node tree's nodes by path, for nodes that keep only their own name.
// Internal to the SDK.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko {
namespace oru_sdk {

// `path` is the full path of `node` (the root's is "/", which is never looked up here).
template <typename Node>
bool is_path_of(const Node* node, std::string_view path) {
  std::size_t end = path.size();
  for (; node->parent; node = node->parent) {
    const std::string& name = node->name;
    if (end < name.size() + 1) return false;
    end -= name.size() + 1;
    if (path[end] != '/' || path.compare(end + 1, name.size(), name) != 0) return false;
  }
  return end == 0;
}

// The nodes below the root by path: open addressing over node pointers, a node
// compared by walking up its names. A `Node` has `name` (empty for the root), `parent`
// (null for the root) and `path_hash`, the hash of its full path as the index placed it.
template <typename Node>
class NodeIndex {
 public:
  static std::uint64_t hash(std::string_view path) { return std::hash<std::string_view>()(path); }
  Node* find(std::string_view path, std::uint64_t hash) const;
  void insert(Node* node);  // its path_hash set
  void erase(const Node* node);
  std::size_t size() const { return count_; }

 private:
  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }
  void place(Node* node);
  std::vector<Node*> slots_;  // a power of two long, at most half used
  std::size_t count_ = 0;
  unsigned bits_ = 0;
};

template <typename Node>
Node* NodeIndex<Node>::find(std::string_view path, std::uint64_t hash) const {
  if (count_ == 0) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    Node* n = slots_[i];
    if (!n) return nullptr;
    if (n->path_hash == hash && is_path_of(n, path)) return n;
  }
}

template <typename Node>
void NodeIndex<Node>::place(Node* node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->path_hash);
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = node;
}

template <typename Node>
void NodeIndex<Node>::insert(Node* node) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<Node*> old(std::size_t(1) << (bits_ = std::max(4u, bits_ + 1)), nullptr);
    old.swap(slots_);
    for (Node* n : old) {
      if (n) place(n);
    }
  }
  place(node);
  ++count_;
}

template <typename Node>
void NodeIndex<Node>::erase(const Node* node) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(node->path_hash);
  while (slots_[i] != node) i = (i + 1) & mask;
  // Close the gap: a later node of the same run moves back unless its home slot lies
  // (cyclically) after the gap.
  for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
    const std::size_t k = home(slots_[j]->path_hash);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = nullptr;
  --count_;
}

}  // namespace oru_sdk
}  // namespace zelko
