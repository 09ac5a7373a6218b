/*
 * Turns DER and PEM bytes into certificate handles, root pools and checked key pairs. PEM text
 * goes through DecodeAllPem, and each certificate block then through ParseDER, which keeps the
 * exact input bytes beside the parsed X509 so that the pool can compare certificates by bytes.
 * FromPEM fills its Impl in steps and wraps it as shared const data only once the key has been
 * matched to the first certificate, so a failure yields no half-built pair.
 */
#include "platform/https/x509.h"

#include <openssl/bio.h>
#include <openssl/objects.h>

#include <algorithm>
#include <optional>

#include "platform/https/pem.h"
#include "platform/https/x509_impl.h"

namespace platform::https {
namespace {

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

bool isPrivateKeyLabel(std::string_view type) {
  // The space in the suffix counts: "EC PRIVATE KEY" passes, "MYPRIVATE KEY" does not.
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

// Tries the three unencrypted key encodings in turn, whatever the block's label says.
PKeyPtr parsePrivateKey(std::string_view der) {
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    // The d2i calls may move the pointer they are given, so each attempt starts from a fresh one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    PKeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
    if (key) return key;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return PKeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

Result<Certificate> Certificate::ParseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 stops after one DER element and leaves p there. With an 800-byte certificate and one
  // extra byte, p stands at 800 of 801 and the input is refused.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    return fail(std::string(kErrMalformedCert));
  }
  auto impl = std::make_shared<Impl>();
  impl->der = std::string(der);
  impl->x509 = std::move(x);
  return Certificate(std::move(impl));
}

const std::string& Certificate::der() const { return impl_->der; }

std::string Certificate::SubjectCommonName() const {
  const X509_NAME* subject = X509_get_subject_name(impl_->x509.get());
  std::string name;
  // Search starts after the given index, so -1 includes entry 0 and passing i moves on to the next
  // match.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    // A negative length means the conversion failed; the name found before it then stays. On
    // success the buffer is OpenSSL's allocation and has to be freed here.
    if (n >= 0) {
      name.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    }
  }
  return name;
}

std::string Certificate::Subject() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  // Without the ESC_MSB flag, non-ASCII characters stay as UTF-8 instead of becoming backslash hex
  // escapes.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(impl_->x509.get()), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so the text is copied before bio is freed.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  struct tm when {};
  // An unreadable time yields the clock's epoch, not an error.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(impl_->x509.get()), &when) != 1) return {};
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&when));
}

bool CertPool::Add(const Certificate& cert) {
  bool present = std::any_of(certs_.begin(), certs_.end(),
                             [&](const Certificate& c) { return c.der() == cert.der(); });
  if (present) return false;
  certs_.push_back(cert);
  return true;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool found = false;
  for (const PemBlock& block : DecodeAllPem(pem)) {
    if (block.type != kCertificateLabel || !block.headers.empty()) continue;
    auto cert = Certificate::ParseDER(block.bytes);
    if (!cert) continue;
    Add(*cert);
    found = true;
  }
  return found;
}

Result<KeyPair> KeyPair::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  auto impl = std::make_shared<Impl>();
  bool sawBlock = false;
  for (const PemBlock& block : DecodeAllPem(chain_pem)) {
    sawBlock = true;
    if (block.type != kCertificateLabel) continue;
    auto cert = Certificate::ParseDER(block.bytes);
    // Stricter than AppendCertsFromPEM: one malformed certificate fails the whole chain instead of
    // being skipped.
    if (!cert) return fail(cert.error());
    impl->chain.push_back(std::move(*cert));
  }
  if (impl->chain.empty()) {
    return fail(sawBlock ? "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"
                         : std::string(kErrNoCertPEM));
  }

  std::optional<PemBlock> keyBlock;
  bool sawKeyInput = false;
  for (PemBlock& block : DecodeAllPem(key_pem)) {
    sawKeyInput = true;
    if (isPrivateKeyLabel(block.type)) {
      keyBlock = std::move(block);
      break;
    }
  }
  if (!keyBlock) {
    return fail(sawKeyInput ? "tls: failed to find \"PRIVATE KEY\" PEM block in key input"
                            : std::string(kErrNoKeyPEM));
  }
  impl->key = parsePrivateKey(keyBlock->bytes);
  if (!impl->key) return fail(std::string(kErrKeyParse));
  // front() relies on the empty-chain check above. EVP_PKEY_eq also returns negative values, for
  // instance for differing key types, so only exactly 1 counts as a match.
  if (EVP_PKEY_eq(X509_get0_pubkey(impl->chain.front().impl().x509.get()), impl->key.get()) != 1) {
    return fail(std::string(kErrKeyMismatch));
  }
  return KeyPair(std::move(impl));
}

const std::vector<Certificate>& KeyPair::chain() const { return impl_->chain; }

}  // namespace platform::https
