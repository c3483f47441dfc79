/*
 * Builds the board tool's errors: a plain message, or the board-exception form, whose what() is
 * always "exception". convert turns a board-reported missing file into std::system_error ENOENT
 * and rethrows any other error.
 */
#include "tools/pyboard/errors.h"

#include <cerrno>
#include <system_error>

namespace pyboard {

PyboardError::PyboardError(const std::string& message) : std::runtime_error(message) {}

PyboardError::PyboardError(std::string output, std::string errorOutput)
    : std::runtime_error("exception"),
      exception_(true),
      output_(std::move(output)),
      errorOutput_(std::move(errorOutput)) {}

void PyboardError::convert(const std::string& info) const {
    // Both words must appear somewhere in the error output. A plain-message error never converts.
    if (exception_ && errorOutput_.find("OSError") != std::string::npos &&
        errorOutput_.find("ENOENT") != std::string::npos) {
        throw std::system_error(ENOENT, std::generic_category(), info);
    }
    throw *this;
}

}  // namespace pyboard
