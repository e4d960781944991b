#include "CodeNodes.h"

#include <cstring>

#include "CRC.h"

void PropertyBase::Clear() {
  path.clear();
  superCounts.clear();
  StoreRoot(OPERAND_NONE, -1);
  superDepth = 0;
  thisOnly = 0;
  valueFlag = 1;
}

bool CodeSwitch3::IsLabelTag(int32_t tag) {
  switch (tag) {
    case QM_TYPE_INT:
    case QM_TYPE_FLOAT:
    case QM_TYPE_BOOL:
    case QM_TYPE_STRING:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG:
      return true;
    default:
      return false;
  }
}

std::string PropertyBase::GetProName() const {
  std::string name;
  for (uint8_t i = 0; i < superDepth; ++i) name += "super.";
  name += rootName;
  for (const std::string& element : path) {
    name += '.';
    name += element;
  }
  return name;
}

int32_t CodeSwitch3::WordKey(const QMObject& value) {
  // The cell's setters write the whole 8-byte word, so the low 32 bits are
  // the int, uint, float bits, bool or the low word of a long.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.value.longVal)));
}

int32_t CodeSwitch3::TextKey(const char* text) {
  if (text == nullptr) return 0;
  return CCRC::GetStrCrc(text, static_cast<int32_t>(std::strlen(text)));
}

int32_t CodeSwitch3::AddCase(int32_t labelTag, int32_t key, int32_t caseTarget) {
  if (labelType != QM_TYPE_NULL && labelType != labelTag) return CASE_TYPE_ERROR;
  labelType = labelTag;
  if (!IsLabelTag(labelTag)) return CASE_TYPE_ERROR;
  if (!cases.emplace(key, caseTarget).second) return CASE_DUPLICATE;
  return CASE_ADDED;
}

int32_t CodeSwitch3::AddTextCase(const std::string& text, int32_t caseTarget) {
  if (labelType != QM_TYPE_NULL && labelType != QM_TYPE_STRING) return CASE_TYPE_ERROR;
  labelType = QM_TYPE_STRING;
  if (!textCases.emplace(text, caseTarget).second) return CASE_DUPLICATE;
  cases.emplace(TextKey(text.c_str()), caseTarget);  // kept when a colliding text came first
  return CASE_ADDED;
}

int32_t CodeSwitch3::TargetOfText(std::string_view text) const {
  // The key of the text up to its first NUL, as the labels were keyed.
  const size_t nul = text.find('\0');
  const std::string_view keyed = nul == std::string_view::npos ? text : text.substr(0, nul);
  if (cases.find(CCRC::GetStrCrc(keyed.data(), static_cast<int32_t>(keyed.size()))) == cases.end()) {
    return defaultTarget;
  }
  auto it = textCases.find(text);
  return it == textCases.end() ? defaultTarget : it->second;
}

void CodeSwitch3::RemoveCase(int32_t labelTag, int32_t key) {
  labelType = labelTag;
  if (!IsLabelTag(labelTag)) return;
  cases.erase(key);
}
