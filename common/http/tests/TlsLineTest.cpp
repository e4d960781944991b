// The line reader over a TLS session: a client and a server joined by an
// in-memory BIO pair and driven on one thread, with a self-signed key made
// for the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "HttpDefine.h"
#include "LineCases.h"

namespace {
namespace QM_FILE_ID {

// One deleter overloaded per OpenSSL type, so each unique_ptr frees its object with the matching
// free call.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// A server and a client session that have completed their handshake.
class TlsPair {
 public:
  // Builds a self-signed P-256 certificate for localhost, valid from now for one hour, and serves
  // it from the server context.
  TlsPair() {
    m_key.reset(EVP_EC_gen("P-256"));
    m_certificate.reset(X509_new());
    // Versions count from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(m_certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(m_certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(m_certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(m_certificate.get()), 3600);
    X509_set_pubkey(m_certificate.get(), m_key.get());
    X509_NAME* name = X509_get_subject_name(m_certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Making the issuer the same name as the subject makes the certificate self-signed.
    X509_set_issuer_name(m_certificate.get(), name);
    X509_sign(m_certificate.get(), m_key.get(), EVP_sha256());

    m_serverContext.reset(SSL_CTX_new(TLS_server_method()));
    // A new client context verifies no peer by default, so the handshake completes with this
    // untrusted certificate.
    m_clientContext.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_use_certificate(m_serverContext.get(), m_certificate.get());
    SSL_CTX_use_PrivateKey(m_serverContext.get(), m_key.get());
    m_server.reset(SSL_new(m_serverContext.get()));
    m_client.reset(SSL_new(m_clientContext.get()));
    BIO* serverEnd = nullptr;
    BIO* clientEnd = nullptr;
    // Zero sizes give each end of the pair the default buffer size. Bytes one session writes wait
    // there until the other reads them.
    BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
    SSL_set_bio(m_server.get(), serverEnd, serverEnd);  // the sessions own the ends
    SSL_set_bio(m_client.get(), clientEnd, clientEnd);
    SSL_set_accept_state(m_server.get());
    SSL_set_connect_state(m_client.get());
    // On one thread, each side advances as far as the other's last output allows. Twenty
    // alternating rounds bound the loop if the handshake stalls.
    for (int round = 0; round < 20 && !(SSL_is_init_finished(m_server.get()) && SSL_is_init_finished(m_client.get()));
         ++round) {
      SSL_do_handshake(m_client.get());
      SSL_do_handshake(m_server.get());
    }
  }

  bool Ready() { return SSL_is_init_finished(m_server.get()) && SSL_is_init_finished(m_client.get()); }
  SSL* Client() { return m_client.get(); }
  void Send(const std::string& bytes) {
    if (bytes.empty()) return;
    // The record waits in the pair until the client reads it.
    ASSERT_EQ(SSL_write(m_server.get(), bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
  }
  // The server's close_notify lets the client see a clean close after the data.
  void Shutdown() { SSL_shutdown(m_server.get()); }

 private:
  std::unique_ptr<EVP_PKEY, SslFree> m_key;
  std::unique_ptr<X509, SslFree> m_certificate;
  std::unique_ptr<SSL_CTX, SslFree> m_serverContext;
  std::unique_ptr<SSL_CTX, SslFree> m_clientContext;
  std::unique_ptr<SSL, SslFree> m_server;
  std::unique_ptr<SSL, SslFree> m_client;
};

TEST(TlsLineTest, ReadsLinesFromATlsSession) {
  // Each case gets a fresh session. Its input and a close are queued before the reader runs, so
  // every read is served from the pair.
  for (const LineCase& row : kLineCases) {
    TlsPair pair;
    ASSERT_TRUE(pair.Ready());
    pair.Send(row.input);
    pair.Shutdown();
    ExpectLineCase(row, [&](char* buffer, int size, bool& closed) { return GetLineSSL(pair.Client(), buffer, size, closed); });
  }
  TlsPair pair;
  char buffer[4] = {'x', 'x', 'x', 'x'};
  bool closed = true;
  // With room only for the terminator, GetLineSSL returns 0 and writes just '\0'. It clears closed
  // although the session is still open.
  EXPECT_EQ(GetLineSSL(pair.Client(), buffer, 1, closed), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_FALSE(closed);
}

}  // namespace QM_FILE_ID
}  // namespace
