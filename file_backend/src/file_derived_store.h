// FileDerivedStore: the derived-data capability of a repository file, on the third table
// "vesk_derived" of the same LMDB environment (key: the record's key; value: its bytes).
//
// Why a table of the same file rather than a companion file: one open, one file lock
// and one map serve both, a copy of the file carries its derived data along, and reads
// are in place on the pages LMDB has already mapped. The two repository tables never see
// a derived record, and a file that never stored derived data has no third table.
//
// `read` holds one read transaction for the call: the views it hands out point into the
// map and stay valid until it returns (a map resize waits for it). `update` and `clear`
// are one durable write transaction each. Every engine failure is an io store error
// "lmdb: " + the engine's text. All operations may be called from any thread at once.
#pragma once

#include <memory>

#include "vesk/store/derived_store.h"

namespace vesk {

class FileDatabase;

class FileDerivedStore final : public DerivedStore {
 public:
  explicit FileDerivedStore(std::shared_ptr<FileDatabase> db) : db_(std::move(db)) {}

  Status read(const std::function<Status(const DerivedReader&)>& body) const override;
  Status update(std::span<const std::pair<std::string, Bytes>> put,
                std::span<const std::string> erase) override;
  // The sweep runs in the write transaction (a reader on its own state).
  Status update_and_sweep(
      std::span<const std::pair<std::string, Bytes>> put, std::span<const std::string> erase,
      const std::function<Result<std::vector<std::string>>(const DerivedReader&)>& sweep)
      override;
  Status clear() override;

 private:
  std::shared_ptr<FileDatabase> db_;
};

}  // namespace vesk
