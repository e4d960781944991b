// The script classes "FormData" (one form) and "Multipart" (one part), and
// the holders that tie a parsed or built form to the script objects over it.
//
// Lifetime of a form: its FormDataHolder counts one reference for the request
// that made it and one for every live Multipart object; the FormData object
// of a client request's form counts one too, so that it serves after its
// request was collected. Whoever takes the
// count from 1 to 0 (the atomic decrement's own result decides, never a
// second read) releases the form and deletes the holder, so a Multipart kept
// after the request still reads its part, and the form goes exactly once,
// whichever thread (script, pool or collector) drops the last reference.
#ifndef QM_MODULES_HTTP_QM_FORM_DATA_H
#define QM_MODULES_HTTP_QM_FORM_DATA_H

#include <atomic>
#include <cstdint>

#include "FormData.h"
#include "IQuillmar.h"
#include "TryLockWord.h"

struct FormDataHolder {
  // The script "FormData" object, a black handle the owning request releases
  // (and clears) before it drops its reference; null from then on.
  IQMObject* object = nullptr;
  IFormData* form = nullptr;
  std::atomic<int32_t> count{0};
  // The form's own lock, over everything form leads to. A form is reached
  // through several script objects at once (its FormData object, its
  // Multipart objects, the server request that parsed it, the client
  // request that sends it), so no one object's lock word covers it. Like a
  // lock word it never waits: a refused hold is the caller's SyncException
  // ("FormData"). A hold lasts one native call; a client's flush keeps its
  // read hold while it waits on the network.
  TryLockWord lock;
};

// A hold on a form's lock for the life of this scope; Held() false when
// refused. A null holder holds nothing and counts as held.
class FormHold {
 public:
  FormHold(FormDataHolder* holder, bool change);
  ~FormHold();
  FormHold(const FormHold&) = delete;
  FormHold& operator=(const FormHold&) = delete;
  bool Held() const { return m_held; }

 private:
  TryLockWord* m_lock;
  bool m_change;
  bool m_held;
};

// The refusal of a form another thread's call holds.
IQMException* FormSyncException(IQuillmar* engine);

// Answers use() under a hold on holder's form (a change's when change), or
// null with the refusal when another call holds it.
template <typename Use>
IQMObject* UnderForm(IQuillmar* engine, FormDataHolder* holder, bool change, IQMException*& exceptionOut, Use use) {
  FormHold hold(holder, change);
  if (!hold.Held()) {
    exceptionOut = FormSyncException(engine);
    return nullptr;
  }
  return use();
}

struct MultipartHolder {
  IMultipartData* part;    // owned by the form
  FormDataHolder* holder;  // one reference held by this object
};

void AddFormReference(FormDataHolder* holder);
// Releases the form and deletes the holder when this was the last reference.
void DropFormReference(FormDataHolder* holder);

// The holder of a request's new form, with the request's reference and the
// form's FormData object (object null when it cannot be made).
FormDataHolder* HoldRequestForm(IQuillmar* engine, IFormData* form);
// Makes the FormData object of a form that the caller's holder reference keeps
// (count 1 on return); null, with the holder still counting 0, when the object
// cannot be made.
IQMObject* MakeFormDataObject(IQuillmar* engine, FormDataHolder* holder);
// Lists a form for a debugger view: its text fields, then per part name the
// files ("filename", "filesize") or the part's parameters and data. A name
// already listed is skipped. The caller holds the form's lock.
namespace QM_CUSTOM_JSON {
class JsonObjectMap;
}
void AddFormJson(IFormData* form, QM_CUSTOM_JSON::JsonObjectMap* out);

bool InitQMFormDataExtend(IQuillmar* engine);

#endif  // QM_MODULES_HTTP_QM_FORM_DATA_H
