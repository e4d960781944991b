// Fuzzes the JSON reader: whatever it builds must write as text that reads
// back to the same text, and a deep copy of it must write the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Json.h"

using namespace QM_CUSTOM_JSON;

namespace {

std::string Reformat(const std::string& text) {
  JsonObject* root = Json::CreateJson(text.c_str());
  if (root == nullptr) return std::string();
  std::string out = Json::CreateString(root);
  root->Release();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // the reader stops at a NUL
  JsonObject* root = Json::CreateJson(text.c_str());
  if (root == nullptr) return 0;
  if (!root->IsContainer()) std::abort();
  std::string written = Json::CreateString(root);
  if (Reformat(written) != written) std::abort();

  JsonObject* holder = Json::CreteEmptyArray();
  JsonSeenSet seen{holder};
  JsonObject* copy = holder->PushOtherJson(root, seen);
  if (copy == nullptr || Json::CreateString(copy) != written) std::abort();
  holder->Release();
  root->Release();
  return 0;
}
