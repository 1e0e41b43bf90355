#include "repo_open.h"

#include <memory>
#include <utility>

#include "args.h"
#include "file_stores.h"
#include "handle_options.h"
#include "py_ref.h"
#include "repo_type.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk::py {

const char kRepoOpenDoc[] =
    "open(target, *, typed=True)\n--\n\n"
    "Open a repository. `target` is a repository file path (opened, or\n"
    "created and initialised when it holds no repository yet, as\n"
    "`open_or_init` does) or \":memory:\" for a new in-memory repository.\n"
    "\n"
    "With `typed=True` (the default) the handle keeps the `ntype` given\n"
    "to `commit_node` / `add_node` and honours `label` in `query` /\n"
    "`retrieve`. With `typed=False` it behaves like `open_or_init`:\n"
    "nodes are stored as type \"Node\" unless VESK_BENCH is set.\n"
    "Transactions opened from the handle share its options.";

namespace {

// A bool argument: exactly True or False (TypeError naming it otherwise).
PyResult<bool> bool_arg(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    set_error(PyExc_TypeError, std::string("argument '") + name + "': expected bool, got " +
                                   type_name_of(obj));
    return py_error();
  }
  return obj == Py_True;
}

}  // namespace

PyResult<ReadonlyRepo> init_memory_repo() {
  auto handle = ReadonlyRepo::init(std::make_shared<MemoryBlockstore>(),
                                   std::make_shared<MemoryOpHeadsStore>());
  if (!handle) {
    raise_error(handle.error());
    return py_error();
  }
  return std::move(*handle);
}

PyResult<ReadonlyRepo> open_or_init_file(const std::string& path) {
  auto stores = open_file_stores(path);
  if (!stores) {
    raise_error(stores.error());
    return py_error();
  }
  auto handle = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
  if (!handle) {
    if (!handle.error().is(RepoCode::kNotInitialized)) {
      raise_error_as(vesk_error_or_runtime(), handle.error());
      return py_error();
    }
    handle = ReadonlyRepo::init(stores->blockstore, stores->op_heads);
    if (!handle) {
      raise_error(handle.error());
      return py_error();
    }
  }
  return std::move(*handle);
}

PyResult<ReadonlyRepo> open_target(const std::string& target) {
  if (target == kMemoryTarget) return init_memory_repo();
  return open_or_init_file(target);
}

PyObject* repo_open(PyObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"target", "typed"};
    static constexpr Signature kSig{"open", kParams, 1, 1};
    PyObject* bound[2] = {};
    if (!bind_args(kSig, args, kwargs, bound)) return nullptr;
    auto target = str_arg(bound[0], "target");
    if (!target) return nullptr;
    HandleOptions options;
    options.typed = true;
    if (bound[1] != nullptr) {
      auto typed = bool_arg(bound[1], "typed");
      if (!typed) return nullptr;
      options.typed = *typed;
    }
    auto handle = open_target(*target);
    if (!handle) return nullptr;
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle),
                     std::move(options))
        .release();
  });
}

}  // namespace vesk::py
