/*
 * Implements the script classes "FormData" and "Multipart" over a shared FormDataHolder, plus the
 * JSON views a debugger shows of a form. A FormData object carries the holder itself as its user
 * parameter. Each Multipart object carries a MultipartHolder that names one part and holds one
 * reference on the holder; MakeMultipart takes that reference and the release hook drops it. Every
 * method reaches the form through UnderForm, which tries the holder's lock, shared for reads and
 * exclusive for addText and addFile, and answers the "FormData" SyncException instead of waiting.
 * The decrement in DropFormReference decides which caller releases the form and deletes the
 * holder.
 */
#include "QMFormData.h"

#include <cstring>
#include <string>

#include "HttpModuleSupport.h"
#include "Json.h"

using QM_CUSTOM_JSON::Json;
using QM_CUSTOM_JSON::JsonObject;
using QM_CUSTOM_JSON::JsonObjectArr;
using QM_CUSTOM_JSON::JsonObjectMap;
using namespace qmhttp;

// A null holder leaves m_lock null and counts as held, so the destructor ends nothing. Otherwise
// the lock is tried for writing when change is set, and for reading when it is not.
FormHold::FormHold(FormDataHolder* holder, bool change)
    : m_lock(holder != nullptr ? &holder->lock : nullptr), m_change(change) {
  m_held = m_lock == nullptr || (change ? m_lock->BeginWrite() : m_lock->BeginRead());
  // A refused hold clears the lock, so the destructor never ends a hold that was never begun.
  if (!m_held) m_lock = nullptr;
}

// Ends the same kind of hold the constructor began. After a null holder or a refusal, m_lock is
// null and nothing is ended.
FormHold::~FormHold() {
  if (m_lock == nullptr) return;
  if (m_change) {
    m_lock->EndWrite();
  } else {
    m_lock->EndRead();
  }
}

// The refusal raised by UnderForm, and by a client request's flush, when the form's lock cannot be
// taken.
IQMException* FormSyncException(IQuillmar* engine) { return SyncException(engine, "FormData"); }

// Relaxed ordering is enough for the increment. The acquire-release decrement in DropFormReference
// orders every use of the form before its release.
void AddFormReference(FormDataHolder* holder) { holder->count.fetch_add(1, std::memory_order_relaxed); }

void DropFormReference(FormDataHolder* holder) {
  // The decrement's own result names the last owner; reading the count again
  // would let two threads both see 0 (or neither).
  if (holder->count.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  // The last owner releases the form before it deletes the holder that points at it.
  holder->form->Release();
  delete holder;
}

// On success the object carries holder, is painted black, is stored in holder->object, and adds
// one reference; a fresh holder goes from count 0 to 1. On failure the holder is left exactly as
// it was.
IQMObject* MakeFormDataObject(IQuillmar* engine, FormDataHolder* holder) {
  IQMObject* object = engine->CreateQMClassObject("FormData", int32_t{0});
  // An object made without a class value is released and counts as a failure, just like a null
  // object.
  if (object == nullptr || object->ClassObjValue() == nullptr) {
    engine->ReleaseQMObject(object);
    return nullptr;
  }
  object->ClassObjValue()->SetUserParm(holder);
  object->PaintBlack();
  holder->object = object;
  // The reference is counted only after the object is fully set up, so the failure path above
  // never changes the count.
  AddFormReference(holder);
  return object;
}

FormDataHolder* HoldRequestForm(IQuillmar* engine, IFormData* form) {
  auto* holder = new FormDataHolder();
  holder->form = form;
  // The holder always leaves here with count 1, the request's reference. When the object is made,
  // its creation took that reference; when it is not, the reference is taken here and object stays
  // null.
  if (MakeFormDataObject(engine, holder) == nullptr) AddFormReference(holder);
  return holder;
}

namespace {

// Every part of this module's forms is a MultipartData: the parameter walk
// is not part of the part interface.
const MultipartData& PartOf(IMultipartData* part) { return *static_cast<MultipartData*>(part); }

// Adds one array entry for each non-null file, holding its "filename" parameter and its data
// length as "filesize".
void FillFiles(IMultipartData* part, JsonObjectArr* files) {
  const int32_t count = part->GetFileCount();
  for (int32_t index = 0; index < count; ++index) {
    IMultipartData* file = part->GetFile(index);
    if (file == nullptr) continue;
    JsonObject* entry = files->PushObject();
    entry->AddString("filename", file->GetParm("filename"));
    entry->AddInt("filesize", file->GetDataLen());
  }
}

// Each parameter becomes a string member, and the part's data follows under "data".
void FillPart(IMultipartData* part, JsonObject* out) {
  for (const auto& [name, value] : PartOf(part).Parms()) out->AddString(name, value);
  out->AddString("data", part->GetData());
}

// The view of a form's part: for a file part an array of its files, for any
// other part an object of its parameters and data. A new node (one reference,
// the caller's).
JsonObject* PartJson(IMultipartData* part) {
  if (part->IsFile()) {
    JsonObjectArr* files = Json::CreteEmptyArray();
    FillFiles(part, files);
    return files;
  }
  JsonObjectMap* fields = Json::CreteEmptyJson();
  FillPart(part, fields);
  return fields;
}

// A new Multipart object over part, holding one reference on holder.
IQMObject* MakeMultipart(IQuillmar* engine, IMultipartData* part, FormDataHolder* holder) {
  // A null part gives null and takes no reference on the holder.
  if (part == nullptr) return nullptr;
  auto* state = new MultipartHolder{part, holder};
  // The reference is taken before the object is created. The failure path then drops it again and
  // deletes state, which leaves the count where it started.
  AddFormReference(holder);
  IQMObject* object = engine->CreateQMClassObject("Multipart", int32_t{0});
  if (object == nullptr || object->ClassObjValue() == nullptr) {
    engine->ReleaseQMObject(object);
    DropFormReference(holder);
    delete state;
    return nullptr;
  }
  // From here on, the release hook owns state and the reference it holds.
  object->ClassObjValue()->SetUserParm(state);
  return object;
}

// A null self, or one whose release hook has already cleared the user parameter, gives null, so
// every method on it answers null.
MultipartHolder* MultipartOf(IClassObject* self) {
  return self != nullptr ? static_cast<MultipartHolder*>(self->GetUserParm()) : nullptr;
}

FormDataHolder* FormOf(IClassObject* self) {
  return self != nullptr ? static_cast<FormDataHolder*>(self->GetUserParm()) : nullptr;
}

// ---- Multipart ----
// A part belongs to its form: every call reads it under the form's lock.

IQMObject* QMMultipart_GetParm(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                               IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  const char* name = StringArg(args, 0);
  // A released object, or a call with no string name, answers null without touching the form's
  // lock.
  if (state == nullptr || name == nullptr) return nullptr;
  return UnderForm(engine, state->holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(state->part->GetParm(name)); });
}

IQMObject* QMMultipart_GetData(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                               IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return nullptr;
  IQMObject* flag = args.GetQMObject(0);
  // Only a boolean true first argument asks for a ByteArray. A missing argument, or a value of any
  // other type, gives a string.
  const bool asBytes = flag != nullptr && flag->Type() == QM_TYPE_BOOL && flag->BoolVal();
  return UnderForm(engine, state->holder, false, exceptionOut, [&]() -> IQMObject* {
    const char* data = state->part->GetData();
    const int32_t length = state->part->GetDataLen();
    if (!asBytes) {
      // The (bytes, length) form reads a length of 0 as "up to the NUL".
      return length == 0 ? engine->CreateQMObject("") : engine->CreateQMObject(data, length);
    }
    // The ByteArray is made with room for length + 1 bytes (11 for 10 bytes of data). The capacity
    // value is released once it has been passed in.
    IQMObject* capacity = engine->CreateQMObject(length + 1);
    IQMObject* array = engine->CreateQMClassObject("ByteArray", int32_t{1}, capacity);
    engine->ReleaseQMObject(capacity);
    IClassObject* object = array != nullptr ? array->ClassObjValue() : nullptr;
    auto* bytes = object != nullptr ? static_cast<IQMByteArray*>(object->GetUserParm()) : nullptr;
    // A ByteArray that comes without its native buffer is released and answers null.
    if (bytes == nullptr) {
      engine->ReleaseQMObject(array);
      return nullptr;
    }
    // Exactly length bytes are written, so data containing NULs passes through whole.
    bytes->WriteBytes(data, static_cast<uint32_t>(length));
    return array;
  });
}

IQMObject* QMMultipart_GetDataLen(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                  IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return nullptr;
  return UnderForm(engine, state->holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(int32_t{state->part->GetDataLen()}); });
}

IQMObject* QMMultipart_IsFile(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return nullptr;
  return UnderForm(engine, state->holder, false, exceptionOut,
                   [&] { return BoolResult(engine, state->part->IsFile()); });
}

IQMObject* QMMultipart_GetFileCount(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                    IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return nullptr;
  return UnderForm(engine, state->holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(int32_t{state->part->GetFileCount()}); });
}

// The new Multipart shares this object's holder and takes its own reference, so a file part keeps
// the whole form alive.
IQMObject* QMMultipart_GetFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                               IQMException*& exceptionOut) {
  MultipartHolder* state = MultipartOf(self);
  IQMObject* index = args.GetQMObject(0);
  if (state == nullptr || index == nullptr) return nullptr;
  return UnderForm(engine, state->holder, false, exceptionOut,
                   [&] { return MakeMultipart(engine, state->part->GetFile(IntOf(index)), state->holder); });
}

void QMMultipart_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  // Phase 0 is ignored; all cleanup happens in the other phase.
  if (phase == 0) return;
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return;
  // The user parameter is cleared before the reference is dropped, so later calls through self
  // find null. The drop releases the form when this was the last reference, for example after the
  // request and the FormData object have already gone.
  self->SetUserParm(nullptr);
  DropFormReference(state->holder);
  delete state;
}

bool QMMultipart_Debug(IClassObject* self, IDebugProperty* out) {
  MultipartHolder* state = MultipartOf(self);
  if (state == nullptr) return false;
  // A form being changed right now shows nothing.
  FormHold hold(state->holder, false);
  if (!hold.Held()) return false;
  IMultipartData* part = state->part;
  // A file part shows its name and a JSON array of its files. A plain part shows each of its
  // parameters, and then its data, as separate properties.
  if (part->IsFile()) {
    out->AddProperty("name", part->GetParm("name"));
    out->AddPropertyJson("file", TakeJsonText(PartJson(part)).c_str());
    return true;
  }
  for (const auto& [name, value] : PartOf(part).Parms()) out->AddProperty(name.c_str(), value.c_str());
  out->AddProperty("data", part->GetData());
  return true;
}

// ---- FormData ----
// Reads hold the form's lock shared, additions alone.

IQMObject* QMFormData_GetType(IQuillmar* engine, IQMObjectList&, IClassObject* self, IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  if (holder == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(int32_t{holder->form->GetType()}); });
}

IQMObject* QMFormData_GetTextCnt(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                 IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  if (holder == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(int32_t{holder->form->GetTextCnt()}); });
}

IQMObject* QMFormData_GetText(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                              IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  IQMObject* key = args.GetQMObject(0);
  if (holder == nullptr || key == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut, [&] {
    // A string key looks a field up by name. Any other key is read as an index through IntOf.
    if (key->Type() == QM_TYPE_STRING) return engine->CreateQMObject(holder->form->GetText(key->StringVal()));
    return engine->CreateQMObject(holder->form->GetTextValue(IntOf(key)));
  });
}

IQMObject* QMFormData_GetTextName(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                  IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  IQMObject* index = args.GetQMObject(0);
  if (holder == nullptr || index == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut,
                   [&] { return engine->CreateQMObject(holder->form->GetTextName(IntOf(index))); });
}

IQMObject* QMFormData_GetMultiPartCnt(IQuillmar* engine, IQMObjectList&, IClassObject* self,
                                      IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  if (holder == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut, [&] {
    return engine->CreateQMObject(static_cast<uint32_t>(holder->form->GetMultiPartCnt()));
  });
}

IQMObject* QMFormData_GetMultiPart(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                                   IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  IQMObject* key = args.GetQMObject(0);
  if (holder == nullptr || key == nullptr) return nullptr;
  return UnderForm(engine, holder, false, exceptionOut, [&] {
    // A string key finds the part by name. Any other key goes through the unsigned index overload.
    IMultipartData* part = key->Type() == QM_TYPE_STRING
                               ? holder->form->GetMultiPart(key->StringVal())
                               : holder->form->GetMultiPart(static_cast<unsigned>(IntOf(key)));
    // The returned Multipart takes its own reference, so it can still read its part after the
    // FormData object goes.
    return MakeMultipart(engine, part, holder);
  });
}

IQMObject* QMFormData_AddText(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                              IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  const char* name = StringArg(args, 0);
  const char* value = StringArg(args, 1);
  // A missing holder, name or value answers false rather than null, and takes no lock.
  if (holder == nullptr || name == nullptr || value == nullptr) return BoolResult(engine, false);
  const int32_t length = IntOf(args.GetQMObject(2));
  // The exclusive hold is refused while any reader holds the form, including a client's flush that
  // is waiting on the network.
  return UnderForm(engine, holder, true, exceptionOut,
                   [&] { return BoolResult(engine, holder->form->AddText(name, value, length)); });
}

IQMObject* QMFormData_AddFile(IQuillmar* engine, IQMObjectList& args, IClassObject* self,
                              IQMException*& exceptionOut) {
  FormDataHolder* holder = FormOf(self);
  const char* name = StringArg(args, 0);
  const char* fileName = StringArg(args, 1);
  IQMObject* data = args.GetQMObject(2);
  if (holder == nullptr || name == nullptr || fileName == nullptr || data == nullptr) return BoolResult(engine, false);
  // The fourth argument is not read; the content type is the fifth.
  const char* contentType = StringArg(args, 4);
  // WithBytes turns the data argument into bytes and a length while the exclusive hold is kept.
  return UnderForm(engine, holder, true, exceptionOut, [&] {
    return WithBytes(engine, data, exceptionOut, [&](const char* bytes, int32_t length) {
      return BoolResult(engine, holder->form->AddFile(name, fileName, bytes, length, contentType));
    });
  });
}

// A FormData object still set when it goes holds a reference of its own
// (a client request's form outlives the request through it).
void QMFormData_Release(IQuillmar*, IClassObject* self, int32_t phase) {
  // Phase 0 is ignored, as in the Multipart hook.
  if (phase == 0) return;
  FormDataHolder* holder = FormOf(self);
  if (holder == nullptr) return;
  // Clearing the user parameter first makes later calls answer null. The dropped reference may be
  // the last one, which releases the form.
  self->SetUserParm(nullptr);
  DropFormReference(holder);
}

bool QMFormData_Debug(IClassObject* self, IDebugProperty* out) {
  FormDataHolder* holder = FormOf(self);
  if (holder == nullptr) return false;
  FormHold hold(holder, false);
  if (!hold.Held()) return false;
  IFormData* form = holder->form;
  // Only FORM_WWW_URLENCODED is shown under its own name; any other type is shown as
  // "FORM_MULTI_PART".
  out->AddProperty("type", form->GetType() == FORM_WWW_URLENCODED ? "FORM_WWW_URLENCODED" : "FORM_MULTI_PART");
  const int32_t texts = form->GetTextCnt();
  for (int32_t index = 0; index < texts; ++index) out->AddProperty(form->GetTextName(index), form->GetTextValue(index));
  const int32_t parts = form->GetMultiPartCnt();
  for (int32_t index = 0; index < parts; ++index) {
    IMultipartData* part = form->GetMultiPart(static_cast<unsigned>(index));
    if (part == nullptr) continue;
    const char* name = part->GetParm("name");
    // A plain part that repeats a listed text field is left out.
    bool listed = false;
    // The inner loop runs only for plain parts and stops at the first text field with the same
    // name. A text "a" hides a plain part named "a", while a file part named "a" is still shown.
    for (int32_t text = 0; text < texts && !part->IsFile() && !listed; ++text) {
      listed = std::strcmp(form->GetTextName(text), name) == 0;
    }
    if (!listed) out->AddPropertyJson(name, TakeJsonText(PartJson(part)).c_str());
  }
  return true;
}

// The form's lock, not the objects' lock words, keeps the form whole: every
// method runs under the shared word.
constexpr MethodEntry kMultipartMethods[] = {
    {"getParm", QMMultipart_GetParm, Hold::kShared},
    {"getData", QMMultipart_GetData, Hold::kShared},
    {"getDataLen", QMMultipart_GetDataLen, Hold::kShared},
    {"isFile", QMMultipart_IsFile, Hold::kShared},
    {"getFileCount", QMMultipart_GetFileCount, Hold::kShared},
    {"getFile", QMMultipart_GetFile, Hold::kShared},
};

// addText and addFile also run under the shared lock word. Their exclusion comes from the change
// hold UnderForm takes on the form's own lock.
constexpr MethodEntry kFormDataMethods[] = {
    {"getType", QMFormData_GetType, Hold::kShared},
    {"getTextCnt", QMFormData_GetTextCnt, Hold::kShared},
    {"getText", QMFormData_GetText, Hold::kShared},
    {"getTextName", QMFormData_GetTextName, Hold::kShared},
    {"getMultiPartCnt", QMFormData_GetMultiPartCnt, Hold::kShared},
    {"getMultiPart", QMFormData_GetMultiPart, Hold::kShared},
    {"addText", QMFormData_AddText, Hold::kShared},
    {"addFile", QMFormData_AddFile, Hold::kShared},
};

}  // namespace

void AddFormJson(IFormData* form, JsonObjectMap* out) {
  // Text fields go in first as strings, so a part whose name repeats a text field keeps the text
  // value.
  const int32_t texts = form->GetTextCnt();
  for (int32_t index = 0; index < texts; ++index) out->AddString(form->GetTextName(index), form->GetTextValue(index));
  const int32_t parts = form->GetMultiPartCnt();
  for (int32_t index = 0; index < parts; ++index) {
    IMultipartData* part = form->GetMultiPart(static_cast<unsigned>(index));
    // A name already listed keeps its first member (the node is then released).
    if (part != nullptr) out->AddJsonObject(part->GetParm("name"), PartJson(part));
  }
}

// Multipart is registered before FormData, and the result is that of the final debug registration.
bool InitQMFormDataExtend(IQuillmar* engine) {
  engine->RegisterQMClass("Multipart", nullptr, QMMultipart_Release, nullptr);
  RegisterMethods(engine, "Multipart", kMultipartMethods);
  engine->RegisterQMClassDebugFunc("Multipart", QMMultipart_Debug);
  engine->RegisterQMClass("FormData", nullptr, QMFormData_Release, nullptr);
  RegisterMethods(engine, "FormData", kFormDataMethods);
  return engine->RegisterQMClassDebugFunc("FormData", QMFormData_Debug);
}
