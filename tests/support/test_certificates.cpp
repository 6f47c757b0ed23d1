/*
 * Makes a small certificate chain by running the openssl tool three times: a self-signed
 * authority, a signing request for the server, and the server certificate signed by that
 * authority. The steps depend on files the earlier ones leave in a shared temporary folder, so
 * their order matters. The result holds paths into that folder, not the certificates themselves.
 */
#include "support/test_certificates.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo::testing {

namespace {

// A non-zero exit throws with the tool's error output, so no later step runs on files that were
// not made.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> command{std::string("/usr/bin/openssl")};
  command.insert(command.end(), args.begin(), args.end());
  ProgramRun run = run_program(command, "", {});
  if (run.exit_status != 0) throw std::runtime_error("openssl failed: " + run.err);
}

TestCertificates make(const TempDir& folder) {
  const auto file = [&](const char* name) { return (folder / name).string(); };
  // Both certificates get a fresh P-256 key; -nodes leaves it unencrypted, so openssl asks for no
  // passphrase.
  const std::vector<std::string> p256 = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                         "-nodes"};
  // With -x509, req writes a self-signed certificate; without it, as for the server below, it
  // writes a signing request.
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), p256.begin(), p256.end());
  ca.insert(ca.end(),
            {"-keyout", file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj",
             "/CN=Kelmo throw-away test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  openssl(ca);

  std::vector<std::string> request = {"req"};
  request.insert(request.end(), p256.begin(), p256.end());
  request.insert(request.end(), {"-keyout", file("server.key"), "-out", file("server.csr"), "-subj",
                                 "/CN=127.0.0.1"});
  openssl(request);

  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it. The IP entry is what lets a client match the certificate to 127.0.0.1.
  std::ofstream(file("server.ext")) << "basicConstraints=CA:FALSE\n"
                                       "subjectAltName=IP:127.0.0.1\n"
                                       "extendedKeyUsage=serverAuth\n";
  openssl({"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey",
           file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2", "-extfile",
           file("server.ext")});
  return {file("ca.pem"), {file("server.pem"), file("server.key")}};
}

}  // namespace

const TestCertificates& test_certificates() {
  // Statics are destroyed in reverse order, so the folder outlives the paths that point into it.
  // If make throws, the next call tries it again in the same folder.
  static TempDir folder;
  static const TestCertificates made = make(folder);
  return made;
}

}  // namespace kelmo::testing
