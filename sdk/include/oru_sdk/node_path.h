#pragma once
// NodePath: a node's path in the tree, "/" the root, "" the empty path.
// The text is kept cleaned up (no duplicate '/', no trailing '/').

#include <functional>
#include <iosfwd>
#include <string>

namespace zelko {
namespace oru_sdk {

class NodePath {
 public:
  NodePath() = default;
  NodePath(const std::string& path);
  NodePath(const char* path);

  // Last segment: "b" for "/a/b"; "" for "/" and "".
  std::string get_name() const;
  // Path without its last segment: "/a" for "/a/b", "/" for "/a", "/" for "/" (the root
  // is its own parent), "" for "". A relative "a" gives "".
  NodePath get_parent_path() const;
  // First segment without slashes: "a" for "/a/b"; "" for "/" and "".
  std::string get_base() const;
  const std::string& to_string() const { return path_; }
  bool empty() const { return path_.empty(); }
  bool is_root() const { return path_ == "/"; }
  // True when this path lies strictly below `ancestor`.
  bool is_descendant_of(const NodePath& ancestor) const;

  NodePath& operator/=(const std::string& name);
  NodePath& operator/=(const NodePath& tail);
  NodePath& operator/=(const char* name) { return *this /= std::string(name ? name : ""); }

  // Collapses runs of '/', drops a trailing '/', keeps "/" for the root.
  static std::string cleanup_path(const std::string& path);

  friend bool operator==(const NodePath& a, const NodePath& b) { return a.path_ == b.path_; }
  friend bool operator!=(const NodePath& a, const NodePath& b) { return a.path_ != b.path_; }
  friend bool operator<(const NodePath& a, const NodePath& b) { return a.path_ < b.path_; }
  friend bool operator>(const NodePath& a, const NodePath& b) { return a.path_ > b.path_; }
  friend bool operator<=(const NodePath& a, const NodePath& b) { return a.path_ <= b.path_; }
  friend bool operator>=(const NodePath& a, const NodePath& b) { return a.path_ >= b.path_; }

 private:
  std::string path_;
};

// "/" / "x" is "/x"; "/a" / "b/c" is "/a/b/c"; "" / "x" is "x".
NodePath operator/(const NodePath& base, const std::string& name);
NodePath operator/(const NodePath& base, const char* name);
NodePath operator/(const NodePath& base, const NodePath& tail);
std::ostream& operator<<(std::ostream& os, const NodePath& path);

}  // namespace oru_sdk
}  // namespace zelko

namespace std {
template <>
struct hash<zelko::oru_sdk::NodePath> {
  size_t operator()(const zelko::oru_sdk::NodePath& p) const noexcept {
    return hash<string>()(p.to_string());
  }
};
}  // namespace std
