// A board that answers every step of the raw REPL correctly, each answer a set time late, on a
// pseudo-terminal line (POSIX only).
//
// Its time is the run's own: the board lives in the pauses of the run (pause()), each of which
// moves the run's clock (clock()) on by its length, reads what the tool has sent and writes the
// answers that have come due. A run that waits 9.5 s for each answer thus takes no wall time,
// and nothing depends on how threads are scheduled: reading the line's far end, and looking at
// its near end after a write, wait for the bytes in the system's pty buffers to pass.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/pyboard/pause.h"

namespace slow {

using namespace std::chrono_literals;

class SlowSerialBoard {
  public:
    // Answers an interrupt `interruptDelay` late (the tool interrupts for about 2.5 s) and
    // everything else `delay` late.
    explicit SlowSerialBoard(std::chrono::milliseconds delay,
                             std::chrono::milliseconds interruptDelay = 2s)
        : delay_(delay), interruptDelay_(interruptDelay) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        port_ = ::ptsname(master_);
        // Held open, never read: the line stays up between openings, and polling it shows when
        // an answer has reached the tool's end.
        near_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        ::tcgetattr(near_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(near_, TCSANOW, &t);
    }
    ~SlowSerialBoard() {
        ::close(near_);
        ::close(master_);
    }
    SlowSerialBoard(const SlowSerialBoard&) = delete;
    SlowSerialBoard& operator=(const SlowSerialBoard&) = delete;

    const std::string& port() const { return port_; }

    pyboard::Pause pause() {
        return [this](std::chrono::milliseconds length, pyboard::Connection*) {
            std::lock_guard lock(mutex_);
            hear();
            now_ += length;
            answer();
        };
    }
    pyboard::Clock clock() {
        return [this] {
            std::lock_guard lock(mutex_);
            return std::chrono::steady_clock::time_point(now_);
        };
    }

    // The run's time so far.
    std::chrono::milliseconds now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Everything the tool has sent.
    std::string heard() {
        std::lock_guard lock(mutex_);
        hear();
        return heard_;
    }

  private:
    enum class Mode { friendly, raw, paste };

    // Takes what the tool has sent and schedules the answers.
    void hear() {
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
            for (char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
                heard_ += c;
                take(c);
            }
        }
    }

    void take(char c) {
        switch (mode_) {
            case Mode::friendly:
                // One prompt answers all the interrupts of a visit to the friendly REPL.
                if (c == '\x03' && !prompted_) {
                    prompted_ = true;
                    schedule("\r\n>>> ", interruptDelay_);
                }
                if (c == '\x01') {
                    mode_ = Mode::raw;
                    schedule("raw REPL; CTRL-B to exit\r\n>", delay_);
                }
                break;
            case Mode::raw:
                if (c == '\x02') {
                    mode_ = Mode::friendly;
                    prompted_ = false;
                }
                if (std::string_view(heard_).ends_with("\x05"
                                                       "A\x01")) {
                    mode_ = Mode::paste;
                    schedule(std::string("R\x01\x00\x08", 4), delay_);  // a 2 KiB window
                }
                break;
            case Mode::paste:
                if (c == '\x04') {
                    mode_ = Mode::raw;
                    schedule("\x04", delay_);       // the program is taken
                    schedule("\x04\x04>", delay_);  // it printed nothing; the next prompt
                }
                break;
        }
    }

    void schedule(std::string bytes, std::chrono::milliseconds delay) {
        const auto after = due_.empty() ? now_ : std::max(now_, due_.back().at);
        due_.push_back({after + delay, std::move(bytes)});
    }

    // Writes what has come due, and waits until it has reached the tool's end of the line.
    void answer() {
        bool wrote = false;
        while (!due_.empty() && due_.front().at <= now_) {
            const std::string& bytes = due_.front().bytes;
            if (::write(master_, bytes.data(), bytes.size()) !=
                static_cast<ssize_t>(bytes.size())) {
                throw std::runtime_error("the board could not answer");
            }
            due_.pop_front();
            wrote = true;
        }
        pollfd p{near_, POLLIN, 0};
        if (wrote) ::poll(&p, 1, 1000);
    }

    struct Due {
        std::chrono::milliseconds at;
        std::string bytes;
    };

    std::chrono::milliseconds delay_;
    std::chrono::milliseconds interruptDelay_;
    int master_ = -1;
    int near_ = -1;
    std::string port_;
    std::mutex mutex_;
    std::chrono::milliseconds now_{0};
    std::deque<Due> due_;
    std::string heard_;
    Mode mode_ = Mode::friendly;
    bool prompted_ = false;
};

}  // namespace slow
