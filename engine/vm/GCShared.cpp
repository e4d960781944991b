#include "GCShared.h"

GCShared::~GCShared() {
  // Young and old objects may refer to each other: all of them are cleared
  // before any is freed. The strings and free handles their members held
  // are members of this object too, destroyed only after this body.
  youngObjects.TakeAll(oldObjects);
  ReleaseAndDeleteAll(youngObjects, nullptr, *this);
}
