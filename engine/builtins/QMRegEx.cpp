// "RegEx": a regular expression compiled once (ECMAScript grammar, over bytes
// or, with option "u", over code points) and its methods match, search and
// replace.
//
// Each method works in two steps. First the matching itself, on plain C++
// data only: the subject is copied (or converted to code points), the
// library matches, and the groups of every match are kept as strings. Then
// the results become script values on the calling thread. So the first step
// can run on another thread and nothing the library throws (its complexity
// limits, exhausted memory) ever reaches the interpreter: it becomes
// "RegExException" with "RegEx run err! " and the library's text.
//
// Stack. The library's matcher recurses once per step of the automaton, so
// its stack grows with the length of the subject (a few hundred bytes per
// character, more for larger patterns). Every call is therefore priced
// before it runs: subject length (in per-line mode the longest line's) times a per-character cost that grows with
// the pattern's size and its counted repetitions. Small prices run on the
// calling thread; larger ones on a helper thread with a stack of
// kHelperStackBytes (only the pages it touches are used); a price beyond
// kHelperBudgetBytes is refused with "RegExException" ("RegEx run err!
// subject too long for the pattern") instead of risking a stack overflow,
// which nothing could catch.
//
// The compiled expression is only read after construction, so every method
// runs under the object's shared lock and several threads may match at once.
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
// GCC 12 at -O1 reports a moved std::function inside the library's automaton
// as maybe uninitialized (a false positive in the library's own code); clang
// has no such warning (and refuses to be told to ignore it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
#include <string>
#include <vector>

#include "BuiltinFrame.h"
#include "Charset.h"
#include "QMExtend.h"
#include "QMStringFunctions.h"
#include "Quillmar.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kClassName = "RegEx";
constexpr const char* kExceptionType = "RegExException";

// Stack prices (bytes), see the file's head. A step is priced at about
// twice what the library's frames were measured to take (their size grows
// about threefold under the sanitizers).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kBytesPerStep = 192;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr uint64_t kBytesPerStep = 192;
#else
constexpr uint64_t kBytesPerStep = 64;
#endif
#else
constexpr uint64_t kBytesPerStep = 64;
#endif
constexpr uint64_t kOnCallerBudgetBytes = 256 * 1024;
constexpr size_t kHelperStackBytes = size_t{1} << 30;
constexpr uint64_t kHelperBudgetBytes = uint64_t{1} << 29;  // half the helper's stack

struct QMRegEx {
  std::unique_ptr<std::regex> m_regex;       // the narrow form, or null
  std::unique_ptr<std::wregex> m_wideRegex;  // the form over code points, or null
  bool m_perLine = false;                    // "m": each line on its own
  bool m_keepGroups = false;                 // "c": groups recorded and returned
  bool m_boolResult = false;                 // "b": whether it matched
  bool m_all = false;                        // "g": search returns every match
  bool m_wide = false;                       // "u": over code points
  uint64_t m_stepsPerUnit = 0;               // stack steps priced per subject unit
};

QMRegEx* StateOf(IClassObject* self) { return self != nullptr ? static_cast<QMRegEx*>(self->GetUserParm()) : nullptr; }

// The price in automaton steps per subject unit: the pattern's length, with
// every counted repetition "{n" or "{n,m}" multiplying it by its largest
// bound, since the library unrolls those. Saturates far above any budget.
uint64_t StepsPerUnit(const std::string& pattern) {
  constexpr uint64_t kCap = uint64_t{1} << 40;
  uint64_t multiplier = 1;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '{') continue;
    uint64_t bound = 0;
    for (size_t i = at + 1; i < pattern.size() && (isdigit(static_cast<unsigned char>(pattern[i])) || pattern[i] == ',');
         ++i) {
      bound = pattern[i] == ',' ? 0 : std::min(kCap, bound * 10 + static_cast<uint64_t>(pattern[i] - '0'));
      if (pattern[i] != ',' && bound > multiplier) multiplier = std::min(kCap, bound + 1);
    }
  }
  const uint64_t base = pattern.size() + 8;
  return multiplier > kCap / base ? kCap : base * multiplier;
}

// ---- running the library safely ----

// Runs work, turning what the library throws into its text.
template <typename Work>
std::optional<std::string> Guarded(Work& work) {
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

template <typename Work>
struct HelperCall {
  Work* work;
  std::optional<std::string> error;
};

template <typename Work>
void* RunHelper(void* argument) {
  auto* call = static_cast<HelperCall<Work>*>(argument);
  call->error = Guarded(*call->work);
  return nullptr;
}

// Runs work where its price allows (see the file's head); the error text, or
// nothing when it ran through. work touches no script value.
template <typename Work>
std::optional<std::string> RunPriced(IQuillmar* engine, uint64_t units, uint64_t stepsPerUnit, Work& work) {
  const uint64_t steps = units + 1;
  if (stepsPerUnit > kHelperBudgetBytes / kBytesPerStep / steps) {
    return std::string("subject too long for the pattern");
  }
  if (steps * stepsPerUnit * kBytesPerStep <= kOnCallerBudgetBytes) return Guarded(work);
  HelperCall<Work> call{&work, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::string("no helper thread");
  pthread_t helper;
  const bool started = pthread_attr_setstacksize(&attributes, kHelperStackBytes) == 0 &&
                       pthread_create(&helper, &attributes, &RunHelper<Work>, &call) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return std::string("no helper thread");
  BlockingModeScope blocking(engine);
  pthread_join(helper, nullptr);
  return call.error;
}

// ---- matching on C++ data ----

// The groups of one match: [0] the whole match, then each group (empty when
// it took no part); only [0] without option "c". Bytes, or UTF-8 for the
// wide form.
using Groups = std::vector<std::string>;

// What one subject (or one line) gave.
struct Outcome {
  bool matched = false;
  std::vector<Groups> values;  // one per match kept
};

std::string Utf8Of(const std::string& narrow) { return narrow; }
std::string Utf8Of(const std::wstring& wide) { return WStrToUtf8(wide.c_str()); }

template <typename Char>
Groups GroupsOf(const std::match_results<const Char*>& match, bool keepGroups) {
  Groups groups;
  const size_t count = keepGroups ? match.size() : 1;
  for (size_t i = 0; i < count; ++i) groups.push_back(Utf8Of(match[i].str()));
  return groups;
}

template <typename Char>
Outcome MatchOne(const std::basic_regex<Char>& regex, const QMRegEx& state, const Char* begin, const Char* end,
                 bool search) {
  constexpr auto kFlags = std::regex_constants::match_not_null;
  Outcome outcome;
  std::match_results<const Char*> match;
  if (state.m_boolResult) {
    outcome.matched = search ? std::regex_search(begin, end, regex, kFlags) : std::regex_match(begin, end, regex, kFlags);
    return outcome;
  }
  if (!search || !state.m_all) {
    outcome.matched = search ? std::regex_search(begin, end, match, regex, kFlags)
                             : std::regex_match(begin, end, match, regex, kFlags);
    if (outcome.matched) outcome.values.push_back(GroupsOf(match, state.m_keepGroups));
    return outcome;
  }
  // Every match; each search starts afresh where the last match ended, and
  // since no match is empty every step moves on.
  for (const Char* at = begin; std::regex_search(at, end, match, regex, kFlags); at = match[0].second) {
    outcome.matched = true;
    outcome.values.push_back(GroupsOf(match, state.m_keepGroups));
  }
  return outcome;
}

// The lines of [begin, end): a line feed, a carriage return or the two
// together end a line; the text after the last line end is a last line.
template <typename Char>
std::vector<std::pair<const Char*, const Char*>> LinesOf(const Char* begin, const Char* end) {
  std::vector<std::pair<const Char*, const Char*>> lines;
  const Char* start = begin;
  for (const Char* at = begin; at < end; ++at) {
    if (*at != '\n' && *at != '\r') continue;
    lines.emplace_back(start, at);
    if (*at == '\r' && at + 1 < end && at[1] == '\n') ++at;
    start = at + 1;
  }
  if (start < end) lines.emplace_back(start, end);
  return lines;
}

// The units the matcher walks at most in one go: the subject's, or in
// per-line mode the longest line's.
template <typename Char>
uint64_t UnitsToPrice(const QMRegEx& state, const std::basic_string<Char>& subject) {
  if (!state.m_perLine) return subject.size();
  uint64_t longest = 0;
  for (const auto& [lineBegin, lineEnd] : LinesOf(subject.data(), subject.data() + subject.size())) {
    longest = std::max<uint64_t>(longest, static_cast<uint64_t>(lineEnd - lineBegin));
  }
  return longest;
}

template <typename Char>
std::vector<Outcome> MatchSubject(const std::basic_regex<Char>& regex, const QMRegEx& state,
                                  const std::basic_string<Char>& subject, bool search) {
  const Char* begin = subject.data();
  const Char* end = begin + subject.size();
  if (!state.m_perLine) return {MatchOne(regex, state, begin, end, search)};
  std::vector<Outcome> outcomes;
  for (const auto& [lineBegin, lineEnd] : LinesOf(begin, end)) {
    outcomes.push_back(MatchOne(regex, state, lineBegin, lineEnd, search));
  }
  return outcomes;
}

// ---- script values ----

IQMObject* ValueOf(IQuillmar* engine, const Groups& groups, bool keepGroups) {
  auto text = [engine](const std::string& s) { return engine->CreateQMObject(s.data(), static_cast<int32_t>(s.size())); };
  if (!keepGroups) return text(groups[0]);
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  for (const std::string& group : groups) AddToArray(engine, array, text(group));
  return array;
}

// The method's result for one outcome; null when there is none.
IQMObject* ResultOf(IQuillmar* engine, const QMRegEx& state, const Outcome& outcome, bool search) {
  if (state.m_boolResult) return engine->CreateQMObject(outcome.matched);
  if (!outcome.matched) return nullptr;
  if (!search || !state.m_all) return ValueOf(engine, outcome.values[0], state.m_keepGroups);
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  for (const Groups& groups : outcome.values) AddToArray(engine, array, ValueOf(engine, groups, state.m_keepGroups));
  return array;
}

IQMObject* Results(IQuillmar* engine, const QMRegEx& state, const std::vector<Outcome>& outcomes, bool search) {
  if (!state.m_perLine) return ResultOf(engine, state, outcomes[0], search);
  IQMObject* array = engine->CreateQMClassObject("Array", 0);
  if (array == nullptr) return nullptr;
  for (const Outcome& outcome : outcomes) {
    IQMObject* result = ResultOf(engine, state, outcome, search);
    AddToArray(engine, array, result != nullptr ? result : engine->CreateQMObject());
  }
  return array;
}

IQMObject* RunError(IQuillmar* engine, IQMException*& exceptionOut, const std::string& text) {
  return RaiseError(engine, exceptionOut, kExceptionType, "RegEx run err! %s", text.c_str());
}

// match and search: the common steps, then the form's own matching.
IQMObject* MatchOrSearch(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut,
                         bool search) {
  const QMRegEx* state = StateOf(self);
  const char* text = ArgText(args, 0);
  if (state == nullptr || text == nullptr) return nullptr;
  std::vector<Outcome> outcomes;
  std::optional<std::string> error;
  if (state->m_wide) {
    const std::wstring subject = Utf8ToWStr(text);
    auto work = [&] { outcomes = MatchSubject(*state->m_wideRegex, *state, subject, search); };
    error = RunPriced(engine, UnitsToPrice(*state, subject), state->m_stepsPerUnit, work);
  } else {
    const std::string subject(text);
    auto work = [&] { outcomes = MatchSubject(*state->m_regex, *state, subject, search); };
    error = RunPriced(engine, UnitsToPrice(*state, subject), state->m_stepsPerUnit, work);
  }
  if (error) return RunError(engine, exceptionOut, *error);
  return Results(engine, *state, outcomes, search);
}

IQMObject* QMRegEx_Match(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  return MatchOrSearch(engine, args, self, exceptionOut, false);
}

IQMObject* QMRegEx_Search(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  return MatchOrSearch(engine, args, self, exceptionOut, true);
}

IQMObject* QMRegEx_Replace(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const QMRegEx* state = StateOf(self);
  const char* text = ArgText(args, 0);
  const char* format = ArgText(args, 1);
  if (state == nullptr || text == nullptr || format == nullptr) return nullptr;
  std::string replaced;
  std::optional<std::string> error;
  if (state->m_wide) {
    const std::wstring subject = Utf8ToWStr(text);
    const std::wstring wideFormat = Utf8ToWStr(format);
    auto work = [&] { replaced = WStrToUtf8(std::regex_replace(subject, *state->m_wideRegex, wideFormat).c_str()); };
    error = RunPriced(engine, subject.size(), state->m_stepsPerUnit, work);
  } else {
    const std::string subject(text);
    auto work = [&] { replaced = std::regex_replace(subject, *state->m_regex, format); };
    error = RunPriced(engine, subject.size(), state->m_stepsPerUnit, work);
  }
  if (error) return RunError(engine, exceptionOut, *error);
  return engine->CreateQMObject(replaced.c_str());
}

// ---- construction ----

std::unique_ptr<QMRegEx> NewState(IQMObjectList& args, std::regex_constants::syntax_option_type& syntax) {
  auto state = std::make_unique<QMRegEx>();
  syntax = std::regex_constants::ECMAScript | std::regex_constants::nosubs;
  const IQMObject* options = args.GetQMObject(1);
  if (options == nullptr) return state;
  if (options->Type() == QM_TYPE_BOOL) {
    if (options->BoolVal()) syntax |= std::regex_constants::icase;
  } else if (options->Type() == QM_TYPE_STRING) {
    int32_t length = 0;
    const char* letters = options->BytesVal(length);
    for (int32_t i = 0; i < length; ++i) {
      switch (letters[i]) {
        case 'i': syntax |= std::regex_constants::icase; break;
        case 'c':
          state->m_keepGroups = true;
          syntax &= ~std::regex_constants::nosubs;
          break;
        case 'f': syntax |= std::regex_constants::optimize; break;
        case 'u': state->m_wide = true; break;
        case 'm': state->m_perLine = true; break;
        case 'b': state->m_boolResult = true; break;
        case 'g': state->m_all = true; break;
        default: break;  // capital letters and every other byte
      }
    }
  }
  return state;
}

IQMObject* QMRegEx_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut) {
  const char* pattern = ArgText(args, 0);
  if (pattern == nullptr) return nullptr;
  std::regex_constants::syntax_option_type syntax{};
  try {
    std::unique_ptr<QMRegEx> state = NewState(args, syntax);
    if (state->m_wide) {
      const std::wstring widePattern = Utf8ToWStr(pattern);
      state->m_wideRegex = std::make_unique<std::wregex>(widePattern, syntax);
    } else {
      state->m_regex = std::make_unique<std::regex>(pattern, syntax);
    }
    state->m_stepsPerUnit = StepsPerUnit(pattern);
    self->SetUserParm(state.release());  // freed by QMRegEx_Release
  } catch (const std::exception&) {
    return RaiseError(engine, exceptionOut, kExceptionType, "RegEx create err! %s", pattern);
  }
  return nullptr;
}

void QMRegEx_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete StateOf(self);
  self->SetUserParm(nullptr);
}

}  // namespace QM_FILE_ID
}  // namespace

void RegisterRegEx(Quillmar* engine) {
  using namespace QM_FILE_ID;
  engine->RegisterQMClass(kClassName, &QMRegEx_Init, &QMRegEx_Release, nullptr);
  engine->RegisterQMClassFunc(kClassName, "match", &QMRegEx_Match, false);
  engine->RegisterQMClassFunc(kClassName, "matchAll", &QMRegEx_Match, false);
  engine->RegisterQMClassFunc(kClassName, "search", &QMRegEx_Search, false);
  engine->RegisterQMClassFunc(kClassName, "searchAll", &QMRegEx_Search, false);
  engine->RegisterQMClassFunc(kClassName, "replace", &QMRegEx_Replace, false);
}
