// Captures what the process writes to standard output (or error) while a test runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge::testing {

class ConsoleCapture {
  public:
    // `fd` is STDOUT_FILENO or STDERR_FILENO.
    explicit ConsoleCapture(int fd = 1);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Waits until a whole line equal to `line` has been written; false after `wait`.
    bool waitForLine(const std::string& line,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Waits until `text` has been written, anywhere in a line; false after `wait`.
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));
    // The whole lines written so far, including everything this thread has written.
    std::vector<std::string> lines();
    std::string text();

  private:
    // Waits until what was written before this call has been read from the pipe.
    void sync();

    int fd_;
    std::FILE* stream_;
    int savedStdout_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string captured_;
};

}  // namespace bridge::testing
