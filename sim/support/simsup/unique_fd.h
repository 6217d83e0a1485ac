// A move-only owner of a file descriptor, closed on destruction.
#ifndef DRENNIK_SIM_SUPPORT_UNIQUE_FD_H
#define DRENNIK_SIM_SUPPORT_UNIQUE_FD_H

#include <unistd.h>

namespace simsup {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        // o.release() empties the source before reset() closes the old descriptor, so one owner
        // remains.
        if (this != &o) reset(o.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing; the caller must close the result.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor first, so fd must not be the one already held.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    // Negative means nothing is held, so the result of a failed open can be passed straight in.
    int fd_ = -1;
};

}  // namespace simsup

#endif  // DRENNIK_SIM_SUPPORT_UNIQUE_FD_H
