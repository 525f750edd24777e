#include <mutex>
#include <string>
#include <unordered_set>

#include "attributes.h"

namespace zelko {
namespace oru_sdk {

namespace {
struct TextPool {
  std::mutex mutex;
  std::unordered_set<std::string> texts;  // nodes never move: pointers stay valid
};
TextPool& pool() {
  static auto* p = new TextPool();  // used until exit, also by late threads
  return *p;
}
}  // namespace

const std::string* intern_text(const std::string& text) {
  TextPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return &*p.texts.insert(text).first;
}

const std::string* empty_text() {
  static const std::string* empty = intern_text(std::string());
  return empty;
}

const std::string* find_interned_text(const std::string& text) {
  TextPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.texts.find(text);
  return it == p.texts.end() ? nullptr : &*it;
}

}  // namespace oru_sdk
}  // namespace zelko
