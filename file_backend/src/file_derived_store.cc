/*
 * Serves derived records from the file's "vesk_derived" table. Reads use a FileDerivedReader bound
 * to one read transaction. Writes go through FileDatabase::write, whose body creates the table on
 * first use through derived_for_write. While the file has no such table, lookups find nothing and
 * listings are empty.
 */
#include "file_derived_store.h"

#include <algorithm>
#include <vector>

#include "file_database.h"

namespace vesk {
namespace {

// Lookups in one read transaction; a file without the table has no records.
class FileDerivedReader final : public DerivedReader {
 public:
  // Borrows the transaction, so it must not outlive it; both callers keep the reader local to the
  // call.
  FileDerivedReader(const LmdbTxn& txn, std::optional<MDB_dbi> table) : txn_(txn), table_(table) {}

  Result<std::optional<ByteView>> find(ByteView key) const override {
    std::optional<ByteView> value;
    if (!table_) return value;
    if (int rc = txn_.get_view(*table_, key, &value); rc != MDB_SUCCESS) return fail(lmdb_error(rc));
    return value;
  }

  Status for_each(const std::function<bool(ByteView, ByteView)>& visit) const override {
    if (!table_) return {};
    if (int rc = txn_.for_each(*table_, visit); rc != MDB_SUCCESS) return fail(lmdb_error(rc));
    return {};
  }

 private:
  const LmdbTxn& txn_;
  std::optional<MDB_dbi> table_;
};

}  // namespace

Status FileDerivedStore::read(const std::function<Status(const DerivedReader&)>& body) const {
  // The snapshot lives until `body` returns, so every view the reader hands out stays valid for
  // the whole callback.
  VESK_TRY(snapshot, db_->begin_read());
  FileDerivedReader reader(snapshot.txn(), db_->derived());
  return body(reader);
}

Status FileDerivedStore::update(std::span<const std::pair<std::string, Bytes>> put,
                                std::span<const std::string> erase) {
  // An empty request opens no write transaction, so it adds no durable commit.
  if (put.empty() && erase.empty()) return {};
  return update_and_sweep(put, erase, nullptr);
}

Status FileDerivedStore::update_and_sweep(
    std::span<const std::pair<std::string, Bytes>> put, std::span<const std::string> erase,
    const std::function<Result<std::vector<std::string>>(const DerivedReader&)>& sweep) {
  // Inserted in key order: neighbouring inserts then touch neighbouring pages.
  std::vector<size_t> order(put.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return put[a].first < put[b].first; });
  // The body may run again after the map grows; it rebuilds everything from its inputs, so a rerun
  // repeats the same steps.
  return db_->write([&](LmdbTxn& txn) {
    MDB_dbi table;
    if (int rc = db_->derived_for_write(txn, &table); rc != MDB_SUCCESS) return rc;
    // Erases come before puts: a key listed in both, say "k", is first removed and then stored
    // with its new bytes.
    for (const auto& key : erase)
      if (int rc = txn.erase(table, as_bytes(key)); rc != MDB_SUCCESS) return rc;
    for (size_t i : order) {
      // An existing key that was not erased keeps its old value; the new bytes are dropped.
      int rc = txn.put_if_absent(table, as_bytes(put[i].first), put[i].second.view());
      if (rc != MDB_SUCCESS) return rc;
    }
    if (!sweep) return MDB_SUCCESS;
    // The sweep's own failure (not the engine's) leaves the write without it.
    FileDerivedReader reader(txn, table);
    Result<std::vector<std::string>> swept = sweep(reader);
    if (!swept) return MDB_SUCCESS;
    for (const auto& key : *swept)
      if (int rc = txn.erase(table, as_bytes(key)); rc != MDB_SUCCESS) return rc;
    return MDB_SUCCESS;
  });
}

Status FileDerivedStore::clear() {
  // With no table there is nothing to clear, and no table is created.
  if (!db_->derived()) return {};
  return db_->write([&](LmdbTxn& txn) {
    MDB_dbi table;
    if (int rc = db_->derived_for_write(txn, &table); rc != MDB_SUCCESS) return rc;
    return txn.clear_table(table);
  });
}

}  // namespace vesk
