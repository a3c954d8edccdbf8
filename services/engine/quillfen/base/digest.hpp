// Content digests: SHA-256 (OpenSSL EVP) and CRC-32 (zlib).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quillfen/base/error.hpp"

namespace quillfen::digest {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The digest of everything given so far as 64 lower-case hexadecimal digits; the object
  // starts over afterwards.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256(std::string_view bytes);

// Bytes read per block when hashing a file.
inline constexpr std::size_t file_block = 4u << 20;

// The SHA-256 of a file, read in blocks of `file_block` bytes. A file that cannot be opened
// fails with "opening <path>" over the I/O error; a read error with "reading <path>".
Result<std::string> sha256_file(const std::filesystem::path& path);

// CRC-32 (the zlib/PNG polynomial). Pass the previous value to continue over more bytes.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

// Lower-case hexadecimal of raw bytes.
std::string to_hex(const unsigned char* data, std::size_t size);

}  // namespace quillfen::digest
