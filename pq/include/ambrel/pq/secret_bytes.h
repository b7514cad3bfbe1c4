// SecretBytes: the buffer type of every secret (seeds, secret blobs, key-file
// buffers, shared secrets, derived keys).
//
// Thread safety: a plain value; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ambrel::pq {

using Bytes = std::vector<std::uint8_t>;

// A byte buffer for secret material: wiped with OPENSSL_cleanse (contents and
// spare capacity) when destroyed or assigned over. It never reallocates
// after construction, so no unwiped copy of its contents is left behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  // `size` zero bytes, to be filled in place.
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  SecretBytes(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }

  // Drops the bytes from `size` on (wiping them); the buffer is kept.
  // REQUIRES: size <= this->size().
  void shrink(std::size_t size);

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  void wipe();

  Bytes bytes_;
};

}  // namespace ambrel::pq
