#pragma once
// The OpenSSL side of the value types of x509.h; included only by this module's sources.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/https/x509.h"

namespace platform::https {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct Certificate::Impl {
  std::string der;
  X509Ptr x509;
};

struct KeyPair::Impl {
  std::vector<Certificate> chain;
  PKeyPtr key;
};

}  // namespace platform::https
