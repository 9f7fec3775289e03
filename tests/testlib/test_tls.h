#pragma once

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

// A new P-256 key pair, PEM.
struct TestKeyPair {
  std::string privatePem;
  std::string publicPem;
};
TestKeyPair MakeTestKeyPair();

}  // namespace testlib
