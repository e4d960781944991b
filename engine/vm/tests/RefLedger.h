// RefLedger: checks that an operation changed reference counts exactly as it
// should, and no other count.
//
//   RefLedger ledger;
//   ledger.Track(string, "string");
//   ledger.Track(object, "object");
//   ledger.Snapshot();
//   ValueCopy(target, source);              // the operation under test
//   ledger.Expect({{string, +1}});          // object must be unchanged
//
// Strings, class objects and function values all count through RefObj, so
// one ledger covers every kind. Forget a function value before the operation
// that frees it; the ledger never reads a forgotten target.
#ifndef QM_ENGINE_VM_TESTS_REFLEDGER_H
#define QM_ENGINE_VM_TESTS_REFLEDGER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "QMValue.h"
#include "RefObj.h"

// What a cell holds a reference of: its string, object or function value;
// null for the other tags.
inline const RefObj* RefTargetOf(const QMObject& cell) {
  switch (cell.type) {
    case QM_TYPE_STRING: return cell.value.stringVal;
    case QM_TYPE_CLASS_OBJECT: return cell.value.objectVal;
    case QM_TYPE_FUNCTION: return cell.value.funcVal;
    default: return nullptr;
  }
}

class RefLedger {
 public:
  struct Change {
    const RefObj* target;
    int32_t delta;
  };

  // Adds a target with its current count as its snapshot.
  void Track(const RefObj* target, std::string label) {
    m_entries.push_back({target, std::move(label), target->GetRefCount()});
  }

  // Stops reading a target (call it before the target may be freed).
  void Forget(const RefObj* target) {
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [target](const Entry& entry) { return entry.target == target; }),
                    m_entries.end());
  }

  // Records every tracked count as the base of the next Expect.
  void Snapshot() {
    for (Entry& entry : m_entries) entry.snapshot = entry.target->GetRefCount();
  }

  // Every listed target's count must equal its snapshot plus its delta; every
  // other tracked count must equal its snapshot. A listed target that is not
  // tracked is a failure of the test itself.
  void Expect(std::initializer_list<Change> changes = {}) const {
    for (const Change& change : changes) {
      const bool tracked = std::any_of(m_entries.begin(), m_entries.end(),
                                       [&](const Entry& entry) { return entry.target == change.target; });
      EXPECT_TRUE(tracked) << "a change names an untracked target";
    }
    for (const Entry& entry : m_entries) {
      int32_t delta = 0;
      for (const Change& change : changes) {
        if (change.target == entry.target) delta += change.delta;
      }
      EXPECT_EQ(entry.target->GetRefCount(), entry.snapshot + delta)
          << "reference count of " << entry.label << " (snapshot " << entry.snapshot << ", expected change "
          << delta << ")";
    }
  }

 private:
  struct Entry {
    const RefObj* target;
    std::string label;
    int32_t snapshot;
  };
  std::vector<Entry> m_entries;
};

#endif  // QM_ENGINE_VM_TESTS_REFLEDGER_H
