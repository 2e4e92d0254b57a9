/*
 * Runs openssl to make a self-signed CA, then a server and a client certificate signed by it. The
 * constructor builds all command lines first and runs them one at a time, stopping at the first
 * failure with its message in error_. Their order matters, since each signing step reads the CA
 * files and the request written before it. The files last as long as the object, whose TempDir
 * member removes them.
 */
#include "support/test_certs.h"

#include <chrono>
#include <vector>

namespace reachmeter::testing {

namespace {

// Written for these certificates alone, so that the system's openssl.cnf
// adds nothing.
constexpr const char kOpensslConfig[] = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = reachmeter-test
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[client_ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

}  // namespace

TestCertificates::TestCertificates() {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    error_ = "openssl is not installed";
    return;
  }
  const std::string cnf = dir_.Write("openssl.cnf", kOpensslConfig);
  // Each request makes its own new key. -nodes leaves it unencrypted, so no step stops to ask for
  // a passphrase.
  const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                        "-nodes"};
  auto req = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {openssl, "req", "-config", cnf};
    argv.insert(argv.end(), key.begin(), key.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  // sign("server", "2", "server_ext") reads server.csr and writes server.crt. The extensions come
  // from the named section of the config, and serials must differ among certificates of one CA.
  auto sign = [&](const std::string& name, const std::string& serial, const std::string& ext) {
    return std::vector<std::string>{openssl,
                                    "x509",
                                    "-req",
                                    "-in",
                                    dir_.File(name + ".csr"),
                                    "-CA",
                                    ca_cert(),
                                    "-CAkey",
                                    dir_.File("ca.key"),
                                    "-set_serial",
                                    serial,
                                    "-days",
                                    "2",
                                    "-extfile",
                                    cnf,
                                    "-extensions",
                                    ext,
                                    "-out",
                                    dir_.File(name + ".crt")};
  };
  const std::vector<std::vector<std::string>> steps = {
      req({"-x509", "-extensions", "ca_ext", "-days", "2", "-subj", "/CN=reachmeter-test-ca",
           "-keyout", dir_.File("ca.key"), "-out", ca_cert()}),
      req({"-new", "-subj", "/CN=127.0.0.1", "-keyout", server_key(), "-out",
           dir_.File("server.csr")}),
      sign("server", "2", "server_ext"),
      req({"-new", "-subj", "/CN=scraper", "-keyout", client_key(), "-out",
           dir_.File("client.csr")}),
      sign("client", "3", "client_ext"),
  };
  for (const auto& argv : steps) {
    ChildProcess p(argv, dir_.path());
    auto code = p.Wait(std::chrono::seconds(30));
    // An empty code, from a step that never started or ran past 30 seconds, counts as failure too.
    // argv[1] is the subcommand, so the text begins like "x509 failed: ".
    if (code != std::optional<int>(0)) {
      error_ = argv[1] + " failed: " + p.Stderr();
      return;
    }
  }
}

}  // namespace reachmeter::testing
