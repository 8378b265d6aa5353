#pragma once
// A test CA that this test binary trusts, through OpenSSL's own SSL_CERT_FILE (read when the
// relay's TLS context is made): set up once, before any test of the binary runs.

#include "certs/test_ca.hpp"

namespace hv::test {

const testca::Authority& trustedTestCA();

}  // namespace hv::test
