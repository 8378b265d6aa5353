#pragma once
// The test PKI the stand-in's endpoints and the program's trust store are set up from.

#include <filesystem>

#include "base/error.hpp"

namespace standin {

// Writes into `dir`:
//   ca.pem                       the CA to trust (SSL_CERT_FILE)
//   server.pem/.key              for localhost, 127.0.0.1 and ::1
//   server-rsa.pem/.key          the same with an RSA key, for RSA key exchange
//   wrong-host.pem/.key          for another host name only
//   expired.pem/.key             the right names, expired yesterday
//   untrusted.pem/.key           the right names from a CA nobody trusts (untrusted-ca.pem)
hv::Result<> makeCerts(const std::filesystem::path& dir);

}  // namespace standin
