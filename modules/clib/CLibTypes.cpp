// The type classes "CLibStruct" and "CLibArray": each object owns one
// descriptor built from script arguments and keeps the type objects whose
// descriptors it borrows, so a nested type lives as long as any outer type
// that uses it. Refused arguments leave the object without native state,
// silently; such an object is rejected wherever a type is expected.
#include <climits>
#include <memory>

#include "CLibModule.h"

namespace {

void ReleaseAll(IQuillmar* engine, std::vector<IQMObject*>& kept) {
  // Clearing after the release keeps a second call from releasing the same handles again.
  for (IQMObject* handle : kept) engine->ReleaseQMObject(handle);
  kept.clear();
}

bool IsPack(IQMObject* value) {
  // The numeric types that, as the last argument, give the packing instead of a member.
  return value != nullptr &&
         (value->Type() == QM_TYPE_INT || value->Type() == QM_TYPE_UINT || value->Type() == QM_TYPE_LONG);
}

IQMObject* QMCLibStruct_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  int32_t count = args.Size();
  // With no arguments the object is left without state.
  if (count <= 0) return nullptr;
  int32_t pack = 0;
  // ("int", "char", 4) lays out two members with packing 4; (4) alone leaves no members and is
  // refused below.
  if (IsPack(args.GetQMObject(static_cast<uint32_t>(count - 1)))) {
    pack = args.GetQMObject(static_cast<uint32_t>(count - 1))->IntVal();
    --count;
  }
  if (count == 0) return nullptr;
  std::vector<const CCallParm*> members;
  std::vector<IQMObject*> kept;
  // Each member is a type name, a CLibStruct or a CLibArray; the first refused one returns with
  // nothing held, since handles are taken only after the layout succeeds.
  for (int32_t i = 0; i < count; ++i) {
    IQMObject* member = args.GetQMObject(static_cast<uint32_t>(i));
    if (member != nullptr && member->Type() == QM_TYPE_STRING) {
      const CLibType type = GetCLibType(member->StringVal());
      // "void" and unknown names are refused as members.
      if (type == kCLibVoid || type == kCLibError) return nullptr;
      members.push_back(GetCCallParm(type));
    } else if (auto* nested = static_cast<CLibStructInfo*>(ModuleState(engine, member, kClassStruct))) {
      // The nested descriptor is borrowed, not copied; keeping its object is what keeps the
      // descriptor alive.
      members.push_back(nested->parm);
      kept.push_back(member);
    } else if (auto* array = static_cast<CLibArrayInfo*>(ModuleState(engine, member, kClassArray))) {
      members.push_back(array->parm);
      kept.push_back(member);
    } else {
      return nullptr;
    }
  }
  // Held by unique_ptr so that a failed layout frees it on return.
  auto parm = std::make_unique<CCallParmStruct>(pack, std::move(members));
  // A layout beyond 32-bit offsets is refused like a bad member.
  if (!parm->InitStruct()) return nullptr;
  auto* info = new CLibStructInfo();
  info->parm = parm.release();
  for (IQMObject* handle : kept) info->kept.push_back(KeepHandle(handle));
  // Set last, so an object either has complete state or none at all.
  self->SetUserParm(info);
  return nullptr;
}

void QMCLibStruct_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  auto* info = static_cast<CLibStructInfo*>(self->GetUserParm());
  // Only phase 1 frees; other phases and objects without state do nothing.
  if (phase != 1 || info == nullptr) return;
  // Cleared first so nothing reaches the descriptor while it is torn down.
  self->SetUserParm(nullptr);
  ReleaseAll(engine, info->kept);
  delete info->parm;
  delete info;
}

void QMCLibStruct_GC(IGCList& out, IClassObject* self) {
  auto* info = static_cast<CLibStructInfo*>(self->GetUserParm());
  if (info == nullptr) return;
  // Reports the borrowed type objects so the collector keeps them for as long as this structure
  // lives.
  for (IQMObject* handle : info->kept) out.AddQMObject(handle);
}

IQMObject* QMCLibStruct_Size(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*&) {
  auto* info = static_cast<CLibStructInfo*>(self->GetUserParm());
  // An object whose construction refused its arguments reports size 0.
  return engine->CreateQMObject(info != nullptr ? info->parm->size : int32_t{0});
}

bool QMCLibStruct_Debug(IClassObject* self, IDebugProperty* out) {
  auto* info = static_cast<CLibStructInfo*>(self->GetUserParm());
  if (info == nullptr) return false;
  out->AddPropertyJson("property", KindListJson(info->parm->members).c_str());
  return true;
}

// The element count of an array type: true with a count of at least 1.
bool ArrayCountOf(IQMObject* value, int32_t& count) {
  if (value == nullptr) return false;
  switch (value->Type()) {
    case QM_TYPE_BOOL:
      // true counts as one element and false is refused; the other accepted types go through
      // CLibIntOf, and any count below 1, such as 0, is refused.
      if (!value->BoolVal()) return false;
      count = 1;
      break;
    case QM_TYPE_INT:
    case QM_TYPE_UINT:
    case QM_TYPE_LONG:
    case QM_TYPE_FLOAT:
    case QM_TYPE_STRING:
      count = CLibIntOf(value);
      break;
    default:
      return false;
  }
  return count >= 1;
}

IQMObject* QMCLibArray_Init(IQuillmar* engine, IQMObjectList& args, IClassObject* self, IQMException*&) {
  IQMObject* element = args.GetQMObject(0);
  if (element == nullptr) return nullptr;
  const CCallParm* parm = nullptr;
  IQMObject* kept = nullptr;
  // The element is a type name or a CLibStruct; a CLibArray element is refused.
  if (element->Type() == QM_TYPE_STRING) {
    const CLibType type = GetCLibType(element->StringVal());
    if (type == kCLibVoid || type == kCLibError) return nullptr;
    parm = GetCCallParm(type);
  } else if (auto* nested = static_cast<CLibStructInfo*>(ModuleState(engine, element, kClassStruct))) {
    parm = nested->parm;
    kept = element;
  } else {
    return nullptr;
  }
  int32_t count = 0;
  if (!ArrayCountOf(args.GetQMObject(1), count)) return nullptr;
  // The total byte size must fit in 32 bits: a 4-byte element times 600000000 gives 2400000000 and
  // is refused.
  if (static_cast<int64_t>(parm->size) * count > INT32_MAX) return nullptr;
  auto* info = new CLibArrayInfo();
  info->parm = new CCallParmArray(parm, count);
  // Only a structure element is kept; a named type needs no owner.
  info->kept = kept != nullptr ? KeepHandle(kept) : nullptr;
  self->SetUserParm(info);
  return nullptr;
}

void QMCLibArray_Release(IQuillmar* engine, IClassObject* self, int32_t phase) {
  auto* info = static_cast<CLibArrayInfo*>(self->GetUserParm());
  if (phase != 1 || info == nullptr) return;
  self->SetUserParm(nullptr);
  engine->ReleaseQMObject(info->kept);
  delete info->parm;
  delete info;
}

void QMCLibArray_GC(IGCList& out, IClassObject* self) {
  auto* info = static_cast<CLibArrayInfo*>(self->GetUserParm());
  if (info != nullptr) out.AddQMObject(info->kept);
}

bool QMCLibArray_Debug(IClassObject* self, IDebugProperty* out) {
  auto* info = static_cast<CLibArrayInfo*>(self->GetUserParm());
  if (info == nullptr) return false;
  out->AddProperty("size", info->parm->count);
  out->AddProperty("type", Debug_GetTypeName(info->parm->element->kind));
  return true;
}

}  // namespace

bool RegisterCLibTypes(IQuillmar* engine) {
  // Registration stops at the first failure; CLibArray gets no script methods, only its hooks.
  return engine->RegisterQMClass("CLibStruct", &QMCLibStruct_Init, &QMCLibStruct_Release, nullptr) &&
         engine->RegisterQMClassFunc("CLibStruct", "size", &QMCLibStruct_Size, false) &&
         engine->RegisterQMClassGCFunc("CLibStruct", &QMCLibStruct_GC) &&
         engine->RegisterQMClassDebugFunc("CLibStruct", &QMCLibStruct_Debug) &&
         engine->RegisterQMClass("CLibArray", &QMCLibArray_Init, &QMCLibArray_Release, nullptr) &&
         engine->RegisterQMClassGCFunc("CLibArray", &QMCLibArray_GC) &&
         engine->RegisterQMClassDebugFunc("CLibArray", &QMCLibArray_Debug);
}
