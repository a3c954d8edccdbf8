/*
 * Computes SHA-256 digests through OpenSSL and CRC-32 checksums through zlib. The one-shot string
 * and file functions both feed the incremental object and then take its hex text, which also
 * readies it for new input. File hashing reads through one reused buffer, so memory use does not
 * grow with the file. OpenSSL failures surface as std::bad_alloc, while file errors come back in
 * the Result.
 */
#include "quillfen/base/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "quillfen/base/files.hpp"

namespace quillfen::digest {

// Defined here so that OpenSSL types stay out of the header. The destructor frees the context even
// when the constructor throws after allocating it.
struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

void start(EVP_MD_CTX* md) {
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md) throw std::bad_alloc();
  start(ctx_->md);
}

// Defaulted here, where Ctx is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_->md, data, size) != 1) throw std::bad_alloc();
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, out, &n) != 1) throw std::bad_alloc();
  // A finalized context takes no more data, so it is initialised again for the next message.
  start(ctx_->md);
  return to_hex(out, n);
}

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(files::os_error("opening " + path.string(), errno));
  // Closes the descriptor on each return below, and also when hashing throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<unsigned char> block(file_block);
  Sha256 h;
  while (true) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error("reading " + path.string(), errno));
    }
    if (n == 0) break;
    h.update(block.data(), static_cast<std::size_t>(n));
  }
  return h.hex();
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  uLong value = crc;
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {  // zlib takes at most a uInt per call
    // A view of 3 GiB goes through as three calls of 1 GiB, each continuing from the previous
    // value.
    uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    value = ::crc32(value, p, n);
    p += n;
    left -= n;
  }
  return static_cast<std::uint32_t>(value);
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

}  // namespace quillfen::digest
