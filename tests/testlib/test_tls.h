#pragma once

#include <openssl/ssl.h>

#include <memory>

#include <string>

namespace testlib {

// A throw-away certificate authority and one server certificate it signed, all PEM.
struct TestCertificates {
  std::string caPem;
  std::string certificatePem;
  std::string keyPem;
};

// Makes a new CA and a server certificate valid for the IP address `ip` (e.g. "127.0.0.1").
TestCertificates MakeTestCertificates(const std::string& ip);

// A TLS server context that presents `certificatePem` with `keyPem`; throws when they do not load.
std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> MakeServerTlsContext(const std::string& certificatePem,
                                                                 const std::string& keyPem);

// A new P-256 key pair, PEM.
struct TestKeyPair {
  std::string privatePem;
  std::string publicPem;
};
TestKeyPair MakeTestKeyPair();

}  // namespace testlib
