/*
 * Keeps slash-separated paths as strings in one normal form: no doubled slash, and no trailing
 * slash unless the path is just "/". The constructors and appends here go through cleanup_path, so
 * the queries can split and compare by slash position without normalising again. The free
 * operators append to a copy of the base.
 */
#include <oru_sdk/node_path.h>

#include <ostream>

namespace zelko {
namespace oru_sdk {

NodePath::NodePath(const std::string& path) : path_(cleanup_path(path)) {}
NodePath::NodePath(const char* path) : path_(cleanup_path(path ? path : "")) {}

std::string NodePath::cleanup_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string NodePath::get_name() const {
  auto pos = path_.rfind('/');
  return pos == std::string::npos ? path_ : path_.substr(pos + 1);
}

// The parent of "/a" is "/", "/" is its own parent, and a relative "a" has the empty path as
// parent, so a climbing loop must stop at both ends.
NodePath NodePath::get_parent_path() const {
  auto pos = path_.rfind('/');
  if (pos == std::string::npos) return NodePath();
  if (pos == 0) return NodePath("/");
  return NodePath(path_.substr(0, pos));
}

std::string NodePath::get_base() const {
  std::size_t start = (!path_.empty() && path_[0] == '/') ? 1 : 0;
  auto end = path_.find('/', start);
  return path_.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool NodePath::is_descendant_of(const NodePath& ancestor) const {
  if (ancestor.path_.empty() || path_.size() <= ancestor.path_.size()) return false;
  if (ancestor.is_root()) return path_[0] == '/';
  // The slash test keeps "/ab" from counting as below "/a": index 2 holds 'b'. The size check
  // above keeps that index in range.
  return path_.compare(0, ancestor.path_.size(), ancestor.path_) == 0 && path_[ancestor.path_.size()] == '/';
}

NodePath& NodePath::operator/=(const std::string& name) {
  if (name.empty()) return *this;
  if (path_.empty()) {
    path_ = cleanup_path(name);
  } else {
    // Slashes around name are harmless: "/a" with "/b/" joins to "/a//b/", cleaned to "/a/b".
    path_ = cleanup_path(path_ + "/" + name);
  }
  return *this;
}

NodePath& NodePath::operator/=(const NodePath& tail) { return *this /= tail.to_string(); }

NodePath operator/(const NodePath& base, const std::string& name) {
  NodePath p(base);
  p /= name;
  return p;
}
NodePath operator/(const NodePath& base, const char* name) { return base / std::string(name ? name : ""); }
NodePath operator/(const NodePath& base, const NodePath& tail) { return base / tail.to_string(); }

std::ostream& operator<<(std::ostream& os, const NodePath& path) { return os << path.to_string(); }

}  // namespace oru_sdk
}  // namespace zelko
