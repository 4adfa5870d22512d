// A program for tests of what a started program inherits.
//   descriptor_probe list FILE     writes its open descriptors ("0 1 2") to FILE
//   descriptor_probe linger FILE   leaves a child that holds its standard output and
//                                  error open, writes that child's number to FILE, and
//                                  exits 0 at once (the child ends after a minute)
//   descriptor_probe ANYTHING      prints its open descriptors on standard error, exits 3
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string open_descriptors() {
  std::vector<int> numbers;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unreadable";
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) numbers.push_back(fd);
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  std::string text;
  for (int fd : numbers) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text;
}

bool write_file(const char* path, const std::string& text) {
  std::FILE* file = std::fopen(path, "we");
  if (file == nullptr) return false;
  bool written = std::fputs(text.c_str(), file) >= 0;
  return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 3) return write_file(argv[2], open_descriptors()) ? 0 : 1;
  if (mode == "linger" && argc == 3) {
    pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::alarm(60);
      ::pause();
      ::_exit(0);
    }
    return write_file(argv[2], std::to_string(child)) ? 0 : 1;
  }
  std::fprintf(stderr, "%s\n", open_descriptors().c_str());
  return 3;
}
