// Build-time resolver of the permission set: reads the manifests (config/permissions/*.json)
// and the capabilities (config/capabilities/*.json), resolves them as the shell would, and
// writes a C++ file that defines `kelmo::config::embedded_permission_set()`, which reads the
// resolved set back from constant tables (shell/permission_table.h). The program then parses
// no manifest when it starts, carries neither the resolver nor the writer, and a manifest or
// capability that does not resolve fails the build with the resolver's message.
//
//   kelmo_permission_set <config folder> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/permission_resolver.h"
#include "tools/permission_table_writer.h"

namespace {

// Every text goes out as an ordinary string literal in which each byte that is not printable
// ASCII, and the quote and the backslash, is a three-digit octal escape: the compiler keeps it
// byte for byte, line breaks of a manifest's text included.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    }
  }
  return out + "\"";
}

std::string source(const kelmo::tools::PermissionTable& table) {
  std::ostringstream out;
  out << "// Written by kelmo_permission_set from config/permissions and config/capabilities.\n"
         "#include <array>\n#include <cstdint>\n#include <string_view>\n\n"
         "#include \"app/embedded_config.h\"\n#include \"shell/permission_table.h\"\n\n"
         "namespace kelmo::config {\n\nnamespace {\n\n";
  out << "constexpr std::array<std::uint64_t, " << table.numbers.size() << "> kNumbers{";
  for (std::size_t i = 0; i < table.numbers.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << table.numbers[i] << ",";
  }
  out << "\n};\n\nconstexpr std::array<std::uint32_t, " << table.text_ends.size()
      << "> kTextEnds{";
  for (std::size_t i = 0; i < table.text_ends.size(); ++i) {
    out << (i % 12 == 0 ? "\n    " : " ") << table.text_ends[i] << ",";
  }
  // The texts as one array of characters, written as adjacent literals, one text each.
  out << "\n};\n\nconstexpr std::string_view kText{\n";
  std::size_t start = 0;
  for (const auto end : table.text_ends) {
    out << "    " << literal(std::string_view(table.text).substr(start, end - start)) << "\n";
    start = end;
  }
  out << "    \"\", " << table.text.size() << "};\n\n}  // namespace\n\n"
         "shell::PermissionSet embedded_permission_set() {\n"
         "  return shell::read_permission_table(kNumbers, kText, kTextEnds);\n}\n\n"
         "}  // namespace kelmo::config\n";
  return out.str();
}

// The JSON files of one folder, sorted by name: the order in which the program embeds them.
std::vector<std::string> read_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + path.string());
    texts.push_back(text.str());
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelmo_permission_set <config folder> <output.cpp>\n");
    return 1;
  }
  try {
    const std::filesystem::path config(argv[1]);
    const auto manifests = read_folder(config / "permissions");
    const auto capabilities = read_folder(config / "capabilities");
    auto set = kelmo::tools::resolve_permissions({manifests.begin(), manifests.end()},
                                                 {capabilities.begin(), capabilities.end()});
    if (!set) {
      std::fprintf(stderr, "kelmo_permission_set: %s\n", set.error().message.c_str());
      return 1;
    }
    const std::string text = source(kelmo::tools::write_permission_table(*set));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "kelmo_permission_set: cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelmo_permission_set: %s\n", e.what());
    return 1;
  }
  return 0;
}
