/*
 * Opens one database and shares it between the two file stores. A read-only open first checks that
 * the path already holds a non-empty regular file.
 */
#include "file_stores.h"

#include <system_error>

#include "file_database.h"

namespace vesk {

Result<FileStores> open_file_stores(const std::filesystem::path& path,
                                    const FileStoreOptions& options) {
  if (options.read_only) {
    // A read-only open must never create or initialise a file, so an unsuitable path is refused
    // here. The reason is given the "lmdb: " prefix.
    if (auto refusal = existing_repository_refusal(path)) return fail(Error::io("lmdb: " + *refusal));
  }
  VESK_TRY(db, options.read_only ? FileDatabase::open_read_only(path, options.initial_map_size)
                                 : FileDatabase::open(path, options.initial_map_size));
  return FileStores{std::make_shared<FileBlockstore>(db), std::make_shared<FileOpHeadsStore>(db)};
}

std::optional<std::string> existing_repository_refusal(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // `status` can report a missing path through `ec` as well. `not_found` is tested first so that
  // case gets its own text.
  if (status.type() == std::filesystem::file_type::not_found) return "no such file";
  if (ec) return ec.message();
  if (status.type() == std::filesystem::file_type::directory) return "is a directory";
  if (status.type() != std::filesystem::file_type::regular) return "not a regular file";
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ec.message();
  if (size == 0) return "empty file";
  return std::nullopt;
}

}  // namespace vesk
