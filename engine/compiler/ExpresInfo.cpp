/*
 * Builds a record's message text by concatenating its token text with its children's texts.
 */
#include "ExpresInfo.h"

std::string ExpresInfo::ExpersStr(bool withChildren) const {
  std::string text;
  if (token != nullptr) {
    text = token->text;
    if (!withChildren) return text;
  }
  for (const ExpresInfo& child : children) text += child.ExpersStr(false);
  return text;
}
