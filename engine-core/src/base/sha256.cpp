/*
 * Computes SHA-256 through an OpenSSL EVP context: the constructor creates and initializes it,
 * update feeds it and finish completes it. Any failed call ends the process through fatal. hex_of
 * writes each byte as two lower-case digits, high nibble first.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <tessuro/fatal.hpp>

namespace tessuro {

namespace {

[[noreturn]] void broken(std::string_view what) {
  fatal(std::string("SHA-256 failed in ").append(what));
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) broken("init");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) broken("update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A digest of any length but 32 bytes counts as a failure too.
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    broken("final");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string hex_of(const Sha256Digest& digest, std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  // Capped at the digest's size. Byte 0xAB yields "ab", and bytes = 4 yields 8 digits.
  for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace tessuro
