// Bytes: a shared, immutable byte buffer. Blocks are handed around as Bytes so that the
// stores, the caches and the callers share one copy; the buffer lives as long as its
// last holder. Copying a Bytes copies a reference, never the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class Bytes {
 public:
  Bytes() : data_(empty_buffer()) {}
  explicit Bytes(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  explicit Bytes(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  static Bytes copy_of(ByteView b) { return Bytes(std::string(as_chars(b))); }

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(data_->data()); }
  size_t size() const { return data_->size(); }
  bool empty() const { return data_->empty(); }
  ByteView view() const { return {data(), size()}; }
  std::string_view str() const { return *data_; }
  const std::shared_ptr<const std::string>& shared() const { return data_; }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.str() == b.str(); }

 private:
  static const std::shared_ptr<const std::string>& empty_buffer() {
    static const auto kEmpty = std::make_shared<const std::string>();
    return kEmpty;
  }
  std::shared_ptr<const std::string> data_;
};

}  // namespace vesk
