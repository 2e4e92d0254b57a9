#pragma once

// Certificates made at test time with the openssl command line: a CA, a
// server certificate for 127.0.0.1 and a client certificate, all signed by
// the CA, with EC P-256 keys, in a temporary directory.
//
//   TestCertificates certs;
//   if (!certs.ok()) GTEST_SKIP() << certs.error();
//   HttpOptions trusting;
//   trusting.ca_file = certs.ca_cert();

#include <string>

#include "support/support.h"

namespace reachmeter::testing {

class TestCertificates {
 public:
  TestCertificates();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string ca_cert() const { return dir_.File("ca.crt"); }
  std::string server_cert() const { return dir_.File("server.crt"); }
  std::string server_key() const { return dir_.File("server.key"); }
  std::string client_cert() const { return dir_.File("client.crt"); }
  std::string client_key() const { return dir_.File("client.key"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string error_;
};

}  // namespace reachmeter::testing
