// JSON text to and from the built-in containers: text becomes "Map" and
// "Array" objects holding ordinary script values, and a Map or Array (with
// everything reachable from it) becomes compact JSON text. Both directions
// are iterative (explicit stacks), so nesting depth is bounded by memory
// only. The lexical rules are the token layer of Json.h.
#ifndef QM_ENGINE_BUILTINS_JSONSCRIPTVALUES_H
#define QM_ENGINE_BUILTINS_JSONSCRIPTVALUES_H

#include <string>

class IQMException;
class IQMObject;
class IQuillmar;
class BuiltinEngine;

namespace QM_CUSTOM_JSON {

// The root Map or Array of text (a handle owned by the caller), or null when
// the text opens no object or array. The parse ends when the root closes;
// text after it is ignored. Of a member name met twice the first value is
// kept and the later one read and dropped. Malformed text ends the parse and
// what was built so far is answered. Runs on a thread attached to engine.
IQMObject* JsonStrToQMObject(IQuillmar* engine, const char* text);

// Appends the JSON text of the Map or Array value to text and answers null;
// or clears text and answers a new sync exception (naming the container's
// class) when a container reached is held by another thread. Every Map and
// Array walked is read-locked until the walk ends; one met a second time is
// written as {} or []. Map members come out in descending key-number order.
IQMException* QMObjectToJsonStr(BuiltinEngine* engine, IQMObject* value, std::string& text);

}  // namespace QM_CUSTOM_JSON

#endif  // QM_ENGINE_BUILTINS_JSONSCRIPTVALUES_H
