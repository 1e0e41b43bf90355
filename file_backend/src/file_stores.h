// Opening a repository file: the pair of file-backed stores on one open LMDB database.
//
// A repository is the single file at `path` (an LMDB environment opened with
// MDB_NOSUBDIR) holding the tables "vesk_objects" and "vesk_op_heads". LMDB keeps its
// reader table in a second file beside it, `path` + "-lock"; it holds no data, is
// rebuilt when missing and is left in place after close.
//
// While open, the file is exclusively this process's and this open's: a second open of
// the same file, from this process or another, fails (see file_lock.h). The file closes
// and the lock is released when the last of the two stores is released.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "file_blockstore.h"
#include "file_op_heads_store.h"
#include "vesk/codec/error.h"

namespace vesk {

struct FileStores {
  std::shared_ptr<FileBlockstore> blockstore;
  std::shared_ptr<FileOpHeadsStore> op_heads;
};

struct FileStoreOptions {
  // Address space LMDB reserves for the file at first. It is only a starting point:
  // it grows whenever a write needs more, so it never limits the repository's size.
  size_t initial_map_size = size_t(1) << 30;
  // Open an existing file for reading only, beside a writer in another process
  // (FileDatabase::open_read_only): nothing is created or locked, and writes fail.
  bool read_only = false;
};

// Opens the repository file at `path`, creating it (mode 0666 before the umask), and
// its missing parent directories (mode 0777 before the umask), when absent; a new file
// gets both tables, empty. Fails with an io store error:
// - "create parent dir: " + the system's error text;
// - "lmdb: repository file is already open (in this or another process)";
// - "lmdb: " + the engine's or the system's error text for anything else.
// Thread-safe.
[[nodiscard]] Result<FileStores> open_file_stores(const std::filesystem::path& path,
                                                  const FileStoreOptions& options = {});

// Why `path` cannot hold an existing repository file ("no such file", "is a directory",
// "not a regular file", "empty file", or the system's error text), or nothing when it may.
// For callers that must open only an existing repository (a check that writes nothing):
// open_file_stores would create a missing file and give an empty one its tables.
std::optional<std::string> existing_repository_refusal(const std::filesystem::path& path);

}  // namespace vesk
