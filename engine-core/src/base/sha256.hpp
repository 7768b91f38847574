#pragma once
// SHA-256 over OpenSSL's EVP interface, and the lower-case hex of a digest. Safe from any thread;
// each Sha256 object belongs to one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tessuro {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental hash. The digest cannot fail on a working build: a failure aborts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest sha256(std::string_view bytes);

// The first `bytes` bytes of the digest (all of it by default) as lower-case hex digits.
std::string hex_of(const Sha256Digest& digest, std::size_t bytes = 32);

}  // namespace tessuro
