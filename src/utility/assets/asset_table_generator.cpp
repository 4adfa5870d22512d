// Build-time generator of the utility's embedded web asset table: walks the web UI's
// build output and writes a C++ source holding every file, sorted by name in byte
// order, with its times and SHA-256 digest.
//   asset_table_generator DIST_DIR OUTPUT.cpp
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string name;
  std::string contents;
  long long modified = 0;
  long long created = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creation time where the file system records one, else the inode change time.
long long creation_time(const fs::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) == 0) {
    if (info.stx_mask & STATX_BTIME) return info.stx_btime.tv_sec;
    return info.stx_ctime.tv_sec;
  }
  return 0;
}

std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
    if (++column == 100) {
      out += "\"\n\"";
      column = 0;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_table_generator DIST_DIR OUTPUT.cpp\n");
    return 2;
  }
  fs::path root = argv[1];
  std::vector<File> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    files.push_back({fs::relative(entry.path(), root).generic_string(), read_file(entry.path()), info.st_mtime,
                     creation_time(entry.path())});
  }
  if (error) {
    std::fprintf(stderr, "asset_table_generator: cannot read %s: %s\n", root.c_str(), error.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });

  std::ostringstream out;
  out << "// Generated from the web UI's build output; do not edit.\n"
         "#include \"utility/api/asset_table.h\"\n\n"
         "namespace bm::utility {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << fmt::format("constexpr char kContents{}[] = {};\n\n", i, literal(files[i].contents));
  out << "constexpr FrontendAsset kTable[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(files[i].contents.data()), files[i].contents.size(), digest);
    std::string digest_list;
    for (unsigned char b : digest) digest_list += fmt::format("{:#04x},", b);
    out << fmt::format("    {{{}, {}ULL, {}ULL, {{{{{}}}}}, std::string_view(kContents{}, {})}},\n",
                       literal(files[i].name), files[i].modified, files[i].created, digest_list, i,
                       files[i].contents.size());
  }
  if (files.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const FrontendAsset> FrontendAssets::entries() {\n"
      << fmt::format("  return std::span<const FrontendAsset>(kTable, {});\n", files.size())
      << "}\n\n}  // namespace bm::utility\n";

  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file.good() ? 0 : 1;
}
