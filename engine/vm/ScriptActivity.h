// ScriptActivity: what a full pass asks of native states that run script of
// their own, such as the body of a script "Thread", which calls the methods
// of its action object on a thread of its own.
//
// Such a state is not garbage while it may still call into script: what it
// keeps stays alive, whatever reaches it. Yet the object that owns the state
// (the "Thread") may be reachable only through what the state keeps (an
// action that holds its own Thread), and such an owner the program has let
// go: its activity is asked to end. So after a full pass has marked from
// every root, and before anything is swept, each activity callback is told:
// for every running activity whose owner the pass has not reached, it asks
// the activity to end (without waiting for it), and then keeps every such
// owner, with what it leads to, for this pass. Later passes keep the owner
// again for as long as its activity runs; once it ended, an owner nothing
// reaches is ordinary garbage. A script the activity runs on its way out
// (an onEnd that stores its object) therefore never meets a freed object,
// and the collector never waits for script.
//
// The callbacks run on the collection thread while every interpreter stands
// still: they must neither block nor take a lock that an interpreter may
// hold while it stands (a native state's own lock that is only held for
// moments, never across a call into the engine, is fine), and must not call
// the engine.
#ifndef QM_ENGINE_VM_SCRIPTACTIVITY_H
#define QM_ENGINE_VM_SCRIPTACTIVITY_H

class IClassObject;
class IQuillmar;

class ActivityPass {
 public:
  // Whether the pass has reached object from the roots.
  virtual bool Reached(IClassObject* object) = 0;
  // Keeps object, and everything it leads to, for this pass.
  virtual void Keep(IClassObject* object) = 0;

 protected:
  ~ActivityPass() = default;
};

// Told once per full pass (see above); engine is the collector's engine.
using ActivityCallback = void (*)(IQuillmar* engine, ActivityPass& pass);

#endif  // QM_ENGINE_VM_SCRIPTACTIVITY_H
