#include "ClassCode.h"

#include <algorithm>

namespace {

uint32_t NextCacheId() {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

int32_t MemberPath::StoreMember(const ClassCode& cls, size_t element) const {
  if (element < kCachedElements) {
    const int32_t cached = CachedIndex(m_members[element][1].load(std::memory_order_relaxed), cls.cacheId);
    if (cached >= 0) return cached;  // a hit leaves the order alone: no store on a site's steady path
  }
  const int32_t found = cls.FindProperty((*this)[element]);
  if (found >= 0 && element < kCachedElements) {
    // Each store is one whole entry: racing walks may lose an entry or
    // keep one twice, never pair a class with another's index.
    m_members[element][1].store(m_members[element][0].load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_members[element][0].store(CacheEntry(cls.cacheId, found), std::memory_order_relaxed);
  }
  return found;
}

int32_t MemberPath::StoreMethod(const ClassCode& cls, size_t element) const {
  const int32_t found = cls.FindFunc((*this)[element]);
  if (found >= 0 && element + 1 == size()) m_method.store(CacheEntry(cls.cacheId, found), std::memory_order_relaxed);
  return found;
}

ClassCode::ClassCode(std::string className, std::string parent)
    : cacheId(NextCacheId()), name(std::move(className)), parentName(std::move(parent)) {
  kind = parentName.empty() ? CLASS_SCRIPT : CLASS_SCRIPT_WITH_PARENT;
}

ClassCode::~ClassCode() = default;

void ClassCode::AddClassFunc(const std::string& funcName, std::unique_ptr<FunctionCode> fn) {
  if (fn->virtualFlag == FUNCTION_PURE_VIRTUAL) {
    fn->kind = FUNCTION_NO_BODY;  // nothing to run: a call of it must raise
    isAbstract = 1;
    pureVirtualNames.push_back(funcName);
  }
  funcIndexes[funcName] = OwnFuncCount();
  fn->ownerClass = this;
  funcRecords[funcName] = fn.get();
  funcs.push_back(std::move(fn));
  ++funcCount;
}

void ClassCode::SetParentClass(ClassCode* parentClass) {
  parent = parentClass;

  firstPropertyIndex = parent->firstPropertyIndex + parent->OwnPropertyCount();
  for (auto& entry : propertyIndexes) entry.second += firstPropertyIndex;

  firstFuncIndex = parent->funcCount;
  funcCount = OwnFuncCount() + parent->funcCount;
  for (auto& entry : funcIndexes) entry.second += firstFuncIndex;

  // Every pure virtual method of the parent that this class does not define
  // stays unimplemented here. This holds also for a class that is already
  // abstract through its own declarations: leaving the inherited names out
  // would let a subclass that implements only the new ones become concrete
  // with an inherited method still lacking a body.
  if (parent->isAbstract) {
    for (const std::string& pure : parent->pureVirtualNames) {
      if (funcRecords.count(pure) != 0) continue;  // defined (or redeclared) here
      isAbstract = 1;
      pureVirtualNames.push_back(pure);
    }
  }

  InitVirtualCache();
}

void ClassCode::InitVirtualCache() {
  const int32_t size = std::max(funcCount, 0);
  virtualCache = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) {
    virtualCache[static_cast<size_t>(i)].store(-1, std::memory_order_relaxed);
  }
  virtualCacheSize = size;
}

int32_t ClassCode::FindFunc(const std::string& funcName) const {
  for (const ClassCode* cls = this; cls != nullptr; cls = cls->parent) {
    auto it = cls->funcIndexes.find(funcName);
    if (it != cls->funcIndexes.end()) return it->second;
  }
  return -1;
}

int32_t ClassCode::FindProperty(const std::string& propertyName) const {
  for (const ClassCode* cls = this; cls != nullptr; cls = cls->parent) {
    auto it = cls->propertyIndexes.find(propertyName);
    if (it != cls->propertyIndexes.end()) return it->second;
  }
  return -1;
}

FunctionCode* ClassCode::GetFuncName(const char* funcName) const {
  if (funcName == nullptr) return nullptr;
  const std::string key(funcName);
  for (const ClassCode* cls = this; cls != nullptr; cls = cls->parent) {
    auto it = cls->funcRecords.find(key);
    if (it != cls->funcRecords.end()) return it->second;
  }
  return nullptr;
}

FunctionCode* ClassCode::GetFuncByIndex(int32_t m) const {
  if (m < 0) return nullptr;
  for (const ClassCode* cls = this; cls != nullptr; cls = cls->parent) {
    if (m < cls->firstFuncIndex) continue;
    const int32_t local = m - cls->firstFuncIndex;
    return local < cls->OwnFuncCount() ? cls->funcs[static_cast<size_t>(local)].get() : nullptr;
  }
  return nullptr;
}

CustomClassCode::CustomClassCode(std::string className) : ClassCode(std::move(className)) {
  kind = CLASS_NATIVE;
}

bool ClassCode::DescendantDeclares(const std::string& funcName, const std::vector<ClassCode*>& classes) const {
  std::call_once(m_descendantsGathered, [&] {
    for (const ClassCode* cls : classes) {
      if (cls == nullptr || cls == this) continue;
      bool below = false;
      for (const ClassCode* up = cls->parent; up != nullptr && !below; up = up->parent) below = up == this;
      if (!below) continue;
      // What the descendant's FindFunc finds: its own methods and inherited ones.
      for (const ClassCode* up = cls; up != nullptr; up = up->parent) {
        for (const auto& [name, index] : up->funcIndexes) m_descendantMethods.insert(name);
      }
    }
  });
  return m_descendantMethods.contains(funcName);
}
