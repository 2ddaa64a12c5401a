// GoogleTest's Notification for the win32 thread model, whose libstdc++ has no std::mutex nor
// std::condition_variable (the library's own uses them). Forced in ahead of GoogleTest's headers
// in the MinGW builds (cmake/gtest.cmake). Only GoogleTest's tests of itself wait on one.
#pragma once

#include <atomic>

namespace testing {
namespace internal {

class Notification {
  public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { Notified.store(true, std::memory_order_release); }
    void WaitForNotification() {
        while (!Notified.load(std::memory_order_acquire)) {
        }
    }

  private:
    std::atomic<bool> Notified{false};
};

}  // namespace internal
}  // namespace testing
