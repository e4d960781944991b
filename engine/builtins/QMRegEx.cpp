// "RegEx": a regular expression compiled once (ECMAScript grammar, over bytes
// or, with option "u", over code points) and its methods match, search and
// replace.
//
// Each method works in two steps. First the matching itself, on plain C++
// data only: the library matches the subject where it lies (or its code
// points), and the groups of every match are kept as places in it. Then
// the results become script values. The first step runs in blocking mode,
// so a long match never holds up a full pass of the collector, and nothing
// the library throws ever reaches the interpreter: it becomes
// "RegExException" with "RegEx run err! " and a text.
//
// Bounds. The library matches without recursion: its backtracking state lives
// in heap blocks (at most 1 GB of them per call, see below), so any subject
// that fits in memory can be matched and no pattern can overflow the stack;
// beyond that memory a call fails with "RegEx run err! match exceeds the
// memory limit". Its work per call is bounded too (StepBound): a pattern that
// backtracks catastrophically fails with "RegEx run err! match exceeds the
// work limit" instead of running for ever. Compiling refuses patterns nested
// more than a few hundred levels deep, so construction cannot overflow the
// stack either.
//
// The compiled expression is only read after construction (the library
// keeps compiled expressions safe to share between matching threads), and
// every match keeps its state on its own thread, so every method runs under
// the object's shared lock and several threads may match at once.

// The matcher's backtracking memory per call, in blocks of 4 KB: 1 GB. The
// library reads this when its matcher is instantiated, which happens in this
// file only (Match below uses an allocator of its own, so the library's
// prebuilt matcher with its 4 MB limit is never used).
#if defined(BOOST_REGEX_CONFIG_HPP)
#error "QMRegEx.cpp must be the first to include the regex library"
#endif
#define BOOST_REGEX_MAX_BLOCKS (1u << 18)

#include <algorithm>
#include <atomic>
#include <boost/regex.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BuiltinEngine.h"
#include "BuiltinFrame.h"
#include "Charset.h"
#include "QMContainers.h"
#include "QMExtend.h"
#include "QMString.h"
#include "QMStringFunctions.h"

namespace {
namespace QM_FILE_ID {

constexpr const char* kClassName = "RegEx";
constexpr const char* kExceptionType = "RegExException";

// The library's traits look their locale data up, on every construction,
// in a cache of the library's whose storage exit() destroys while script
// threads may still compile patterns. These take a copy of one set made when
// the class is registered, before any script runs, and never destroyed: the
// copy shares that set's locale data and looks nothing up.
template <typename Char>
class StableTraits : public boost::cpp_regex_traits<Char> {
 public:
  StableTraits() : boost::cpp_regex_traits<Char>(Prototype()) {}
  static const boost::cpp_regex_traits<Char>& Prototype() {
    static const auto& prototype = *new boost::cpp_regex_traits<Char>();
    return prototype;
  }
};

template <typename Char>
using Traits = boost::regex_traits<Char, StableTraits<Char>>;
template <typename Char>
using Regex = boost::basic_regex<Char, Traits<Char>>;

struct QMRegEx {
  std::unique_ptr<Regex<char>> m_regex;         // the narrow form, or null
  std::unique_ptr<Regex<wchar_t>> m_wideRegex;  // the form over code points, or null
  bool m_perLine = false;                       // "m": each line on its own
  bool m_keepGroups = false;                    // "c": groups recorded and returned
  bool m_boolResult = false;                    // "b": whether it matched
  bool m_all = false;                           // "g": search returns every match
  bool m_wide = false;                          // "u": over code points
};

QMRegEx* StateOf(IClassObject* self) { return self != nullptr ? static_cast<QMRegEx*>(self->GetUserParm()) : nullptr; }

// The allocator of this file's match results: a type of its own, so the
// matcher is instantiated here with the memory bound above.
template <typename T>
struct RunAllocator : std::allocator<T> {
  RunAllocator() = default;
  template <typename U>
  RunAllocator(const RunAllocator<U>&) noexcept {}
};

template <typename Char>
using Match = boost::match_results<const Char*, RunAllocator<boost::sub_match<const Char*>>>;

template <typename Char>
using Matcher =
    boost::BOOST_REGEX_DETAIL_NS::perl_matcher<const Char*, RunAllocator<boost::sub_match<const Char*>>, Traits<Char>>;

std::ptrdiff_t StepBound(std::ptrdiff_t length, std::ptrdiff_t patternLength);

}  // namespace QM_FILE_ID
}  // namespace

// The 4 KB blocks that hold the matchers' backtracking state. The library
// keeps up to 16 free blocks between matches in a cache that exit()
// destroys (freeing its blocks but leaving them listed, for the next match
// to take) while script threads may still match. These definitions take the
// library's place inside this library (none of its symbols leave it), with
// a cache of the same kind that is never destroyed: its slots are atomics
// without a destructor, and the blocks they hold stay reachable from them.
namespace {
namespace QM_FILE_ID {
std::atomic<void*> g_freeBlocks[16];
}  // namespace QM_FILE_ID
}  // namespace

void* boost::BOOST_REGEX_DETAIL_NS::get_mem_block() {
  for (std::atomic<void*>& slot : QM_FILE_ID::g_freeBlocks) {
    void* block = slot.load(std::memory_order_acquire);
    if (block != nullptr && slot.compare_exchange_strong(block, nullptr, std::memory_order_acquire)) return block;
  }
  return ::operator new(BOOST_REGEX_BLOCKSIZE);
}

void boost::BOOST_REGEX_DETAIL_NS::put_mem_block(void* block) {
  for (std::atomic<void*>& slot : QM_FILE_ID::g_freeBlocks) {
    void* none = nullptr;
    if (slot.compare_exchange_strong(none, block, std::memory_order_release, std::memory_order_relaxed)) return;
  }
  ::operator delete(block);
}

// This file's matchers take their bound on work from StepBound.
template <>
void QM_FILE_ID::Matcher<char>::estimate_max_state_count(std::random_access_iterator_tag*) {
  max_state_count = QM_FILE_ID::StepBound(last - base, static_cast<std::ptrdiff_t>(re.size()));
}
template <>
void QM_FILE_ID::Matcher<wchar_t>::estimate_max_state_count(std::random_access_iterator_tag*) {
  max_state_count = QM_FILE_ID::StepBound(last - base, static_cast<std::ptrdiff_t>(re.size()));
}

// A matcher of this file that has found a match searches again from where
// that match ended as though the subject began there: the text before is not
// looked at ("^", "\b", look-behind) and the work bound is the one of the
// rest, just as a new search over the rest would. One matcher then serves
// every search of a "g" call. (A matcher that has not matched yet searches
// as the library's does.)
template <>
inline bool QM_FILE_ID::Matcher<char>::find() {
  if ((m_match_flags & boost::regex_constants::match_init) != 0) {
    base = backstop = m_result[0].second;
    m_match_flags &= ~boost::regex_constants::match_init;
    estimate_max_state_count(static_cast<std::random_access_iterator_tag*>(nullptr));
  }
  return find_imp();
}
template <>
inline bool QM_FILE_ID::Matcher<wchar_t>::find() {
  if ((m_match_flags & boost::regex_constants::match_init) != 0) {
    base = backstop = m_result[0].second;
    m_match_flags &= ~boost::regex_constants::match_init;
    estimate_max_state_count(static_cast<std::random_access_iterator_tag*>(nullptr));
  }
  return find_imp();
}

namespace {
namespace QM_FILE_ID {

// Automaton steps one match or search over length units may take: a few
// steps per unit and pattern character (a search that passes over the
// subject once per start position), plus what a search that tries the
// pattern again from every start position takes, up to kStepCap. A pattern
// that backtracks catastrophically exceeds it long before it would end,
// after work in proportion to the subject. (The library's own estimate, the
// pattern's length squared per unit, is no bound for long patterns, and it
// allows too little for searches of counted repetitions.)
constexpr uint64_t kStepsPerUnit = 16;
constexpr uint64_t kStepCap = 100000000;
constexpr uint64_t kStepFloor = 100000;

std::ptrdiff_t StepBound(std::ptrdiff_t length, std::ptrdiff_t patternLength) {
  constexpr uint64_t kMost = uint64_t{1} << 62;
  const uint64_t units = static_cast<uint64_t>(std::max<std::ptrdiff_t>(length, 1));
  const uint64_t characters = static_cast<uint64_t>(std::max<std::ptrdiff_t>(patternLength, 1));
  uint64_t linear = 0;
  if (__builtin_mul_overflow(units, characters, &linear) || linear > kMost / kStepsPerUnit) {
    return static_cast<std::ptrdiff_t>(kMost);
  }
  linear *= kStepsPerUnit;
  uint64_t restarts = 0;
  if (__builtin_mul_overflow(units, units, &restarts) || restarts > kStepCap / kStepsPerUnit) {
    restarts = kStepCap;
  } else {
    restarts *= kStepsPerUnit;
  }
  return static_cast<std::ptrdiff_t>(std::min(kMost, kStepFloor + linear + restarts));
}

// ---- running the library safely ----

// Runs work in blocking mode (work touches no script value), turning what
// the library throws into a text: its own bounds get short texts of ours.
template <typename Work>
std::optional<std::string> Guarded(IQuillmar* engine, Work& work) {
  BlockingModeScope blocking(engine);
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& error) {
    const std::string text = error.what();
    const auto& traits = StableTraits<char>::Prototype();
    if (text == traits.error_string(boost::regex_constants::error_complexity)) return "match exceeds the work limit";
    if (text == traits.error_string(boost::regex_constants::error_stack)) return "match exceeds the memory limit";
    return text;
  }
}

// ---- matching on C++ data ----

// What one subject (or one line) gave: the groups of each match kept, [0]
// the whole match, then each group (empty when it took no part); only [0]
// without option "c". A group is kept as its place in the (UTF-8) text the
// subject was read from, so a match costs no copy.
struct Outcome {
  bool matched = false;
  size_t perMatch = 1;                            // groups kept of each match
  std::vector<std::pair<size_t, size_t>> groups;  // begin and end of each group, match by match

  size_t Matches() const { return groups.size() / perMatch; }
  // Group group of match index, read from source.
  std::string_view Group(std::string_view source, size_t index, size_t group) const {
    const auto& [begin, end] = groups[index * perMatch + group];
    return source.substr(begin, end - begin);
  }
};

// Where the groups of the narrow form lie: in the subject.
struct SubjectGroups {
  const char* subject;
  void Keep(Outcome& outcome, const boost::sub_match<const char*>& group) const {
    if (!group.matched) {
      outcome.groups.emplace_back(0, 0);
      return;
    }
    outcome.groups.emplace_back(group.first - subject, group.second - subject);
  }
};

// Where the groups of the wide form lie: in the UTF-8 text its code points
// were read from. The reading is strict, so each code point there is the
// one sequence as long as its value needs. A cursor walks from the place
// asked for last, so places asked for in order cost work in proportion to
// the distance between them, never a walk from the start.
struct TextGroups {
  const wchar_t* points;  // the code points read from the text
  size_t point = 0;       // the cursor: a code point's index
  size_t byte = 0;        // and the offset of its sequence in the text

  static size_t SequenceLength(wchar_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
  size_t ByteOf(const wchar_t* place) {
    const auto target = static_cast<size_t>(place - points);
    for (; point < target; ++point) byte += SequenceLength(points[point]);
    while (point > target) byte -= SequenceLength(points[--point]);
    return byte;
  }
  void Keep(Outcome& outcome, const boost::sub_match<const wchar_t*>& group) {
    if (!group.matched) {
      outcome.groups.emplace_back(0, 0);
      return;
    }
    const size_t begin = ByteOf(group.first);
    outcome.groups.emplace_back(begin, ByteOf(group.second));
  }
};

template <typename Char, typename Groups>
void KeepGroups(Outcome& outcome, const Match<Char>& match, bool keepGroups, Groups& groups) {
  const size_t count = keepGroups ? match.size() : 1;
  outcome.perMatch = count;
  for (size_t i = 0; i < count; ++i) groups.Keep(outcome, match[i]);
}

// Matches found by matcher one after the other into outcome, until there
// are no more (false) or outcome holds at least limit groups (true).
template <typename Char, typename Groups>
bool FindInto(Matcher<Char>& matcher, const Match<Char>& match, Outcome& outcome, bool keepGroups, size_t limit,
              Groups& groups) {
  while (outcome.groups.size() < limit) {
    if (!matcher.find()) return false;
    outcome.matched = true;
    KeepGroups(outcome, match, keepGroups, groups);
  }
  return true;
}

constexpr auto kMatchFlags = boost::regex_constants::match_not_null;

template <typename Char, typename Groups>
Outcome MatchOne(const Regex<Char>& regex, const QMRegEx& state, const Char* begin, const Char* end,
                 bool search, Groups& groups) {
  Outcome outcome;
  Match<Char> match;
  auto find = [&](const Char* from) {
    return search ? boost::regex_search(from, end, match, regex, kMatchFlags)
                  : boost::regex_match(from, end, match, regex, kMatchFlags);
  };
  if (state.m_boolResult || !search || !state.m_all) {
    outcome.matched = find(begin);
    if (outcome.matched && !state.m_boolResult) KeepGroups(outcome, match, state.m_keepGroups, groups);
    return outcome;
  }
  // Every match; each search starts afresh where the last match ended (see
  // find above), and since no match is empty every step moves on.
  Matcher<Char> matcher(begin, end, match, regex, kMatchFlags, begin);
  FindInto(matcher, match, outcome, state.m_keepGroups, SIZE_MAX, groups);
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

template <typename Char, typename Groups>
std::vector<Outcome> MatchSubject(const Regex<Char>& regex, const QMRegEx& state,
                                  std::basic_string_view<Char> subject, bool search, Groups& groups) {
  const Char* begin = subject.data();
  const Char* end = begin + subject.size();
  std::vector<Outcome> outcomes;
  if (!state.m_perLine) {
    outcomes.push_back(MatchOne(regex, state, begin, end, search, groups));  // moved: a list would copy every match
    return outcomes;
  }
  for (const auto& [lineBegin, lineEnd] : LinesOf(begin, end)) {
    outcomes.push_back(MatchOne(regex, state, lineBegin, lineEnd, search, groups));
  }
  return outcomes;
}

// ---- replacing ----

// A replacement's result as it is built, refused once it would pass limit
// units: what would not fit is never appended, so a result that cannot be
// a string costs no more than the limit.
template <typename Char>
class BoundedText {
 public:
  explicit BoundedText(size_t limit) : m_limit(limit) {}
  void Put(const Char* first, const Char* last) {
    const auto count = static_cast<size_t>(last - first);
    if (!m_fits || count > m_limit - m_text.size()) {
      m_fits = false;
      return;
    }
    m_text.append(first, last);
  }
  void Put(Char unit) { Put(&unit, &unit + 1); }
  bool Fits() const { return m_fits; }
  std::basic_string<Char>& Text() { return m_text; }

 private:
  size_t m_limit;
  bool m_fits = true;
  std::basic_string<Char> m_text;  // never longer than m_limit
};

// Appends format expanded for match by the ECMAScript rules: "$&" the whole
// match, "$n" and "$nn" group n (nothing when there is no such group or it
// took no part), "$`" the text between the previous match and this one, "$'"
// the text after this match, "$$" one dollar sign; any other "$" stays.
template <typename Char>
void AppendExpanded(BoundedText<Char>& out, std::basic_string_view<Char> format, const Match<Char>& match,
                    const Char* previousEnd, const Char* subjectEnd) {
  auto isDigit = [](Char c) { return c >= '0' && c <= '9'; };
  auto group = [&](size_t index) {
    if (index < match.size() && match[index].matched) out.Put(match[index].first, match[index].second);
  };
  const Char* at = format.data();
  const Char* end = at + format.size();
  while (at < end && out.Fits()) {
    const Char* dollar = std::find(at, end, Char('$'));
    out.Put(at, dollar);
    if (dollar == end) break;
    at = dollar + 1;
    if (at == end) {
      out.Put(Char('$'));
    } else if (*at == '$') {
      out.Put(Char('$'));
      ++at;
    } else if (*at == '&') {
      group(0);
      ++at;
    } else if (*at == '`') {
      out.Put(previousEnd, match[0].first);
      ++at;
    } else if (*at == '\'') {
      out.Put(match[0].second, subjectEnd);
      ++at;
    } else if (isDigit(*at)) {
      size_t index = static_cast<size_t>(*at++ - '0');
      if (at < end && isDigit(*at)) index = index * 10 + static_cast<size_t>(*at++ - '0');
      group(index);
    } else {
      out.Put(Char('$'));
    }
  }
}

// Every match of regex in subject, empty ones included, replaced by format,
// into out; the search stops as soon as out no longer fits its limit.
// After an empty match the next one may not be empty at the same place: a
// longer match there, else the search goes on one unit later. Searches after
// the first see the text before them (for "\b" and look-behind), but "^"
// still matches only at the subject's start. A search from the subject's
// start has no text before it: nothing before the subject is ever read.
template <typename Char>
void Replaced(const Regex<Char>& regex, std::basic_string_view<Char> subject,
              std::basic_string_view<Char> format, BoundedText<Char>& out) {
  using boost::regex_constants::match_continuous;
  using boost::regex_constants::match_default;
  using boost::regex_constants::match_not_null;
  using boost::regex_constants::match_prev_avail;
  const Char* begin = subject.data();
  const Char* end = begin + subject.size();
  Match<Char> match;
  const Char* copied = begin;  // the subject is in out up to here
  bool found = boost::regex_search(begin, end, match, regex, match_default, begin);
  while (found && out.Fits()) {
    out.Put(copied, match[0].first);
    AppendExpanded(out, format, match, copied, end);
    copied = match[0].second;
    const Char* next = match[0].second;
    if (match[0].first == match[0].second) {
      if (next == end) break;
      const auto before = next == begin ? match_default : match_prev_avail;
      if (boost::regex_search(next, end, match, regex, match_not_null | match_continuous | before, begin)) continue;
      ++next;
    }
    found = boost::regex_search(next, end, match, regex, match_prev_avail, begin);
  }
  out.Put(copied, end);
}

// ---- script values ----

// An Array this native makes and fills before handing it out: elements go
// straight into the built-in Array's state, as AddToNewArray puts them, with
// room asked for ahead so that adding is only a store.
class NewArray {
 public:
  // The Array (null when it could not be made) with room for count elements.
  NewArray(IQuillmar* engine, size_t count) : m_engine(engine), m_array(engine->CreateQMClassObject("Array", 0)) {
    if (IsObjectOfClass(m_array, BuiltinClasses(engine).array)) {
      m_state = static_cast<QMArrayStruct*>(m_array->ClassObjValue()->GetUserParm());
    }
    Reserve(count);
  }
  IQMObject* Array() const { return m_array; }
  // Room for count more elements, the buffer growing at least twofold (a
  // failed reservation leaves it to grow as it fills).
  void Reserve(size_t count) {
    if (m_state == nullptr) return;
    std::vector<IQMObject*>& elements = m_state->elements;
    if (elements.capacity() - elements.size() >= count) return;
    try {
      elements.reserve(std::max(elements.size() + count, 2 * elements.capacity()));
    } catch (const std::bad_alloc&) {
    }
  }
  // Adds element (null is left out); the Array owns it afterwards. True
  // when element itself is now one of the Array's elements (and so lives
  // as long as the Array holds it).
  bool Add(IQMObject* element) {
    if (element != nullptr && m_state != nullptr && m_state->elements.size() < m_state->elements.capacity()) {
      m_state->Append(element);
      return true;
    }
    AddToNewArray(m_engine, m_array, element);
    return false;
  }

 private:
  IQuillmar* m_engine;
  IQMObject* m_array;
  QMArrayStruct* m_state = nullptr;  // null unless m_array is the built-in Array
};

// A string of text's bytes; a match lies inside its subject, a string, so it
// is never longer than the longest string.
IQMObject* MadeText(IQuillmar* engine, std::string_view text) {
  return engine->CreateQMObject(text.data(), static_cast<int32_t>(text.size()));
}

// The strings of one call's matches. Matches repeat (the words of a text,
// the names in a log): a text equal to one made a short while before gets
// that string again, so many matches cost a handle each but one string.
// Strings never change and every comparison reads their bytes, so sharing
// one is not seen. Only a string whose handle an Array of the call still
// holds is shared, and the Arrays of the call live until it ends. A call
// with few matches makes each anew and never sets up the table.
class MatchTexts {
 public:
  explicit MatchTexts(IQuillmar* engine) : m_engine(engine) {}

  // Adds to into a string of text's bytes.
  void AddTo(NewArray& into, std::string_view text) {
    if (text.size() > kLongest || !Ready()) {
      into.Add(MadeText(m_engine, text));
      return;
    }
    const Words words = WordsOf(text);
    Known& known = m_known[Hash(words, text.size()) % kKnown];
    if (known.element != nullptr && known.length == text.size() && known.words.first == words.first &&
        known.words.last == words.last &&
        (text.size() <= kWordBytes || std::memcmp(known.bytes, text.data(), text.size()) == 0)) {
      into.Add(m_engine->CloneQMObject(known.element));
      return;
    }
    IQMObject* made = MadeText(m_engine, text);
    if (into.Add(made)) known = {text.data(), text.size(), words, made};
  }
  // Shares nothing made so far: an Array that holds some of it was given
  // up.
  void Forget() {
    if (m_known != nullptr) std::fill(m_known.get(), m_known.get() + kKnown, Known{});
  }

 private:
  // Longer texts are made anew: they seldom repeat, and hashing them would
  // cost about what copying them does.
  static constexpr size_t kLongest = 64;
  static constexpr size_t kKnown = 256;
  // Texts made before the table is set up.
  static constexpr size_t kFirstMade = 64;
  // Two words read from a text: together all of its bytes when it is at
  // most kWordBytes long (its first and last eight, four, or its first,
  // middle and last byte), so that equal words and lengths are equal texts.
  struct Words {
    uint64_t first = 0;
    uint64_t last = 0;
  };
  static constexpr size_t kWordBytes = 16;
  struct Known {
    const char* bytes = nullptr;
    size_t length = 0;
    Words words;
    IQMObject* element = nullptr;  // an element of an Array of the call
  };

  // Whether the table is there: set up once kFirstMade texts were made
  // (when there is no memory for it, texts are made anew).
  bool Ready() {
    if (m_known != nullptr) return true;
    if (m_made < kFirstMade) {
      ++m_made;
      return false;
    }
    m_known.reset(new (std::nothrow) Known[kKnown]);
    return m_known != nullptr;
  }

  static Words WordsOf(std::string_view text) {
    const char* bytes = text.data();
    const size_t length = text.size();
    Words words;
    if (length >= 8) {
      std::memcpy(&words.first, bytes, 8);
      std::memcpy(&words.last, bytes + length - 8, 8);
    } else if (length >= 4) {
      uint32_t first = 0;
      uint32_t last = 0;
      std::memcpy(&first, bytes, 4);
      std::memcpy(&last, bytes + length - 4, 4);
      words = {first, last};
    } else if (length > 0) {
      const auto byte = [bytes](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[at])); };
      words.first = byte(0) | byte(length / 2) << 8 | byte(length - 1) << 16;
    }
    return words;
  }
  static size_t Hash(const Words& words, size_t length) {
    const uint64_t hash = (words.first * 0x9e3779b97f4a7c15u) ^ (words.last * 0xc2b2ae3d27d4eb4fu) ^ length;
    return static_cast<size_t>(hash ^ (hash >> 32));
  }
  IQuillmar* m_engine;
  size_t m_made = 0;
  std::unique_ptr<Known[]> m_known;
};

// Adds to into the value of match index: its whole text, or an Array of its
// groups; the groups are read from source.
void AddValueOf(IQuillmar* engine, NewArray& into, MatchTexts& texts, std::string_view source,
                const Outcome& outcome, size_t index, bool keepGroups) {
  if (!keepGroups) {
    texts.AddTo(into, outcome.Group(source, index, 0));
    return;
  }
  NewArray groups(engine, outcome.perMatch);
  if (groups.Array() == nullptr) return;
  for (size_t group = 0; group < outcome.perMatch; ++group) texts.AddTo(groups, outcome.Group(source, index, group));
  if (!into.Add(groups.Array())) texts.Forget();
}

// The value of the first match of outcome: its whole text, or an Array of its
// groups.
IQMObject* FirstValueOf(IQuillmar* engine, std::string_view source, const Outcome& outcome, bool keepGroups) {
  if (!keepGroups) return MadeText(engine, outcome.Group(source, 0, 0));
  NewArray groups(engine, outcome.perMatch);
  if (groups.Array() == nullptr) return nullptr;
  for (size_t group = 0; group < outcome.perMatch; ++group) {
    groups.Add(MadeText(engine, outcome.Group(source, 0, group)));
  }
  return groups.Array();
}

// The method's result for one outcome; null when there is none.
IQMObject* ResultOf(IQuillmar* engine, const QMRegEx& state, std::string_view source, const Outcome& outcome,
                    bool search, MatchTexts& texts) {
  if (state.m_boolResult) return engine->CreateQMObject(outcome.matched);
  if (!outcome.matched) return nullptr;
  if (!search || !state.m_all) return FirstValueOf(engine, source, outcome, state.m_keepGroups);
  NewArray array(engine, outcome.Matches());
  if (array.Array() == nullptr) return nullptr;
  for (size_t index = 0; index < outcome.Matches(); ++index) {
    AddValueOf(engine, array, texts, source, outcome, index, state.m_keepGroups);
  }
  return array.Array();
}

IQMObject* Results(IQuillmar* engine, const QMRegEx& state, std::string_view source,
                   const std::vector<Outcome>& outcomes, bool search) {
  MatchTexts texts(engine);
  if (!state.m_perLine) return ResultOf(engine, state, source, outcomes[0], search, texts);
  NewArray array(engine, outcomes.size());
  if (array.Array() == nullptr) return nullptr;
  for (const Outcome& outcome : outcomes) {
    IQMObject* result = ResultOf(engine, state, source, outcome, search, texts);
    if (!array.Add(result != nullptr ? result : engine->CreateQMObject())) texts.Forget();
  }
  return array.Array();
}

IQMObject* RunError(IQuillmar* engine, IQMException*& exceptionOut, const std::string& text) {
  return RaiseError(engine, exceptionOut, kExceptionType, "RegEx run err! %s", text.c_str());
}

// Groups kept of a batch of matches of SearchAll.
constexpr size_t kBatchGroups = 4096;

// Room for the matches of a whole subject of length units, guessed from the
// first found of them in its first done units: the same density over the
// rest, an eighth more, and at most kMostGuessed times found (an Array
// that grows in steps copies everything it holds at each step, but room
// guessed too far is kept by the Array for good).
constexpr size_t kMostGuessed = 64;
size_t GuessedMatches(size_t found, size_t done, size_t length) {
  if (done >= length || done == 0) return found;
  const double density = static_cast<double>(found) / static_cast<double>(done);
  const double rest = density * static_cast<double>(length - done) * 1.125;
  const double most = static_cast<double>(std::min(length - done, found * (kMostGuessed - 1)));
  return found + static_cast<size_t>(std::min(rest, most)) + 1;
}

// search of a whole subject with option "g" (and without "b"): the matches
// are found in batches, each turned into values before the next is looked
// for, so what is kept meanwhile stays small however many there are. The
// groups are read from source.
template <typename Char, typename Groups>
IQMObject* SearchAll(IQuillmar* engine, IQMException*& exceptionOut, const QMRegEx& state,
                     const Regex<Char>& regex, std::basic_string_view<Char> subject,
                     std::string_view source, Groups groups) {
  const Char* begin = subject.data();
  Match<Char> match;
  Matcher<Char> matcher(begin, begin + subject.size(), match, regex, kMatchFlags, begin);
  std::optional<NewArray> array;
  MatchTexts texts(engine);
  Outcome batch;
  for (bool more = true; more;) {
    batch.groups.clear();
    auto work = [&] { more = FindInto(matcher, match, batch, state.m_keepGroups, kBatchGroups, groups); };
    if (std::optional<std::string> error = Guarded(engine, work)) {
      if (array) engine->ReleaseQMObject(array->Array());
      return RunError(engine, exceptionOut, *error);
    }
    if (batch.groups.empty()) break;
    if (!array) {
      const auto done = static_cast<size_t>(match[0].second - begin);
      array.emplace(engine, more ? GuessedMatches(batch.Matches(), done, subject.size()) : batch.Matches());
    }
    if (array->Array() == nullptr) return nullptr;
    array->Reserve(batch.Matches());
    for (size_t index = 0; index < batch.Matches(); ++index) {
      AddValueOf(engine, *array, texts, source, batch, index, state.m_keepGroups);
    }
  }
  return array ? array->Array() : nullptr;
}

// match and search: the common steps, then the form's own matching.
IQMObject* MatchOrSearch(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*& exceptionOut,
                         bool search) {
  const QMRegEx* state = StateOf(self);
  const char* text = ArgText(args, 0);
  if (state == nullptr || text == nullptr) return nullptr;
  std::vector<Outcome> outcomes;
  std::optional<std::string> error;
  // The subject is read where it lies: a string never changes, and the
  // argument holds it until the call returns.
  const std::string_view source(text);  // the text the groups lie in
  const bool all = search && state->m_all && !state->m_boolResult && !state->m_perLine;
  if (state->m_wide) {
    const std::wstring points = Utf8ToWStr(text);
    const std::wstring_view subject(points);
    TextGroups groups{subject.data()};
    if (all) return SearchAll(engine, exceptionOut, *state, *state->m_wideRegex, subject, source, groups);
    auto work = [&] { outcomes = MatchSubject(*state->m_wideRegex, *state, subject, search, groups); };
    error = Guarded(engine, work);
  } else {
    SubjectGroups groups{source.data()};
    if (all) return SearchAll(engine, exceptionOut, *state, *state->m_regex, source, source, groups);
    auto work = [&] { outcomes = MatchSubject(*state->m_regex, *state, source, search, groups); };
    error = Guarded(engine, work);
  }
  if (error) return RunError(engine, exceptionOut, *error);
  return Results(engine, *state, source, outcomes, search);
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
  // A result longer than the longest string raises MemoryException, as the
  // memory for it had run out: null is the answer to bad arguments. Every
  // code point takes at least one byte, so a wide result of more units than
  // that does not fit either.
  std::string replaced;
  bool fits = true;
  std::optional<std::string> error;
  if (state->m_wide) {
    const std::wstring subject = Utf8ToWStr(text);
    const std::wstring wideFormat = Utf8ToWStr(format);
    auto work = [&] {
      BoundedText<wchar_t> wide(kQMStringMaxLength);
      Replaced(*state->m_wideRegex, std::wstring_view(subject), std::wstring_view(wideFormat), wide);
      fits = wide.Fits();
      if (fits) replaced = WStrToUtf8(wide.Text().c_str());
    };
    error = Guarded(engine, work);
  } else {
    auto work = [&] {
      BoundedText<char> out(kQMStringMaxLength);
      Replaced(*state->m_regex, std::string_view(text), std::string_view(format), out);
      fits = out.Fits();
      if (fits) replaced = std::move(out.Text());
    };
    error = Guarded(engine, work);
  }
  if (error) return RunError(engine, exceptionOut, *error);
  if (!fits) ThrowTextTooLong();
  return NewStringResult(engine, replaced);
}

// ---- construction ----

// The pattern in the library's spelling of two ECMAScript escapes it reads
// otherwise: "\uXXXX" (four hex digits) becomes "\x{XXXX}", and "\B"
// outside a class becomes "(?!\b)", so that it holds at the subject's ends
// next to a non-word character as ECMAScript says. Everything else is left
// as written.
template <typename Char>
std::basic_string<Char> LibrarySpelling(const std::basic_string<Char>& pattern) {
  auto isHex = [](Char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::basic_string<Char> out;
  out.reserve(pattern.size());
  bool inClass = false;
  for (size_t at = 0; at < pattern.size(); ++at) {
    const Char c = pattern[at];
    if (c != '\\' || at + 1 == pattern.size()) {
      if (c == '[') inClass = true;
      if (c == ']') inClass = false;
      out.push_back(c);
      continue;
    }
    const Char next = pattern[at + 1];
    if (next == 'u' && at + 5 < pattern.size() && isHex(pattern[at + 2]) && isHex(pattern[at + 3]) &&
        isHex(pattern[at + 4]) && isHex(pattern[at + 5])) {
      const Char spelled[] = {'\\', 'x', '{'};
      out.append(spelled, spelled + 3);
      out.append(pattern, at + 2, 4);
      out.push_back('}');
      at += 5;
    } else if (next == 'B' && !inClass) {
      const Char spelled[] = {'(', '?', '!', '\\', 'b', ')'};
      out.append(spelled, spelled + 6);
      ++at;
    } else {
      out.push_back(c);
      out.push_back(next);
      ++at;
    }
  }
  return out;
}

// The ECMAScript grammar of the library's perl family: "^" and "$" match at
// the subject's ends only and "." matches no line end, whatever the match
// flags say.
constexpr boost::regex_constants::syntax_option_type kBaseSyntax =
    boost::regex_constants::ECMAScript | boost::regex_constants::no_mod_m | boost::regex_constants::no_mod_s;

std::unique_ptr<QMRegEx> NewState(IQMObjectList& args, boost::regex_constants::syntax_option_type& syntax) {
  auto state = std::make_unique<QMRegEx>();
  syntax = kBaseSyntax | boost::regex_constants::nosubs;
  const IQMObject* options = args.GetQMObject(1);
  if (options == nullptr) return state;
  if (options->Type() == QM_TYPE_BOOL) {
    if (options->BoolVal()) syntax |= boost::regex_constants::icase;
  } else if (options->Type() == QM_TYPE_STRING) {
    int32_t length = 0;
    const char* letters = options->BytesVal(length);
    for (int32_t i = 0; i < length; ++i) {
      switch (letters[i]) {
        case 'i': syntax |= boost::regex_constants::icase; break;
        case 'c':
          state->m_keepGroups = true;
          syntax &= ~boost::regex_constants::nosubs;
          break;
        case 'f': syntax |= boost::regex_constants::optimize; break;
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
  boost::regex_constants::syntax_option_type syntax{};
  std::unique_ptr<QMRegEx> state;
  try {
    state = NewState(args, syntax);
  } catch (const std::exception&) {
    return RaiseError(engine, exceptionOut, kExceptionType, "RegEx create err! %s", pattern);
  }
  // Compiling a long pattern takes a while: in blocking mode, on copies.
  const std::string narrowPattern(pattern);
  auto work = [&] {
    if (state->m_wide) {
      state->m_wideRegex =
          std::make_unique<Regex<wchar_t>>(LibrarySpelling(Utf8ToWStr(narrowPattern.c_str())), syntax);
    } else {
      state->m_regex = std::make_unique<Regex<char>>(LibrarySpelling(narrowPattern), syntax);
    }
  };
  if (Guarded(engine, work)) return RaiseError(engine, exceptionOut, kExceptionType, "RegEx create err! %s", pattern);
  self->SetUserParm(state.release());  // freed by QMRegEx_Release
  return nullptr;
}

void QMRegEx_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  if (phase != 1) return;
  delete StateOf(self);
  self->SetUserParm(nullptr);
}

}  // namespace QM_FILE_ID
}  // namespace

void RegisterRegEx(BuiltinEngine* engine) {
  using namespace QM_FILE_ID;
  StableTraits<char>::Prototype();
  StableTraits<wchar_t>::Prototype();
  engine->RegisterQMClass(kClassName, &QMRegEx_Init, &QMRegEx_Release, nullptr);
  engine->RegisterQMClassFunc(kClassName, "match", &QMRegEx_Match, false);
  engine->RegisterQMClassFunc(kClassName, "matchAll", &QMRegEx_Match, false);
  engine->RegisterQMClassFunc(kClassName, "search", &QMRegEx_Search, false);
  engine->RegisterQMClassFunc(kClassName, "searchAll", &QMRegEx_Search, false);
  engine->RegisterQMClassFunc(kClassName, "replace", &QMRegEx_Replace, false);
}
