// Test support: a throw-away certificate authority made in-process with
// OpenSSL (P-256 keys), for TLS tests against loopback servers.
//
// A TestCA makes its own self-signed root; issue() signs server certificates
// for given DNS names and IP addresses, valid now or already expired. Nothing
// is cached: every CA and certificate is fresh. The PEM texts can be written
// to a file (the CA for SSL_CERT_FILE) or handed straight to a TLS server.
//
// Threads: an object is used by the test's main thread only.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace fix::testing {

struct IssuedCert {
  std::string certPem;  // the leaf certificate only
  std::string keyPem;   // its private key, unencrypted PKCS#8
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPem() const { return certPem_; }

  // A server certificate with these subject alternative names. `expired`
  // makes one whose validity ended a day ago.
  IssuedCert issue(const std::string& commonName, const std::vector<std::string>& dnsNames,
                   const std::vector<std::string>& ipAddresses, bool expired = false) const;

 private:
  EVP_PKEY* key_;
  X509* cert_;
  std::string certPem_;
};

// Writes `content` to `path` (replacing it); aborts the test program on failure.
void writeTextFile(const std::string& path, const std::string& content);

}  // namespace fix::testing
