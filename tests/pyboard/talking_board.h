// Boards that never stop talking, on a pty line (POSIX only), and a time that runs fast for the
// board tool that meets them.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/serial_port.h"
#include "tests/support/pty_pair.h"
#include "tools/pyboard/connection.h"
#include "tools/pyboard/pause.h"

namespace talking {

using namespace std::chrono_literals;

// The run's time goes ten times as fast as the wall's: its pauses are a tenth as long and its
// clock counts ten seconds for each one, so a 10 s wait takes one.
constexpr int speedUp = 10;

inline pyboard::Pause fastPause() {
    return [](std::chrono::milliseconds length, pyboard::Connection* wakeOn) {
        const auto shorter = length / speedUp;
        if (wakeOn) {
            wakeOn->waitReadable(shorter);
        } else {
            std::this_thread::sleep_for(shorter);
        }
    };
}

inline pyboard::Clock fastClock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] { return start + (std::chrono::steady_clock::now() - start) * speedUp; };
}

inline const std::string bootLoop =
    "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
    "rst:0x10 (RTCWDT_RTC_RESET),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n"
    "invalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\ninvalid header: 0xffffffff\r\n";
inline const std::string romAdvice =
    "the board runs no MicroPython (its ROM is printing boot messages): flash the firmware "
    "first\n";

// A board on the far end of a pty line that writes `text` every `every` (in the run's time) and
// takes whatever it is sent without answering.
class TalkingSerialBoard {
  public:
    TalkingSerialBoard(std::string text, std::chrono::milliseconds every)
        : board_(platform::SerialPort::open(pair_.portB(), {})) {
        thread_ = std::thread([this, text = std::move(text), every] {
            const auto pause = every / speedUp;
            while (!stop_) {
                board_.write(text);
                if (board_.bytesWaiting() > 0) board_.read(board_.bytesWaiting());
                std::this_thread::sleep_for(pause);
            }
        });
    }
    ~TalkingSerialBoard() {
        stop_ = true;
        thread_.join();
    }
    const std::string& port() const { return pair_.portA(); }

  private:
    PtyPair pair_;
    platform::SerialPort board_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace talking
