// Build-time packer of the embedded front end. Compresses every file of a folder with brotli
// into one blob that an assembler file pulls in with .incbin (so the compiler never parses the
// data), and writes a C++ table of the entries sorted by key for an exact-match binary search.
//
//   kelmo_pack_assets <folder> <output folder> <name>
//
// writes <name>.blob, <name>.S and <name>.cpp; the .cpp defines
// `const kelmo::shell::AssetTable& kelmo::assets::<name>()`.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;  // "/" + path relative to the folder, "/" as separator
  fs::path source;
  std::string compressed;
};

bool is_identifier(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) {
        extra = 1;
      } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
      } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
      } else {
        return false;
      }
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& input, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal of any bytes: octal escapes never swallow the characters after them.
std::string cpp_literal(const std::string& bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '?') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

// Always rewritten: the build reruns the packer only when the folder changed, and the object
// that pulls in the blob must then be rebuilt even when its own text is the same.
bool write_file(const fs::path& path, const std::string& content) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "kelmo_pack_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: kelmo_pack_assets <folder> <output folder> <name>");
  const fs::path root = argv[1];
  const fs::path out_dir = argv[2];
  const std::string name = argv[3];
  if (!is_identifier(name)) return fail("the name must be a C++ identifier: " + name);
  if (sodium_init() < 0) return fail("libsodium could not be initialised");

  std::vector<File> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      std::string key = "/" + fs::relative(it->path(), root).generic_string();
      if (!is_utf8(key)) return fail("file name is not UTF-8: " + it->path().string());
      files.push_back(File{std::move(key), it->path(), {}});
    }
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  } else {
    return fail("not a folder: " + root.string());
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  // Quality 11 is slow on a large front end: compress on a few threads.
  std::vector<std::string> hashes(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::mutex failure_mutex;
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
        std::string bytes;
        if (!read_file(files[i].source, bytes) || !compress(bytes, files[i].compressed)) {
          std::lock_guard lock(failure_mutex);
          failed = true;
          failure = "cannot read or compress " + files[i].source.string();
          return;
        }
        if (files[i].key.starts_with("/assets/") && files[i].key.ends_with(".js")) {
          hashes[i] = script_hash(bytes);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return fail(failure);

  fs::create_directories(out_dir, ec);
  const fs::path blob_path = fs::absolute(out_dir / (name + ".blob"));
  std::string blob;
  for (const auto& f : files) blob += f.compressed;
  if (!write_file(blob_path, blob)) return fail("cannot write " + blob_path.string());

  const std::string symbol = "kelmo_assets_" + name + "_blob";
  std::string blob_file = blob_path.string();
  if (blob_file.find_first_of("\"\\\n") != std::string::npos) {
    return fail("the output folder's path cannot be named in an assembler file: " + blob_file);
  }
  std::ostringstream s;
  s << "/* Generated by kelmo_pack_assets; do not edit. */\n"
    << "  .section .rodata." << symbol << ",\"a\"\n"
    << "  .globl " << symbol << "\n"
    << "  .hidden " << symbol << "\n"
    << "  .type " << symbol << ", @object\n"
    << "  .balign 16\n"
    << symbol << ":\n"
    << "  .incbin \"" << blob_file << "\"\n"
    << "  .byte 0\n"
    << "  .size " << symbol << ", . - " << symbol << "\n"
    << "  .section .note.GNU-stack,\"\",@progbits\n";
  if (!write_file(out_dir / (name + ".S"), s.str())) return fail("cannot write the .S file");

  std::ostringstream c;
  c << "// Generated by kelmo_pack_assets from " << root.generic_string() << "; do not edit.\n"
    << "#include <string_view>\n\n#include \"shell/embedded_assets.h\"\n\n"
    << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
    << "namespace {\n"
    << "using namespace std::string_view_literals;\n";
  if (!files.empty()) {
    c << "const kelmo::shell::EmbeddedAsset kEntries[] = {\n";
    std::size_t offset = 0;
    for (const auto& f : files) {
      c << "    {" << cpp_literal(f.key) << "sv, " << symbol << " + " << offset << ", "
        << f.compressed.size() << "},\n";
      offset += f.compressed.size();
    }
    c << "};\n";
  }
  std::vector<std::string> script_hashes;
  for (auto& h : hashes) {
    if (!h.empty()) script_hashes.push_back(std::move(h));
  }
  if (!script_hashes.empty()) {
    c << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) c << "    " << cpp_literal(h) << "sv,\n";
    c << "};\n";
  }
  c << "}  // namespace\n\n"
    << "namespace kelmo::assets {\n"
    << "const shell::AssetTable& " << name << "() {\n"
    << "  static const shell::AssetTable table{" << (files.empty() ? "{}" : "kEntries") << ", "
    << (script_hashes.empty() ? "{}" : "kScriptHashes") << "};\n"
    << "  return table;\n"
    << "}\n"
    << "}  // namespace kelmo::assets\n";
  if (!write_file(out_dir / (name + ".cpp"), c.str())) return fail("cannot write the .cpp file");
  return 0;
}
