/*
 * Builds Python exceptions from core errors and from C++ exceptions, and rewrites pending ones.
 * Every message goes through set_error, which decodes UTF-8 with replacement, so invalid bytes
 * never become a second error. A rewrite fetches the pending exception normalised with its
 * traceback, sets the new one, then links the old one as the new one's __context__ and __cause__.
 * The helpers that read type names, reprs and str() swallow their own failures and return "?".
 */
#include "errors.h"

#include <exception>

#include "py_ref.h"

namespace vesk::py {
namespace {

PyRef decode_lossy(std::string_view text) {
  // "replace" substitutes U+FFFD for invalid bytes, so the result is null only on allocation
  // failure.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace"));
}

// UTF-8 of a str; "?" when it cannot be encoded.
std::string utf8_or_placeholder(PyObject* str) {
  // A null str or one that cannot be encoded (lone surrogates) both give "?", with the encode
  // error cleared.
  PyRef bytes = PyRef::steal(str ? PyUnicode_AsUTF8String(str) : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return "?";
  }
  return std::string(PyBytes_AsString(bytes.get()), size_t(PyBytes_Size(bytes.get())));
}

// Fetches the pending exception, normalised, with its traceback attached.
struct Pending {
  PyRef type, value, traceback;
};

Pending fetch_normalized() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns `value` into an exception instance, which SetTraceback and the cause and
  // context setters need.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

// Sets `cls(message)` as the pending exception, with `cause` as its __cause__.
void set_with_cause(PyObject* cls, std::string_view message, Pending cause) {
  set_error(cls, message);
  // With nothing pending beforehand there is no cause, and the new exception stands alone.
  if (!cause.value) return;
  // Fetches the exception just set; if set_error itself failed, this is its MemoryError, which
  // then carries the cause instead.
  Pending raised = fetch_normalized();
  if (raised.value) {
    // Both calls steal a reference.
    PyException_SetContext(raised.value.get(), PyRef::borrow(cause.value.get()).release());
    PyException_SetCause(raised.value.get(), cause.value.release());
  }
  // The exception is put back only after linking, so the caller sees it pending as before.
  PyErr_Restore(raised.type.release(), raised.value.release(), raised.traceback.release());
}

}  // namespace

void set_error(PyObject* cls, std::string_view message) {
  PyRef text = decode_lossy(message);
  if (!text) return;  // the decoding failure (MemoryError) is now the pending exception
  PyErr_SetObject(cls, text.get());
}

PyObject* vesk_error_or_runtime() {
  PyObject* cls = vesk_error_type();
  return cls ? cls : PyExc_RuntimeError;
}

PyObject* exception_class_for(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kId:
    case ErrorKind::kCodec:
    case ErrorKind::kObject:
      return PyExc_ValueError;
    case ErrorKind::kRepo:
      // These two repository codes describe bad caller input and map to ValueError, like the id,
      // codec and object kinds.
      return (error.is(RepoCode::kVectorDimMismatch) || error.is(RepoCode::kNoSelectors))
                 ? PyExc_ValueError
                 : vesk_error_or_runtime();
    // Store and signature errors leave the switch and become VeskError, as any kind not returned
    // above does.
    case ErrorKind::kStore:
    case ErrorKind::kSign:
      break;
  }
  return vesk_error_or_runtime();
}

void raise_error_as(PyObject* cls, const Error& error) { set_error(cls, error.text()); }

void raise_error(const Error& error) { raise_error_as(exception_class_for(error), error); }

void raise_argument_type_error(const char* arg, std::string_view expected, PyObject* obj) {
  std::string message = "argument '";
  message += arg;
  message += "': expected ";
  message += expected;
  message += ", got ";
  message += type_name_of(obj);
  set_error(PyExc_TypeError, message);
}

void reraise_for_argument(const char* arg, std::string_view context) {
  Pending original = fetch_normalized();
  // The argument's name goes into type and value errors only (subclasses become their
  // base class, whose constructor takes one message); anything else, such as
  // MemoryError or KeyboardInterrupt, goes on unchanged.
  PyObject* cls = nullptr;
  // The first of these bases that the pending type matches sets the class of the replacement; a
  // subclass becomes that base.
  for (PyObject* candidate : {PyExc_OverflowError, PyExc_TypeError, PyExc_ValueError}) {
    if (original.type && PyErr_GivenExceptionMatches(original.type.get(), candidate)) {
      cls = candidate;
      break;
    }
  }
  if (cls == nullptr) {
    PyErr_Restore(original.type.release(), original.value.release(),
                  original.traceback.release());
    return;
  }
  std::string message = "argument '";
  message += arg;
  message += "': ";
  message += context;
  // The original's str() follows the context; if str() fails, "?" is used and that error is
  // cleared.
  message += utf8_or_placeholder(PyRef::steal(PyObject_Str(original.value.get())).get());
  set_with_cause(cls, message, std::move(original));
}

void raise_from_current(PyObject* cls, std::string_view message) {
  set_with_cause(cls, message, fetch_normalized());
}

std::string type_name_of(PyObject* obj) {
  if (obj == nullptr) return "?";
  PyRef type = PyRef::steal(PyObject_Type(obj));
  PyRef name = PyRef::steal(type ? PyObject_GetAttrString(type.get(), "__name__") : nullptr);
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "?";
  }
  return utf8_or_placeholder(name.get());
}

std::string repr_of(PyObject* obj) {
  PyRef repr = PyRef::steal(obj ? PyObject_Repr(obj) : nullptr);
  if (!repr) {
    PyErr_Clear();
    return "?";
  }
  return utf8_or_placeholder(repr.get());
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so it can be matched; bad_alloc is caught before
    // std::exception because it derives from it.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // PyErr_Format decodes the text itself (invalid UTF-8 replaced): nothing here can
    // throw again.
    PyErr_Format(vesk_error_or_runtime(), "internal error: %s",
                 e.what());
  } catch (...) {
    PyErr_SetString(vesk_error_or_runtime(),
                    "internal error: unknown C++ exception");
  }
}

}  // namespace vesk::py
