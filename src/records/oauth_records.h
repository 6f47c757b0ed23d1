// The answer of a loopback sign-in: what the browser's redirect carried.
#pragma once

#include <optional>
#include <string>

#include "records/codec.h"

namespace kelmo::records {

struct OAuthRedirectResult {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

template <>
struct RecordCodec<OAuthRedirectResult> {
  using R = OAuthRedirectResult;
  static constexpr auto codec = record<R>("OAuthRedirectResult", field(&R::code, "code"),
                                          field(&R::state, "state"), field(&R::error, "error"));
};

}  // namespace kelmo::records
