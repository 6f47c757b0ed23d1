// A throw-away certificate authority and a certificate for 127.0.0.1 signed by it, made with the
// openssl tool when first asked for and removed when the test process ends. Clients trust the
// authority only when a test hands them its file.
#pragma once

#include <string>

#include "support/http_server.h"

namespace kelmo::testing {

struct TestCertificates {
  std::string authority;  // the authority's certificate (PEM)
  TlsFiles server;        // the server's certificate and key (PEM)
};

const TestCertificates& test_certificates();

}  // namespace kelmo::testing
