// Timeout: how long the board tool waits for a board's answer.
//
// Three kinds:
// - a length of time (any std::chrono duration, fractions of a second included): the wait gives
//   up once that much time has gone without the answer;
// - Timeout::forever(): never gives up, also while the board has sent nothing yet;
// - Timeout::onceBegun(): a board that has sent nothing is looked at once and not waited for,
//   while an answer it has begun is waited on, without limit, until it ends.
#pragma once

#include <chrono>
#include <optional>

namespace pyboard {

class Timeout {
  public:
    using Duration = std::chrono::steady_clock::duration;

    // A length converts implicitly: follow(1s) reads as it means.
    template <class Rep, class Period>
    constexpr Timeout(std::chrono::duration<Rep, Period> length)
        : kind_(Kind::length), length_(std::chrono::duration_cast<Duration>(length)) {}

    static constexpr Timeout forever() { return Timeout(Kind::forever); }
    static constexpr Timeout onceBegun() { return Timeout(Kind::onceBegun); }

    // The length; absent for forever() and onceBegun(), which set none.
    constexpr std::optional<Duration> length() const {
        if (kind_ != Kind::length) return std::nullopt;
        return length_;
    }
    // Whether a wait that has lasted `waited` has used up the length; never without one.
    constexpr bool spentBy(Duration waited) const {
        return kind_ == Kind::length && waited >= length_;
    }
    // False only for onceBegun(): a board that has sent nothing is not waited for.
    constexpr bool waitsForFirstByte() const { return kind_ != Kind::onceBegun; }

    constexpr bool operator==(const Timeout&) const = default;

  private:
    enum class Kind { length, forever, onceBegun };
    constexpr explicit Timeout(Kind kind) : kind_(kind) {}

    Kind kind_;
    Duration length_{};
};

}  // namespace pyboard
