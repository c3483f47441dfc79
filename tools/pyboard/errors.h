// The board tool's error type and its exit request.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace pyboard {

// A failure the board tool reports: one message, or the board program's
// ("exception", standard output, error output).
class PyboardError : public std::runtime_error {
  public:
    explicit PyboardError(const std::string& message);
    PyboardError(std::string output, std::string errorOutput);

    // True for the three-value form.
    bool isException() const { return exception_; }
    const std::string& output() const { return output_; }
    const std::string& errorOutput() const { return errorOutput_; }

    // Throws the not-found file error for `info` when the board reported a missing file
    // ("OSError" and "ENOENT" in the error output); otherwise throws this error itself.
    [[noreturn]] void convert(const std::string& info) const;

  private:
    bool exception_ = false;
    std::string output_;
    std::string errorOutput_;
};

// "failed to access" for a serial port the system refused for want of rights; the command line
// prints `advice()`, how to get them, on the line after the message.
class PortAccessDenied : public PyboardError {
  public:
    PortAccessDenied(const std::string& message, std::string advice)
        : PyboardError(message), advice_(std::move(advice)) {}
    const std::string& advice() const { return advice_; }

  private:
    std::string advice_;
};

// A run of the board tool ending early with an exit status (0 help, 1 failure, 2 usage).
// It unwinds to whoever hosts the tool; only the program entry turns it into a process exit.
class ExitRequest : public std::exception {
  public:
    explicit ExitRequest(int status) : status_(status) {}
    int status() const { return status_; }
    const char* what() const noexcept override { return "board tool exit request"; }

  private:
    int status_;
};

}  // namespace pyboard
