// Wake-up bytes under the interrupt watcher. For every signal the interpreter's low-level
// handler writes one byte, the signal's number, to the registered wake-up descriptor. While the
// watcher's socket stands in for the caller's descriptor, what lands there is the caller's:
// event loops (asyncio, uvloop) run their signal callbacks from those bytes, not from the
// Python-level handler. So every byte the watcher reads is handed on to the caller's
// descriptor, in the order read, as the interpreter would have written it.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velto {

// The caller's wake-up descriptor as it was when the watcher took its place: its number and the
// file it named then. A byte goes only to that file, never to another that took the number after
// the caller closed its descriptor during the call.
class WakeupTarget {
 public:
  WakeupTarget() = default;
  explicit WakeupTarget(int fd) noexcept {
    struct stat status;
    if (fd < 0 || ::fstat(fd, &status) != 0) return;
    fd_ = fd;
    device_ = status.st_dev;
    inode_ = status.st_ino;
  }

  // Writes the bytes without ever blocking. What cannot be written (a full buffer, a descriptor
  // closed or set blocking meanwhile) is dropped without a report, as the interpreter drops a
  // byte for a full buffer: whether the caller asked for its warning cannot be read back.
  void write(const char* bytes, size_t count) const noexcept {
    if (fd_ < 0 || !still_the_same_file()) return;
    if (retrying([&] { return ::send(fd_, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL); }) >= 0 || errno != ENOTSOCK)
      return;
    // A pipe: without a per-call non-blocking flag, only a descriptor that is non-blocking
    // itself can be written without the risk of waiting.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK)) retrying([&] { return ::write(fd_, bytes, count); });
  }

 private:
  bool still_the_same_file() const noexcept {
    struct stat status;
    return ::fstat(fd_, &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
  }

  template <class Write>
  static ssize_t retrying(Write&& write) noexcept {
    ssize_t written;
    do written = write();
    while (written < 0 && errno == EINTR);
    return written;
  }

  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// What an open watcher lends the polls of its calling thread: the read end of its socket pair
// (-1 when none is open) and where the bytes read there go.
struct WatchedSocket {
  int read_fd = -1;
  WakeupTarget caller;
};

// Reads every wake-up byte waiting on the watcher's socket, never blocking, and hands each on to
// the caller's descriptor; true when there was one.
inline bool hand_on_wakeup_bytes(const WatchedSocket& socket) noexcept {
  char bytes[64];
  bool any = false;
  for (ssize_t got; (got = ::recv(socket.read_fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0;) {
    any = true;
    socket.caller.write(bytes, static_cast<size_t>(got));
  }
  return any;
}

}  // namespace velto
