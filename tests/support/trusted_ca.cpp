#include "support/trusted_ca.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace hv::test {
namespace {

struct TrustedCA {
  testca::Authority ca = testca::Authority::create("hv trusted test CA");
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("hv-test-ca-" + std::to_string(::getpid()));
};

const TrustedCA& made() {
  static const TrustedCA ca;
  return ca;
}

class TrustTestCA : public testing::Environment {
 public:
  void SetUp() override { testca::trustInThisProcess(made().ca, made().dir); }
  void TearDown() override { std::filesystem::remove_all(made().dir); }
};
// Linked in only by the test binaries that use the CA, so only they trust it.
[[maybe_unused]] const auto* const trustEnvironment = testing::AddGlobalTestEnvironment(new TrustTestCA);

}  // namespace

const testca::Authority& trustedTestCA() { return made().ca; }

}  // namespace hv::test
