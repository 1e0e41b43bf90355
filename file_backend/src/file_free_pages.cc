// FileDatabase::clear_free_pages: the engine's free list (its table 0: transaction id
// -> the list of page numbers that transaction freed, count first) read inside a write
// transaction, so no writer can take a page meanwhile, and each page no reader can
// still see overwritten in place through the file descriptor.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "file_database.h"

namespace vesk {
namespace {

// mdb_reader_list callback: keeps the smallest transaction id among the live readers.
// Lines are "pid thread txnid" with "-" for an idle slot, after one header line.
int note_reader(const char* line, void* ctx) {
  auto* oldest = static_cast<uint64_t*>(ctx);
  long long pid = 0;
  unsigned long long thread = 0, txnid = 0;
  if (std::sscanf(line, "%lld %llx %llu", &pid, &thread, &txnid) == 3)
    *oldest = std::min<uint64_t>(*oldest, txnid);
  return 0;
}

// The engine's page header: page number (8 bytes), padding (2), flags (2), then either
// the lower and upper bounds of the free gap inside the page (2 + 2) or, for the first
// page of a large value, the number of pages the value spans (4).
constexpr size_t kHeaderSize = 16;
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04;

// Zeroes the unused gap of every tree page, live or free: removing a row from a page
// leaves its bytes between the page's two used regions, and a page written from a
// reused buffer can carry old bytes there. Pages are walked in order from the first
// one after the two meta pages; the pages of a live large value are skipped as a run,
// and a page is taken as a tree page only when its header names its own number and
// its bounds are sane. Readers never read a gap, so this is safe beside them, free
// pages a reader may still see included. Returns an LMDB code or an errno value.
int clear_page_gaps(int fd, size_t page, const std::vector<bool>& free) {
  std::vector<uint8_t> buffer(page);
  const std::vector<uint8_t> zeros(page, 0);
  for (size_t pgno = 2; pgno < free.size(); ++pgno) {
    if (pread(fd, buffer.data(), page, off_t(pgno) * off_t(page)) != ssize_t(page))
      return errno ? errno : EIO;
    uint64_t own = 0;
    uint16_t flags = 0, lower = 0, upper = 0;
    uint32_t run = 0;
    std::memcpy(&own, buffer.data(), 8);
    std::memcpy(&flags, buffer.data() + 10, 2);
    std::memcpy(&lower, buffer.data() + 12, 2);
    std::memcpy(&upper, buffer.data() + 14, 2);
    std::memcpy(&run, buffer.data() + 12, 4);
    if (own != pgno) continue;
    if (flags & kOverflow) {
      // A live value's pages follow its first one; a free run's pages may have been
      // taken one by one since, so only a live run is skipped.
      if (!free[pgno] && run > 1) pgno += run - 1;
      continue;
    }
    if (!(flags & (kBranch | kLeaf)) || lower < kHeaderSize || lower > upper || upper > page)
      continue;
    if (std::memcmp(buffer.data() + lower, zeros.data(), upper - lower) == 0) continue;
    if (pwrite(fd, zeros.data(), upper - lower, off_t(pgno) * off_t(page) + lower) !=
        ssize_t(upper - lower))
      return errno ? errno : EIO;
  }
  return MDB_SUCCESS;
}

}  // namespace

Result<uint64_t> FileDatabase::clear_free_pages() {
  if (read_only_) return fail(Error::io("lmdb: the repository file is open read-only"));
  // The engine reuses (and so may hand to a reader) only pages freed by transactions
  // older than the last one committed: one write that changes nothing makes the pages
  // the caller's last write freed (gc's removals) old enough.
  static constexpr char kTouch[] = "vesk:clear-free-pages";
  VESK_CHECK(write([&](LmdbTxn& txn) -> int {
    const ByteView key(reinterpret_cast<const uint8_t*>(kTouch), sizeof kTouch - 1);
    if (int rc = txn.put(op_heads_, key, {}); rc != MDB_SUCCESS) return rc;
    return txn.erase(op_heads_, key);
  }));

  // Buffers the engine kept from earlier writes may hold bytes of removed rows; the
  // clearing below must not be followed by pages written from them.
  VESK_CHECK(reopen_environment());
  int fd = -1;
  if (int rc = mdb_env_get_fd(env_.get(), &fd); rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  MDB_stat stat;
  if (int rc = mdb_env_stat(env_.get(), &stat); rc != MDB_SUCCESS) return fail(lmdb_error(rc));
  const size_t page = stat.ms_psize;
  int dead = 0;
  mdb_reader_check(env_.get(), &dead);


  uint64_t cleared = 0;
  VESK_CHECK(write([&](LmdbTxn&) -> int {
    cleared = 0;
    // The free list is readable only from a read transaction; it sees what this write
    // started from, since no other writer can commit while this one is open.
    LmdbTxn reader;
    if (int rc = reader.begin(env_, LmdbTxn::Mode::kRead); rc != MDB_SUCCESS) return rc;
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    mdb_reader_list(env_.get(), &note_reader, &oldest);  // this reader included
    MDB_envinfo info;
    if (int rc = mdb_env_info(env_.get(), &info); rc != MDB_SUCCESS) return rc;
    std::vector<size_t> pages;              // free and seen by no reader: zeroed
    std::vector<bool> free(info.me_last_pgno + 1, false);  // every free page
    int rc = reader.for_each(0, [&](ByteView key, ByteView value) {
      size_t txnid = 0, count = 0;
      if (key.size() != sizeof txnid || value.size() < sizeof count) return true;
      std::memcpy(&txnid, key.data(), sizeof txnid);
      std::memcpy(&count, value.data(), sizeof count);
      count = std::min(count, value.size() / sizeof(size_t) - 1);
      for (size_t i = 1; i <= count; ++i) {
        size_t pgno = 0;
        std::memcpy(&pgno, value.data() + i * sizeof pgno, sizeof pgno);
        if (pgno < free.size()) free[pgno] = true;
        // A live reader may still see the pages of a transaction not older than it.
        if (txnid < oldest) pages.push_back(pgno);
      }
      return true;
    });
    reader.abort();
    if (rc != MDB_SUCCESS) return rc;
    if (int gaps = clear_page_gaps(fd, page, free); gaps != MDB_SUCCESS) return gaps;
    const std::vector<char> zeros(page, 0);
    for (size_t pgno : pages) {
      if (pwrite(fd, zeros.data(), page, off_t(pgno) * off_t(page)) != ssize_t(page))
        return errno ? errno : EIO;
      ++cleared;
    }
    if (fdatasync(fd) != 0) return errno ? errno : EIO;
    return MDB_SUCCESS;
  }));
  return cleared;
}

}  // namespace vesk
