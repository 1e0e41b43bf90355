// The repository-wide lock that history maintenance (gc, purge) holds against writers of
// other processes, taken from Python.
//
// Thread rules: call with the GIL held; it is released while the store waits for the
// lock, which may take as long as another process's maintenance.
#pragma once

#include <memory>

#include "errors.h"
#include "gil.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/store/op_heads_store.h"

namespace vesk::py {

// The store's maintenance lock, held until the pointer is reset or destroyed. An empty
// pointer when the store has none (its writers are this process's, which the cell lock
// orders). Raises the store's error when the lock cannot be taken.
inline PyResult<std::unique_ptr<MaintenanceLock>> take_maintenance_lock(
    const ReadonlyRepo& handle) {
  Result<std::unique_ptr<MaintenanceLock>> lock = std::unique_ptr<MaintenanceLock>();
  {
    GilRelease released;
    lock = handle.op_heads()->maintenance_lock();
  }
  if (!lock) {
    raise_error(lock.error());
    return py_error();
  }
  return std::move(*lock);
}

}  // namespace vesk::py
