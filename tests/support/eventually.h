#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace marrowby::testing {

// Whether the condition came true within some seconds, looked at every millisecond.
inline bool Eventually(const std::function<bool()>& condition) {
  for (int tries = 0; tries < 20000; ++tries) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

}  // namespace marrowby::testing
