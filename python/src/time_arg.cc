/*
 * Converts a time argument to microseconds since the epoch. time_arg sends anything that is not a
 * datetime straight to usize_arg and refuses a datetime whose utcoffset() is None. For an aware
 * datetime, epoch_micros subtracts a UTC epoch datetime and floor-divides the difference by a
 * one-microsecond timedelta. The resulting int then goes through usize_arg like any other.
 */
#include "time_arg.h"

#include <string>

#include "args.h"
#include "py_ref.h"

namespace vesk::py {
namespace {

// An attribute of the datetime module (new reference; null with an exception set).
PyRef datetime_attr(const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return PyRef();
  return PyRef::steal(PyObject_GetAttrString(module.get(), name));
}

// `when` (an aware datetime) as whole microseconds since the epoch, a new int.
PyRef epoch_micros(PyObject* when) {
  PyRef timezone = datetime_attr("timezone");
  PyRef datetime = datetime_attr("datetime");
  PyRef timedelta = datetime_attr("timedelta");
  if (!timezone || !datetime || !timedelta) return PyRef();
  PyRef utc = PyRef::steal(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return PyRef();
  PyRef epoch = PyRef::steal(PyObject_CallFunction(datetime.get(), "iiiiiiiO", 1970, 1, 1, 0,
                                                   0, 0, 0, utc.get()));
  if (!epoch) return PyRef();
  // timedelta(days, seconds, microseconds): one microsecond.
  PyRef one = PyRef::steal(PyObject_CallFunction(timedelta.get(), "iii", 0, 0, 1));
  if (!one) return PyRef();
  PyRef delta = PyRef::steal(PyNumber_Subtract(when, epoch.get()));
  if (!delta) return PyRef();
  // Dividing a timedelta by a timedelta floors to an exact int, so no float rounding enters. A
  // time before the epoch gives a negative int, which is passed on to usize_arg as it is.
  return PyRef::steal(PyNumber_FloorDivide(delta.get(), one.get()));
}

}  // namespace

PyResult<size_t> time_arg(PyObject* obj, const char* name) {
  PyRef datetime = datetime_attr("datetime");
  if (!datetime) return py_error();
  const int is_datetime = PyObject_IsInstance(obj, datetime.get());
  if (is_datetime < 0) return py_error();
  // Ints and every other non-datetime object go to usize_arg unchanged, so their errors are
  // usize_arg's.
  if (!is_datetime) return usize_arg(obj, name);
  PyRef offset = PyRef::steal(PyObject_CallMethod(obj, "utcoffset", nullptr));
  if (!offset) return py_error();
  // A None offset marks a naive datetime. Subtracting it from the aware epoch would fail with a
  // less helpful TypeError, so it is refused here.
  if (offset.get() == Py_None) {
    set_error(PyExc_ValueError, std::string("argument '") + name +
                                    "': a naive datetime has no zone; give an aware one "
                                    "(e.g. tzinfo=datetime.timezone.utc)");
    return py_error();
  }
  PyRef micros = epoch_micros(obj);
  if (!micros) return py_error();
  return usize_arg(micros.get(), name);
}

}  // namespace vesk::py
