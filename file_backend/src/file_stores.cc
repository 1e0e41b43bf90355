#include "file_stores.h"

#include "file_database.h"

namespace vesk {

Result<FileStores> open_file_stores(const std::filesystem::path& path,
                                    const FileStoreOptions& options) {
  VESK_TRY(db, FileDatabase::open(path, options.initial_map_size));
  return FileStores{std::make_shared<FileBlockstore>(db), std::make_shared<FileOpHeadsStore>(db)};
}

}  // namespace vesk
