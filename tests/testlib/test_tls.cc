/*
 * Makes P-256 keys and short-lived X.509 certificates in memory with OpenSSL, and hands them out
 * as PEM text. A certificate is built in a fixed order: names, dates and public key, then the
 * extensions, then the signature, which covers all that went before. MakeServerTlsContext goes the
 * other way, from PEM text back to the objects a TLS server needs. Failures that are checked
 * surface as std::runtime_error.
 */
#include "testlib/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testlib {
namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;
using Cert = std::unique_ptr<X509, void (*)(X509*)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// `cert` needs its public key before this call, because the "hash" key identifier is computed from
// it. X509_add_ext stores a copy, so the extension is freed here; -1 appends it after those
// already there.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `key`, issued by `issuer` (by itself when null).
Cert NewCert(const char* commonName, long serial, EVP_PKEY* key, X509* issuer) {
  Cert cert(X509_new(), X509_free);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a clock that runs slightly behind; the certificate is
  // valid for 25 hours in all.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // The name is copied, so the common name must have been added above for a self-issued
  // certificate to carry it as issuer too.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_X509(bio.get(), cert);
  char* data;
  // `data` points into the BIO's own memory; the string copies it before the BIO is freed on
  // return.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  // With no cipher and no passphrase the key is written unencrypted, so it can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& ip) {
  Key caKey = NewKey();
  Cert ca = NewCert("dashsync test CA", 1, caKey.get(), nullptr);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be there before the server certificate is built: its "keyid:always" copies this
  // identifier from the CA and fails when there is none.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key key = NewKey();
  Cert cert = NewCert("dashsync test server", 2, key.get(), ca.get());
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // A client that connects to an address checks it against the IP entries here, not against the
  // common name.
  AddExtension(cert.get(), ca.get(), NID_subject_alt_name, ("IP:" + ip).c_str());
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");
  return {CertPem(ca.get()), CertPem(cert.get()), KeyPem(key.get())};
}

TestKeyPair MakeTestKeyPair() {
  Key key = NewKey();
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data;
  long length = BIO_get_mem_data(bio.get(), &data);
  return {KeyPem(key.get()), std::string(data, static_cast<size_t>(length))};
}

std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> MakeServerTlsContext(const std::string& certificatePem,
                                                                 const std::string& keyPem) {
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // Length -1 makes OpenSSL measure the text up to its NUL. The BIO reads the string in place,
  // without a copy.
  std::unique_ptr<BIO, void (*)(BIO*)> certBio(BIO_new_mem_buf(certificatePem.data(), -1), BIO_free_all);
  std::unique_ptr<BIO, void (*)(BIO*)> keyBio(BIO_new_mem_buf(keyPem.data(), -1), BIO_free_all);
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr),
                                                     EVP_PKEY_free);
  // The certificate goes in first, so that setting the key also checks that the two belong
  // together. The context keeps its own references, so the local owners may free theirs.
  if (!context || !cert || !key || SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) {
    throw std::runtime_error("bad test certificate");
  }
  return context;
}

}  // namespace testlib
