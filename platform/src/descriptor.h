// A file descriptor that the platform opened for itself, closed on every way out.
#pragma once

#include <unistd.h>

#include <utility>

namespace vrex::internal {

class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        Descriptor old(std::exchange(fd_, other.Release()));
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const noexcept { return fd_; }
    // Hands the descriptor on; the holder no longer closes it.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports close(2)'s own failure (a delayed write error).
    int Close() noexcept { return ::close(std::exchange(fd_, -1)); }

  private:
    int fd_;
};

}  // namespace vrex::internal
