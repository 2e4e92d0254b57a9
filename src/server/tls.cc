/*
 * Turns the web configuration into a server-side TLS context, or into an error naming the file
 * that failed. Protocol limits go in first, then the certificate chain, the key and the check that
 * they match, and last the client certificate rules. OpenSSL keeps its errors in a per-thread
 * queue, which is emptied at the start, after each failure that is read, and on success.
 */
#include "server/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace reachmeter {

namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, else the Asio error's text.
std::string Reason(const boost::system::error_code& ec) {
  // Takes the newest queue entry; the queue must hold nothing stale, or the message would blame an
  // earlier failure.
  unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    // Some codes have no reason string, so the generic text in `buf` stands in.
    text = reason != nullptr ? reason : buf;
  } else {
    text = ec.message();
  }
  ERR_clear_error();
  return text;
}

int Version(TlsVersion v) { return v == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION; }

}  // namespace

Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& config) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, Version(config.min_version));
  SSL_CTX_set_max_proto_version(native, Version(config.max_version));
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);

  if (ctx->use_certificate_chain_file(config.cert_file, ec); ec) {
    return Errorf("loading cert_file {}: {}", config.cert_file, Reason(ec));
  }
  if (ctx->use_private_key_file(config.key_file, ssl::context::pem, ec); ec) {
    return Errorf("loading key_file {}: {}", config.key_file, Reason(ec));
  }
  // This call sets no `ec`, so the reason comes from the OpenSSL queue.
  if (SSL_CTX_check_private_key(native) != 1) {
    return Errorf("key_file {} does not match cert_file {}: {}", config.key_file, config.cert_file,
                  Reason(ec));
  }

  if (config.client_auth != ClientAuth::kNone) {
    if (ctx->load_verify_file(config.client_ca_file, ec); ec) {
      return Errorf("loading client_ca_file {}: {}", config.client_ca_file, Reason(ec));
    }
    // The file is read a second time: `load_verify_file` fills the store that verifies
    // certificates, while this list holds only the CA names sent to clients.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.client_ca_file.c_str());
    if (names == nullptr) {
      return Errorf("loading client_ca_file {}: no certificate in it", config.client_ca_file);
    }
    // The context takes ownership of `names`, so it isn't freed here.
    SSL_CTX_set_client_CA_list(native, names);
    ssl::context::verify_mode mode = ssl::verify_peer;
    // With `verify_peer` alone a client may send no certificate, but a bad one still fails the
    // handshake.
    if (config.client_auth == ClientAuth::kRequireVerified) {
      mode |= ssl::verify_fail_if_no_peer_cert;
    }
    ctx->set_verify_mode(mode, ec);
    // Sessions resumed across contexts must keep the client check.
    static const unsigned char kSessionContext[] = "reachmeter";
    // The length leaves out the terminating NUL: 10 bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  } else {
    ctx->set_verify_mode(ssl::verify_none, ec);
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace reachmeter
