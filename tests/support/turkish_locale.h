// Runs a test under tr_TR.UTF-8, as a window start switches the process to the user's locale:
// there <cctype> lower-cases 'I' to itself (its lower case is the dotless i, which is no byte),
// so a text decision that leans on the locale shows. scripts/test makes the locale; a machine
// without it skips the test:
//
//   TurkishLocale turkish;
//   if (!turkish.active()) GTEST_SKIP() << TurkishLocale::kMissing;
#pragma once

#include <clocale>
#include <string>

namespace kelmo::testing {

class TurkishLocale {
 public:
  static constexpr const char* kMissing = "no tr_TR.UTF-8 locale on this machine";

  TurkishLocale() {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    saved_ = previous != nullptr ? previous : "C";
    active_ = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;
  ~TurkishLocale() { std::setlocale(LC_ALL, saved_.c_str()); }

  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

}  // namespace kelmo::testing
