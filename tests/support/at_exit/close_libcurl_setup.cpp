// Compiled into every test program (an interface source of kelmo_test_support, so no linker can
// leave it out). Test programs end through exit(), whose handlers undo libcurl's global set-up
// (OpenSSL's with it); a set-up still running then on a worker's or a task's thread crashes in
// them. So once the tests ran, the set-up is closed: one in progress is waited for and none
// starts after. The program itself ends with _Exit and never needs this.
#include <gtest/gtest.h>

#include "support/http_client.h"

namespace {

class CloseLibcurlSetup : public ::testing::Environment {
 public:
  void TearDown() override { kelmo::close_libcurl_setup(); }
};

[[maybe_unused]] ::testing::Environment* const kCloseLibcurlSetup =
    ::testing::AddGlobalTestEnvironment(new CloseLibcurlSetup);

}  // namespace
