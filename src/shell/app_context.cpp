/*
 * Reads semantic version text into numbers and labels, writes it back and orders two versions.
 * Parsing gives nullopt for a missing or malformed number or an empty label, and ordering uses the
 * same number reader to tell numeric pre-release identifiers from text.
 */
#include "shell/app_context.h"

#include <fmt/format.h>

#include <charconv>

namespace kelmo::shell {

namespace {

// Refuses a leading zero ("0" passes, "01" does not), a sign, trailing text and a value that
// overflows 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut first because it may hold a '-' itself: "1.2.3+a-b" has no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release == b.pre_release) return 0;
  if (a.pre_release.empty()) return 1;  // a release outranks its pre-releases
  if (b.pre_release.empty()) return -1;
  // Dot-separated identifiers: numeric ones compare numerically and rank below text.
  std::string_view x = a.pre_release, y = b.pre_release;
  // For "rc.2" and "rc.10", "rc" ties and then 2 < 10 gives -1; compared as text, "10" would come
  // first.
  while (!x.empty() && !y.empty()) {
    auto xi = x.substr(0, x.find('.')), yi = y.substr(0, y.find('.'));
    auto xn = parse_number(xi), yn = parse_number(yi);
    if (xn && yn) {
      if (*xn != *yn) return *xn < *yn ? -1 : 1;
    } else if (xn || yn) {
      return xn ? -1 : 1;
    } else if (xi != yi) {
      return xi < yi ? -1 : 1;
    }
    // An identifier as long as the rest is the last one; substr(size + 1) would throw there.
    x = xi.size() == x.size() ? std::string_view{} : x.substr(xi.size() + 1);
    y = yi.size() == y.size() ? std::string_view{} : y.substr(yi.size() + 1);
  }
  // When the shared identifiers tie, the longer list ranks higher: "alpha" is below "alpha.1".
  if (x.empty() && y.empty()) return 0;
  return x.empty() ? -1 : 1;
}

}  // namespace kelmo::shell
