/*
 * Makes certificates in memory: a root that signs itself on construction, and leaf certificates
 * signed with the root's key. Both go through makeCert, then their extensions, then sign, which
 * must come last because the signature covers everything set before it. A failed check prints what
 * failed and aborts, so callers have no error to handle.
 */
#include "fix/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace fix::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test_pki: %s failed\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  // The context supplies what the value text refers to: "hash" is computed from the subject's
  // public key, and "keyid" is copied from the issuer's key identifier.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // -1 appends at the end. The certificate takes a copy, so `ext` is still freed here.
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `key` named `commonName`, issued by
// `issuerCert` (nullptr: self-issued).
X509* makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuerCert, long notBeforeSec, long notAfterSec) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");

  // Random serials stay distinct under one issuer without a counter: 127 random bits remain once
  // the top bit is cleared.
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("FIX gateway tests"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Verifiers find an issuer by matching this name with its subject. The self-issued case copies
  // `name`, so the entries above must already be in it.
  check(X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : name) == 1, "issuer");
  // Both offsets are seconds from now; a negative one lies in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeSec) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), notAfterSec) != nullptr, "notAfter");
  check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");

  X509* issuer = issuerCert ? issuerCert : cert;
  // Needs the public key set above, which it hashes.
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  // "always" makes this fail if the issuer has no key identifier; a root from this function got
  // one from the line above.
  if (issuerCert != nullptr) addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  // The caller owns the certificate and has to free it.
  return cert;
}

// X509_sign returns the signature's size, so success is any positive value, not 1.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

// Takes over `bio`. The data pointer leads into the BIO's own buffer, so the text is copied before
// the free.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string certToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  return drain(bio);
}

std::string keyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so no password is asked for when it is loaded.
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return drain(bio);
}

constexpr long kDay = 24 * 3600;

}  // namespace

TestCA::TestCA(const std::string& commonName) : key_(newKey()) {
  cert_ = makeCert(key_, commonName, nullptr, -kDay, 30 * kDay);
  // Verifiers accept a certificate as an issuer only if it is marked as a CA; with a key usage
  // present, that must also allow keyCertSign.
  addExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(cert_, key_);
  certPem_ = certToPem(cert_);
}

TestCA::~TestCA() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

IssuedCert TestCA::issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                         const std::vector<std::string>& ipAddresses, bool expired) const {
  EVP_PKEY* key = newKey();
  // The expired case runs from three days ago to one day ago. The other starts an hour back, so a
  // slightly slow clock does not find it not yet valid.
  X509* cert =
      expired ? makeCert(key, commonName, cert_, -3 * kDay, -kDay) : makeCert(key, commonName, cert_, -3600, 30 * kDay);
  addExtension(cert, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, cert_, NID_key_usage, "critical,digitalSignature");
  addExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
  // DNS names a and b without addresses give "DNS:a,DNS:b". With both lists empty the extension is
  // left out, as there is no value to parse.
  std::string san;
  for (const std::string& n : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const std::string& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert, cert_, NID_subject_alt_name, san.c_str());
  // Signed with the root's key; the leaf's own key goes only into the returned PEM.
  sign(cert, key_);
  IssuedCert out{certToPem(cert), keyToPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

void writeTextFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  f.close();
  if (!f) die(("writing " + path).c_str());
}

}  // namespace fix::testing
