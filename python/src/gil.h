// Scoped control of the interpreter lock (the GIL).
//
// GilRelease lets other Python threads run while this thread does pure core work:
// the constructor releases the lock, the destructor takes it back (also when an
// exception unwinds the scope). While it is released, touch no Python object, not even
// a reference count: copy the inputs into C++ values before, convert the results after.
//
// GilAcquire is for code that may run on a thread not holding the lock (a callback
// from core work) and must touch Python objects: it takes the lock for its scope.
//
// Both are scoped to one thread and can be neither copied nor moved.
#pragma once

#include <Python.h>

namespace vesk::py {

class GilRelease {
 public:
  // REQUIRES: the calling thread holds the interpreter lock.
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

class GilAcquire {
 public:
  // Works whether or not the calling thread already holds the lock.
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace vesk::py
