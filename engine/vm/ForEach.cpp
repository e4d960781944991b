// foreach over native containers: the begin step (195), the deletion of the
// current element (196) and the advance (197). The end step (198) and the
// unwinding share EndForEach (Dispatch.cpp).
//
// Invariants:
//  - an iterator is on the ForEachCatch stack from the moment the container
//    hands it out until EndForEach: every exit (the last Next, the end step,
//    break and return through the end step, the cut of a failing statement
//    or frame) calls End exactly once and then deletes it;
//  - the interpreter holds the object's lock word only around one call into
//    the container (shared for the hook, GetKey/GetValue and Next, exclusive
//    for Del); between steps the container's own guard protects it;
//  - a deletion goes only to the innermost loop, and only when that loop was
//    opened for deletion, so it can never remove elements from a container
//    whose guard was taken for shared use.
#include <cassert>
#include <string>

#include "ClassCode.h"
#include "ClassObject.h"
#include "CodeNodes.h"
#include "QMException.h"
#include "QMObjectHandle.h"
#include "QMValue.h"
#include "QuillmarVM3.h"

namespace {

// A shared hold on a lock word for one call into the container.
class SharedScope {
 public:
  SharedScope(LockWord& word, int32_t index) : m_word(word), m_hold(word.TryShared(index)) {}
  ~SharedScope() { m_word.ReleaseShared(m_hold); }
  SharedScope(const SharedScope&) = delete;
  SharedScope& operator=(const SharedScope&) = delete;
  bool Held() const { return m_hold != SharedHold::kRefused; }

 private:
  LockWord& m_word;
  SharedHold m_hold;
};

}  // namespace

void QuillmarVM3::SetLoopLocal(QMObject& local, IQMObject* given) {
  auto* handle = static_cast<QMObjectHandle*>(given);
  if (handle == nullptr) {
    ValueRelease(local);
    return;
  }
  ValueAssign(local, handle->value);
  // A handle made for this step is the interpreter's to release; one the
  // container owns stays with it.
  if (handle->state == HANDLE_HANDED_OUT) ReleaseHandle(handle);
}

bool QuillmarVM3::RunForEach(const CodeForEach3* node, CallFrame& frame) {
  switch (node->source.kind) {
    case OPERAND_STACK: {
      // The container stays on the stack (a root) until the loop's entry
      // holds it: the begin waits at the safe point and calls the container.
      const QMObject value = operandStack.Top();
      const bool begun = RunForEach(node, frame.locals, value, frame.index);
      QMObject popped;
      (void)operandStack.Pop(popped);
      ValueRelease(popped);  // a running loop holds its own reference
      return begun;
    }
    case OPERAND_CATCH: {
      assert(catchInfoStack.Depth() > 0 && "a foreach over a capture without one");
      const CatchInfo& held = catchInfoStack.Top();
      if (held.local != nullptr) return RunForEach(node, frame.locals, *held.local, frame.index);
      QMObjectHandle* variable = held.handle;
      SharedScope hold(variable->lockWord, index);
      if (!hold.Held()) return Raise(new QMSyncException("foreach obj"));
      return RunForEach(node, frame.locals, variable->value, frame.index);
    }
    case OPERAND_BRACKET: {
      assert(bracketStack.Depth() > 0 && "a foreach over a bracket read without one");
      const bool begun = RunForEach(node, frame.locals, bracketStack.Top().value, frame.index);
      if (node->source.consume != 0) {
        BracketCatch pending;
        (void)bracketStack.Pop(pending);
        if (pending.object != nullptr) pending.object->Release();
        ValueRelease(pending.key);
        ValueRelease(pending.value);
      }
      return begun;
    }
    default:
      return true;
  }
}

bool QuillmarVM3::RunForEach(const CodeForEach3* node, QMObject* locals, const QMObject& value,
                             int32_t& position) {
  ClassObject* object = value.type == QM_TYPE_CLASS_OBJECT ? value.value.objectVal : nullptr;
  CustomClassCode* cls = object != nullptr ? CustomClassCode::FromClass(object->GetClass()) : nullptr;
  if (cls == nullptr || cls->forEachFunc == nullptr) return Raise(new QMForEachException(value));

  SafePoint();
  SharedScope hold(object->lockWord, index);
  if (!hold.Held()) return Raise(new QMSyncException(ObjectClassName(object), QMSyncException::kObjectMethod));

  IForEach* iterator = nullptr;
  try {
    iterator = cls->forEachFunc(gc.engine, object, node->deleting != 0, node->reverse != 0, exception);
  } catch (...) {
    delete exception;
    exception = ExceptionOfNativeThrow(ObjectClassName(object) + " foreach");
    return false;
  }
  if (iterator == nullptr) {
    if (exception != nullptr) return false;
    position = node->exitPosition;  // an empty container: straight past the loop
    return true;
  }
  ForEachCatch loop{iterator, object, node->deleting};
  object->AddRef();
  if (!CheckedPush(forEachStack, loop)) {
    // The container's guard is given back even though the loop never ran.
    EndForEach(loop);
    return false;
  }
  SetLoopLocal(locals[node->keySlot], iterator->GetKey());
  SetLoopLocal(locals[node->valueSlot], iterator->GetValue());
  position = node->bodyPosition;
  return exception == nullptr;
}

bool QuillmarVM3::RunForEachNext(const CodeForEachNext3* node, QMObject* locals, int32_t& position) {
  if (forEachStack.Depth() == 0) return Raise(new QMForEachException());
  SafePoint();
  ForEachCatch& loop = forEachStack.Top();
  {
    SharedScope hold(loop.object->lockWord, index);
    if (!hold.Held()) {
      return Raise(new QMSyncException(ObjectClassName(loop.object), QMSyncException::kObjectMethod));
    }
    if (loop.iterator->Next()) {
      SetLoopLocal(locals[node->keySlot], loop.iterator->GetKey());
      SetLoopLocal(locals[node->valueSlot], loop.iterator->GetValue());
      return exception == nullptr;
    }
    // End runs under the hold, as the container's last call of this loop.
    position = node->exitPosition;
    loop.iterator->End(loop.endFlag != 0);
    delete loop.iterator;
    loop.iterator = nullptr;
  }
  ForEachCatch ended;
  (void)forEachStack.Pop(ended);
  ended.object->Release();
  return true;
}

bool QuillmarVM3::RunForEachDel() {
  if (forEachStack.Depth() == 0) return Raise(new QMForEachException());
  ForEachCatch& loop = forEachStack.Top();
  // The innermost loop took its container's guard for shared use: deleting
  // through it would change a container other loops are walking.
  if (loop.endFlag == 0) return Raise(new QMForEachException());
  SafePoint();
  if (!loop.object->lockWord.TryExclusive(index)) {
    return Raise(new QMSyncException(ObjectClassName(loop.object), QMSyncException::kObjectMethod));
  }
  (void)loop.iterator->Del();
  loop.object->lockWord.ReleaseExclusive();
  return exception == nullptr;
}
