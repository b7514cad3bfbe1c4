// RAII for OpenSSL objects and the ERR-queue text that goes into error
// details. Internal to ambrel_pq: no OpenSSL type leaves pq/src.
//
// ossl::UniquePtr<T> owns one object and frees it with T's own free
// function; a type without a Deleter specialisation does not compile.
//
// Thread safety: OpenSSL's error queue is per thread, so drain_errors() sees
// only the failures of the calling thread.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

namespace ambrel::pq::ossl {

template <typename T>
struct Deleter;

#define AMBREL_OSSL_DELETER(type, free_fn)             \
  template <>                                          \
  struct Deleter<type> {                               \
    void operator()(type* p) const noexcept { free_fn(p); } \
  }

AMBREL_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free);
AMBREL_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
AMBREL_OSSL_DELETER(EVP_SIGNATURE, EVP_SIGNATURE_free);
AMBREL_OSSL_DELETER(EVP_MD, EVP_MD_free);
AMBREL_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
AMBREL_OSSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
AMBREL_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
AMBREL_OSSL_DELETER(EVP_KDF, EVP_KDF_free);
AMBREL_OSSL_DELETER(EVP_KDF_CTX, EVP_KDF_CTX_free);
AMBREL_OSSL_DELETER(EVP_MAC, EVP_MAC_free);
AMBREL_OSSL_DELETER(EVP_MAC_CTX, EVP_MAC_CTX_free);
AMBREL_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free);
AMBREL_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free);
AMBREL_OSSL_DELETER(BIO, BIO_free_all);
AMBREL_OSSL_DELETER(BIGNUM, BN_clear_free);
AMBREL_OSSL_DELETER(BN_CTX, BN_CTX_free);

#undef AMBREL_OSSL_DELETER

template <typename T>
using UniquePtr = std::unique_ptr<T, Deleter<T>>;

// A second owning reference to a key shared between components.
inline UniquePtr<EVP_PKEY> UpRef(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return UniquePtr<EVP_PKEY>(key);
}

// Empties this thread's ERR queue and returns its entries, oldest first,
// as "reason (detail)" texts joined by "; "; empty when the queue was empty.
inline std::string drain_errors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  unsigned long code;
  while ((code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      out += reason;
    } else {
      out += "OpenSSL error ";
      out += std::to_string(ERR_GET_REASON(code));
    }
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ')';
    }
  }
  return out;
}

// `what`, followed by ": " and the drained ERR queue when it held anything.
inline std::string failure(std::string_view what) {
  std::string out(what);
  const std::string queue = drain_errors();
  if (!queue.empty()) {
    out += ": ";
    out += queue;
  }
  return out;
}

}  // namespace ambrel::pq::ossl
