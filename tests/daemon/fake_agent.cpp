// A stand-in for the agent in the daemon's process tests. It reads what to do from
// "fake-agent.mode" in its working directory, one word after another:
//   exit N        exit with code N at once
//   serve         listen on the status socket /tmp/brindlemoors-end.sock
//   ignore-term   keep running on SIGTERM (only SIGKILL ends it)
// Without "exit" it runs until SIGTERM. It prints one line once it is ready.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main() {
  std::ifstream mode_file("fake-agent.mode");
  std::string word;
  bool serve = false;
  bool ignore_term = false;
  while (mode_file >> word) {
    if (word == "exit") {
      int code = 0;
      mode_file >> code;
      return code;
    }
    if (word == "serve") serve = true;
    if (word == "ignore-term") ignore_term = true;
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (serve) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/tmp/brindlemoors-end.sock");
    ::unlink(address.sun_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
      std::perror("fake agent: status socket");
      return 3;
    }
  }
  // Printed once it is set up, so a test may wait for it before signalling.
  std::printf("fake agent %d started\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
