// A report that may repeat quickly, let through at most once per interval.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace bridge {

class ReportLimit {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ReportLimit(std::chrono::steady_clock::duration interval,
                         Clock clock = std::chrono::steady_clock::now);

    // The line to print for `report`: the first time and once the interval has passed since the
    // last printed one, with the number held back meanwhile; nothing otherwise.
    std::optional<std::string> admit(const std::string& report);

  private:
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    unsigned long heldBack_ = 0;
};

}  // namespace bridge
