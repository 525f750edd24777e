// The store image: the kept nodes of the tree as one Variant, and the tree recreated
// from one. Every value keeps its exact kind, also through JSON text.

#include <algorithm>

#include <oru_sdk/logger.h>

#include "link_core.h"

namespace zelko {
namespace oru_sdk {

using namespace core;

namespace {

// Wraps a value as an array of a kind tag and its payload, since JSON text alone cannot tell a
// signed 7 from an unsigned one. Signed 7 becomes ["i", 7], and a map {"a": 7} becomes ["m", {"a":
// ["i", 7]}]: the elements of containers are wrapped in turn.
VariantBase encode(const VariantBase& v) {
  switch (v.get_type()) {
    case VariantType::Null: return VariantArray{"n"};
    case VariantType::Bool: return VariantArray{"b", v};
    case VariantType::Int: return VariantArray{"i", v};
    case VariantType::UInt: return VariantArray{"u", v};
    case VariantType::Double: return VariantArray{"d", v};
    case VariantType::String: return VariantArray{"s", v};
    case VariantType::Map: {
      VariantMap m;
      for (const auto& [k, e] : v.get_map()) m.emplace(k, encode(e));
      return VariantArray{"m", std::move(m)};
    }
    case VariantType::Array: {
      VariantArray a;
      for (const auto& e : v.get_array()) a.push_back(encode(e));
      return VariantArray{"a", std::move(a)};
    }
  }
  return VariantArray{"n"};
}

[[noreturn]] void bad_image(const std::string& text) { throw exception(err(errc::store_format), text); }

// The inverse of encode: the tag decides the kind and the payload must fit it. Anything else ends
// in bad_image, so a caller gets either a whole value or an exception.
VariantBase decode(const VariantBase& e) {
  if (!e.is_array() || e.get_array().empty() || !e.get_array()[0].is_string()) bad_image("malformed value");
  const auto& a = e.get_array();
  const std::string& tag = a[0].get_string();
  // Tested before the size, because null is the one kind written without a payload.
  if (tag == "n") return VariantBase();
  if (a.size() != 2) bad_image("malformed value");
  const VariantBase& p = a[1];
  // JSON text turns a whole double such as 2.0 into an integer on some writers; accept it.
  if (tag == "d" && (p.is_int() || p.is_uint())) return VariantBase(p.is_int() ? double(p.get_int()) : double(p.get_uint()));
  if ((tag == "b" && p.is_bool()) || (tag == "d" && p.is_double()) || (tag == "s" && p.is_string())) return p;
  // JSON text does not keep signedness, so either integer kind is accepted here and below, and the
  // tag picks the result: ["u", 7] read back with a signed 7 still gives an unsigned 7.
  if (tag == "i" && (p.is_int() || p.is_uint())) return VariantBase(static_cast<long long>(p.get_int()));
  if (tag == "u" && (p.is_int() || p.is_uint())) return VariantBase(static_cast<unsigned long long>(p.get_uint()));
  if (tag == "m" && p.is_map()) {
    VariantMap m;
    for (const auto& [k, x] : p.get_map()) m.emplace(k, decode(x));
    return VariantBase(std::move(m));
  }
  if (tag == "a" && p.is_array()) {
    VariantArray out;
    for (const auto& x : p.get_array()) out.push_back(decode(x));
    return VariantBase(std::move(out));
  }
  bad_image("malformed value of kind '" + tag + "'");
}

// Drops what is finer than a millisecond, so a restored time can differ slightly from the one
// exported.
int64_t to_ms(Timestamp ts) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts.time_since_epoch()).count();
}

// Written by export_image and compared by import_image; changing it makes images already stored
// unreadable.
const char* kImageFormat = "oru_sdk.store";

}  // namespace

// Appends the kept nodes below `node`, each parent ahead of its children. The caller holds the
// tree lock.
void LinkCore::export_locked(const std::string& path, const Node& node, std::vector<KeptNode>& out) const {
  for (const auto& owned : node.children) {
    const Node* child = owned.get();
    // Skips the whole subtree, not just this node: with "/a" in mode None, a kept "/a/b" is left
    // out too.
    if (child->mode == SerializationMode::None) continue;
    out.push_back(KeptNode{child_path(path, child->name), NodeData{}});
    KeptNode& kept = out.back();
    NodeData& copy = kept.copy;
    copy.profile = child->profile;
    copy.display_name = child->display_name;
    copy.unit = child->unit;
    copy.value_type = child->value_type;
    copy.mode = child->mode;
    copy.hidden = child->hidden;
    copy.attributes = child->attributes;
    if (child->mode == SerializationMode::AttributesAndValue) {
      // Needed although the tree lock is held: set_value swaps values under the shared tree lock
      // as well, and only this lock keeps value and time a matching pair.
      std::lock_guard<std::mutex> lock(value_lock(*child));
      copy.value = child->value;
      copy.ts = child->ts;
    }
    export_locked(kept.path, *child, out);
  }
}

VariantBase LinkCore::export_image() const {
  // Copy under the shared lock (publishers go on), encode after it.
  std::vector<KeptNode> kept;
  {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    // The index counts all nodes below the root, kept or not, so its size is an upper bound for
    // the entries.
    kept.reserve(index_.size());  // never moves: export_locked holds a path of it
    export_locked(kRoot, *root_, kept);
  }
  VariantArray nodes;
  nodes.reserve(kept.size());
  for (auto& k : kept) {
    const NodeData& n = k.copy;
    VariantMap entry;
    entry["path"] = std::move(k.path);
    entry["profile"] = *n.profile;
    entry["display_name"] = n.display_name;
    entry["unit"] = *n.unit;
    entry["value_type"] = static_cast<int>(n.value_type);
    entry["serializable"] = static_cast<int>(n.mode);
    entry["hidden"] = n.hidden;
    VariantArray attributes;
    attributes.reserve(n.attributes.size());
    // Keys are written as text, since an interned pointer means nothing to another process. An
    // array of pairs also keeps the attributes in their order.
    for (const auto& [key, v] : n.attributes) attributes.push_back(VariantArray{*key, encode(v)});
    entry["attributes"] = std::move(attributes);
    if (n.mode == SerializationMode::AttributesAndValue) {
      entry["value"] = encode(n.value);
      entry["ts"] = static_cast<long long>(to_ms(n.ts));
    }
    nodes.push_back(std::move(entry));
    k = KeptNode{};  // free as we go: the image and the copy are never both whole
  }
  VariantMap image;
  image["format"] = kImageFormat;
  image["version"] = 1;
  image["nodes"] = std::move(nodes);
  return image;
}

// Merges the image into the tree: listed nodes are created or overwritten, and nodes not listed
// stay. Whatever is wrong with the image is thrown before the tree lock is taken, so a refused
// image leaves the tree as it was.
void LinkCore::import_image(const VariantBase& image) {
  struct Restored {
    NodePath path;
    NodeData node;
  };
  std::vector<Restored> restored;
  // Read the whole image before touching the tree.
  try {
    if (!image.is_map() || !image.has("format") || image.at("format") != VariantBase(kImageFormat))
      bad_image("not a store image");
    if (image.at("version").get_int() != 1) bad_image("unsupported store image version");
    for (const auto& e : image.at("nodes").get_array()) {
      Restored r;
      r.path = NodePath(e.at("path").get_string());
      if (!valid_absolute(r.path) || r.path.is_root()) bad_image("invalid node path '" + r.path.to_string() + "'");
      r.node.profile = intern_text(e.at("profile").get_string());
      r.node.display_name = e.at("display_name").get_string();
      // An image without a unit is accepted, and the node keeps the default one.
      if (e.has("unit")) r.node.unit = intern_text(e.at("unit").get_string());
      r.node.value_type = static_cast<ValueType>(e.at("value_type").get_int());
      int mode = static_cast<int>(e.at("serializable").get_int());
      // Checked while still an integer, so that the cast below cannot produce a mode outside the
      // two accepted ones.
      if (mode < 1 || mode > 2) bad_image("invalid serializable mode of '" + r.path.to_string() + "'");
      r.node.mode = static_cast<SerializationMode>(mode);
      r.node.hidden = e.at("hidden").get_bool();
      for (const auto& a : e.at("attributes").get_array()) {
        const auto& pair = a.get_array();
        if (pair.size() != 2) bad_image("malformed attribute of '" + r.path.to_string() + "'");
        set_attribute(r.node.attributes, intern_text(pair[0].get_string()), decode(pair[1]));
      }
      if (r.node.mode == SerializationMode::AttributesAndValue && e.has("value")) {
        r.node.value = decode(e.at("value"));
        // A value without a time gets the clock's epoch.
        r.node.ts = Timestamp(std::chrono::milliseconds(e.has("ts") ? e.at("ts").get_int() : 0));
      }
      restored.push_back(std::move(r));
    }
  } catch (const exception& e) {
    // bad_image's own errors pass unchanged. Others, such as those from reading a field of the
    // wrong kind, are turned into store_format, so callers have one code to test for.
    if (e.code() == err(errc::store_format)) throw;
    bad_image(e.text());
  }
  // Parents first, whatever order the image lists them in.
  auto depth = [](const NodePath& p) { return std::count(p.to_string().begin(), p.to_string().end(), '/'); };
  // Stable, so nodes of equal depth are created in the order the image lists them.
  std::stable_sort(restored.begin(), restored.end(),
                   [&](const Restored& a, const Restored& b) { return depth(a.path) < depth(b.path); });

  Posts posts;
  {
    const Handlers handlers = created_handlers();
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    for (auto& r : restored) {
      const std::string& path = r.path.to_string();
      // Skipping a node skips its descendants too: they come later in the sorted list and do not
      // find their parent either, unless the tree already has it.
      if (!find_locked(r.path.get_parent_path().to_string())) {
        log_message(LogLevel::Warn, err(errc::parent_not_found),
                    "store node '" + path + "' skipped: its parent does not exist");
        continue;
      }
      Node* node = find_locked(path);
      if (!node) node = &create_locked(path);
      // Replaces the NodeData part as a whole, so fields the image lacks fall back to their
      // defaults. What Node holds beyond NodeData stays as it is.
      static_cast<NodeData&>(*node) = std::move(r.node);
      // Reached for nodes that already existed as well, unlike in build_nodes, which reports only
      // those it created.
      report_created_locked(handlers, path, *node, nullptr, NodeRestored, posts);
    }
  }
  post_all(posts);
}

}  // namespace oru_sdk
}  // namespace zelko
