// The read frame of the methods that read a repository: the current handle is copied
// under the cell lock (snapshot, repo_cell.h), the core work runs with the interpreter
// lock released, and its error is raised once the lock is taken back.
//
// Thread rules: call with the interpreter lock held. The work runs without it, so it
// must touch no Python object: convert the arguments before, the result after.
#pragma once

#include <optional>
#include <utility>

#include "errors.h"
#include "gil.h"
#include "repo_cell.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk::py {

// Runs `work` (a core call returning a Result) with the interpreter lock released and
// gives its Result as is, for a caller that maps the error itself.
template <class Work>
auto unlocked_result(Work&& work) -> decltype(work()) {
  std::optional<decltype(work())> out;
  {
    GilRelease unlocked;
    out.emplace(work());
  }
  return std::move(*out);
}

// Runs `work` as unlocked_result does and gives its value; its error is raised as its
// kind says.
template <class Work>
auto without_gil(Work&& work) -> PyResult<typename decltype(work())::value_type> {
  auto out = unlocked_result(std::forward<Work>(work));
  if (!out) {
    raise_error(out.error());
    return py_error();
  }
  return std::move(*out);
}

// Runs `read(handle)` as without_gil does on a copy of `cell`'s current handle, which
// `read` may move from. A closed or poisoned cell raises as snapshot() does.
template <class Read>
auto read_frame(RepoCell& cell, Read&& read)
    -> PyResult<typename decltype(read(std::declval<ReadonlyRepo&>()))::value_type> {
  auto handle = snapshot(cell);
  if (!handle) return py_error();
  return without_gil([&] { return read(*handle); });
}

}  // namespace vesk::py
