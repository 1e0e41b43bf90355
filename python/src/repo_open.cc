/*
 * Implements Repo.open, which binds the call's arguments, turns each keyword that was passed into
 * a field of HandleOptions, and opens the target by its kind and the readonly flag. It then wraps
 * the resulting ReadonlyRepo in a new Repo. Each helper reports failure by setting a Python
 * exception and returning py_error, and repo_open passes that on by returning nullptr. A file
 * target is opened, or initialised when it holds no repository, and ":memory:" always starts
 * empty. A PostgreSQL target is opened or initialised under the server's initialisation lock, with
 * the interpreter lock released.
 */
#include "repo_open.h"

#include <memory>
#include <utility>

#include "args.h"
#include "callbacks.h"
#include "file_folder.h"
#include "file_stores.h"
#include "gil.h"
#include "handle_options.h"
#include "vesk/lexical/analyzer.h"
#include "pg_stores.h"
#include "py_ref.h"
#include "repo_methods.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"
#include "repo_object.h"
#include "store_targets.h"

namespace vesk::py {

namespace {

// Repo.open(ann_threshold=...): a row count of at least 1, or None for never (0).
PyResult<size_t> ann_threshold_arg(PyObject* obj) {
  // None maps to 0, and an explicit 0 is rejected below, so 0 can only ever mean "never".
  if (obj == Py_None) return size_t(0);
  auto rows = usize_arg(obj, "ann_threshold");
  if (!rows) return py_error();
  if (*rows == 0) {
    set_error(PyExc_ValueError, "argument 'ann_threshold': expected an int >= 1 or None, got 0");
    return py_error();
  }
  return *rows;
}

// embedder=(model_name, fn).
PyResult<std::shared_ptr<const PyEmbedder>> embedder_arg(PyObject* obj) {
  // The || short-circuits, so PyTuple_GetItem on indexes 0 and 1 only runs once the object is
  // known to be a tuple of exactly two items.
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 2 ||
      !PyUnicode_Check(PyTuple_GetItem(obj, 0)) || !PyCallable_Check(PyTuple_GetItem(obj, 1))) {
    set_error(PyExc_TypeError, "argument 'embedder': expected a (model_name, fn) tuple with a "
                               "str and a callable, got " + repr_of(obj));
    return py_error();
  }
  auto model = str_arg(PyTuple_GetItem(obj, 0), "embedder");
  if (!model) return py_error();
  // A str that is empty passes the type check above, so it gets a ValueError rather than a
  // TypeError.
  if (model->empty()) {
    set_error(PyExc_ValueError, "argument 'embedder': the model name is empty");
    return py_error();
  }
  return std::make_shared<const PyEmbedder>(std::move(*model),
                                            PyRef::borrow(PyTuple_GetItem(obj, 1)));
}

// lexical=True / False / a Snowball language name.
PyResult<std::optional<std::string>> lexical_arg(PyObject* obj) {
  // Bools are checked before str_arg because True and False are not strings. True picks
  // kDefaultLexicalLanguage, and False yields an empty optional.
  if (PyBool_Check(obj)) {
    if (obj == Py_False) return std::optional<std::string>();
    return std::optional<std::string>(kDefaultLexicalLanguage);
  }
  auto language = str_arg(obj, "lexical");
  if (!language) {
    // Drops str_arg's own error so the TypeError raised next names both accepted forms.
    PyErr_Clear();
    raise_argument_type_error("lexical", "bool or a language name", obj);
    return py_error();
  }
  if (!lexical_language_known(*language)) {
    set_error(PyExc_ValueError, "argument 'lexical': unknown language " + repr_of(obj) +
                                    " (known: " + lexical_languages() + ")");
    return py_error();
  }
  return std::optional<std::string>(std::move(*language));
}

// sync="auto" / "manual": whether the handle follows other processes' commits.
PyResult<bool> sync_arg(PyObject* obj) {
  auto text = str_arg(obj, "sync");
  if (!text) return py_error();
  if (*text == "auto") return true;
  if (*text == "manual") return false;
  set_error(PyExc_ValueError,
            "argument 'sync': expected \"auto\" or \"manual\", got " + repr_of(obj));
  return py_error();
}

}  // namespace

// analysis="simple" / "unicode": the lexical analysis the handle writes with.
PyResult<LexicalAnalysis> analysis_arg(PyObject* obj, const char* name) {
  // Unlike the helpers above, this one is visible outside the file and takes the argument name, so
  // its error message names whichever argument the caller parsed.
  auto text = str_arg(obj, name);
  if (!text) return py_error();
  if (*text == "simple") return LexicalAnalysis::kSimple;
  if (*text == "unicode") return LexicalAnalysis::kUnicode;
  set_error(PyExc_ValueError, std::string("argument '") + name +
                                  "': expected \"simple\" or \"unicode\", got " + repr_of(obj));
  return py_error();
}

// Both stores are new and empty on every call, so there is nothing to open and init runs directly.
// Each ":memory:" open is a separate repository.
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
  // Opening is tried first. Only kNotInitialized falls through to init, and any other error is
  // raised at once.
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

namespace {

// Opens the repository in PostgreSQL, initialising it when it has no heads. The
// check-then-init runs under the repository's initialisation lock, so clients opening a
// new repository at once make one root between them.
Result<ReadonlyRepo> open_or_init_pg_stores(const std::string& uri) {
  // Double-checked: the first open needs no lock for a repository that already exists. After the
  // lock is taken the open is retried, because another client may have initialised it while this
  // one waited. Only then does init run, with `lock` still held until the function returns.
  VESK_TRY(stores, open_target_stores(uri));
  auto handle = ReadonlyRepo::open(stores.blockstore, stores.op_heads);
  if (handle || !handle.error().is(RepoCode::kNotInitialized)) return handle;
  VESK_TRY(lock, stores.pg_heads->init_lock());
  handle = ReadonlyRepo::open(stores.blockstore, stores.op_heads);
  if (handle || !handle.error().is(RepoCode::kNotInitialized)) return handle;
  return ReadonlyRepo::init(stores.blockstore, stores.op_heads);
}

// The repository in PostgreSQL that `uri` names, opened or initialised; concurrent
// first opens make one root. Any failure raises VeskError with the error's full text
// (the password masked). Releases the interpreter lock while it talks to the server.
PyResult<ReadonlyRepo> open_or_init_pg(const std::string& uri) {
  // Result must hold a value before the unlocked block, and the assignment inside it always
  // replaces this one.
  Result<ReadonlyRepo> handle = fail(Error::io("unreachable"));
  {
    // The interpreter lock is released only around the server work. Raising the error happens
    // after the block ends, once the lock is held again.
    GilRelease unlocked;
    handle = open_or_init_pg_stores(uri);
  }
  if (!handle) {
    raise_error_as(vesk_error_or_runtime(), handle.error());
    return py_error();
  }
  return std::move(*handle);
}

// Repo.open(..., readonly=True): the existing repository file `target` opened for
// reading beside another process's writer (nothing created; VeskError when it is
// missing or not a repository), or a PostgreSQL repository as open_target opens it;
// ":memory:" raises ValueError.
PyResult<ReadonlyRepo> open_readonly_target(const std::string& target) {
  // ":memory:" has no other writer to read beside, so it is refused before any store is opened.
  const TargetKind kind = target_kind(target);
  if (kind == TargetKind::kMemory) {
    set_error(PyExc_ValueError, "readonly=True reads a repository file or a postgresql:// "
                                "URI that another handle writes; \":memory:\" has none");
    return py_error();
  }
  // PostgreSQL takes the same path as a writable open, including initialisation when the
  // repository has no heads.
  if (kind == TargetKind::kPostgres) return open_or_init_pg(target);
  FileStoreOptions options;
  // A read-only open never falls back to init. A missing or uninitialised repository raises
  // instead.
  options.read_only = true;
  auto stores = open_file_stores(target, options);
  if (!stores) {
    raise_error_as(vesk_error_or_runtime(), stores.error());
    return py_error();
  }
  auto handle = ReadonlyRepo::open(stores->blockstore, stores->op_heads);
  if (!handle) {
    raise_error_as(vesk_error_or_runtime(), handle.error());
    return py_error();
  }
  return std::move(*handle);
}

// The repository `target` names (repo_open.h).
PyResult<ReadonlyRepo> open_target(const std::string& target) {
  // kFile breaks out of the switch so the folder check and open below run only for files.
  switch (target_kind(target)) {
    case TargetKind::kMemory:
      return init_memory_repo();
    case TargetKind::kPostgres:
      return open_or_init_pg(target);
    case TargetKind::kFile:
      break;
  }
  // Checked before any file store is opened, so a target whose folder fails this check creates
  // nothing.
  if (!file_folder_exists(target)) return py_error();
  return open_or_init_file(target);
}

}  // namespace

PyObject* repo_open(PyObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // bind yields one slot per keyword in a fixed order. A nullptr slot means that keyword was not
    // passed, so the default set below stays in place.
    auto bound = bind<repo_method::kOpen>(args, kwargs);
    if (!bound) return nullptr;
    auto [py_target, py_typed, py_embedder, py_lexical, py_sync, py_readonly, py_timestamps,
          py_analysis, py_ann_threshold] = *bound;
    auto target = str_arg(py_target, "target");
    if (!target) return nullptr;
    HandleOptions options;
    // Defaults when the keyword is omitted: typed is true, and every handle made here is marked as
    // opened.
    options.typed = true;
    options.opened = true;
    if (py_typed != nullptr) {
      auto typed = bool_arg(py_typed, "typed");
      if (!typed) return nullptr;
      options.typed = *typed;
    }
    if (py_embedder != nullptr) {
      auto embedder = embedder_arg(py_embedder);
      if (!embedder) return nullptr;
      options.embedder = std::move(*embedder);
    }
    if (py_lexical != nullptr) {
      auto lexical = lexical_arg(py_lexical);
      if (!lexical) return nullptr;
      options.lexical = std::move(*lexical);
    }
    // sync defaults to "auto" and is validated for every target, but follow_heads only ends up
    // true for a PostgreSQL URI. For example, a file target with sync="auto" gets false.
    bool follow = true;
    if (py_sync != nullptr) {
      auto sync = sync_arg(py_sync);
      if (!sync) return nullptr;
      follow = *sync;
    }
    // Only a shared store has other writers to follow.
    options.follow_heads = follow && is_pg_uri(*target);
    if (py_readonly != nullptr) {
      auto readonly = bool_arg(py_readonly, "readonly");
      if (!readonly) return nullptr;
      options.readonly = *readonly;
    }
    if (py_timestamps != nullptr) {
      auto timestamps = bool_arg(py_timestamps, "timestamps");
      if (!timestamps) return nullptr;
      options.stamp_times = *timestamps;
    }
    if (py_analysis != nullptr) {
      auto analysis = analysis_arg(py_analysis, "analysis");
      if (!analysis) return nullptr;
      options.analysis = *analysis;
    }
    if (py_ann_threshold != nullptr) {
      auto threshold = ann_threshold_arg(py_ann_threshold);
      if (!threshold) return nullptr;
      options.ann_threshold = *threshold;
    }
    // All arguments are parsed before this line, so a bad keyword raises before any store is
    // touched.
    auto handle = options.readonly ? open_readonly_target(*target) : open_target(*target);
    if (!handle) return nullptr;
    // `type` is the class Repo.open was called on, so wrap_repo builds an instance of that class.
    // release() hands the new reference to the interpreter.
    return wrap_repo(reinterpret_cast<PyTypeObject*>(type), std::move(*handle),
                     std::move(options))
        .release();
  });
}

}  // namespace vesk::py
