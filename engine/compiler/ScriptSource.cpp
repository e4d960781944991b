/*
 * Checks script names and keeps scripts as in-memory texts, each under its name. Add checks the
 * name and stores the text under the lock. Open checks the name and, under the lock, looks it up
 * and returns an asset that shares that text. Each asset keeps its own read position.
 */
#include "ScriptSource.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

class MemoryAsset final : public ScriptAsset {
 public:
  explicit MemoryAsset(std::shared_ptr<const std::string> text) : m_text(std::move(text)) {}

  int64_t Length() override { return static_cast<int64_t>(m_text->size()); }

  int64_t Read(char* buffer, int64_t count) override {
    if (buffer == nullptr || count < 0) return -1;
    // m_position never passes size() because each read takes at most what is left, so at the end
    // left is 0 and Read returns 0.
    const size_t left = m_text->size() - m_position;
    const size_t taken = std::min(left, static_cast<size_t>(count));
    std::memcpy(buffer, m_text->data() + m_position, taken);
    m_position += taken;
    return static_cast<int64_t>(taken);
  }

 private:
  std::shared_ptr<const std::string> m_text;
  size_t m_position = 0;
};

}  // namespace

bool ScriptSource::IsSafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // With no further slash, a length of npos makes substr take the rest of the name.
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A name like "a/../b" is refused, while an empty component such as "a//b" passes.
    if (part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool MemoryScriptSource::Add(const std::string& name, std::string text) {
  if (!IsSafeName(name)) return false;
  auto shared = std::make_shared<const std::string>(std::move(text));
  std::lock_guard<std::mutex> guard(m_lock);
  m_texts[name] = std::move(shared);
  return true;
}

std::unique_ptr<ScriptAsset> MemoryScriptSource::Open(const std::string& name) {
  if (!IsSafeName(name)) return nullptr;
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_texts.find(name);
  if (found == m_texts.end()) return nullptr;
  // The asset holds the shared text itself.
  return std::make_unique<MemoryAsset>(found->second);
}
