/*
 * Waits for a process to end by registering a one-shot exit event on a private kqueue, then
 * blocking until it arrives.
 */
#include "platform/process_watch.h"

#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

namespace bm::platform {

Result<void> wait_for_process_end(pid_t pid) {
  int queue = ::kqueue();
  if (queue < 0) return fail(os_error_text(errno));
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(queue);
    // The process was gone before it could be watched, which counts as ended.
    if (error == ESRCH) return {};
    return fail(os_error_text(error));
  }
  struct kevent event;
  int got;
  // A signal ends only this call; the registration stays in the queue, so waiting again misses
  // nothing.
  while ((got = ::kevent(queue, nullptr, 0, &event, 1, nullptr)) < 0 && errno == EINTR) {
  }
  int error = errno;
  ::close(queue);
  if (got < 0) return fail(os_error_text(error));
  return {};
}

}  // namespace bm::platform
