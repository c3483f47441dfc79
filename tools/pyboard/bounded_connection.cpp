/*
 * Wraps another connection and fails its waits once the run's deadline has passed. Each read,
 * inWaiting and waitReadable calls check before delegating to the inner connection. write splits
 * its data into writePiece-sized pieces and checks before each piece after the first. close and
 * the line controls pass straight through.
 */
#include "tools/pyboard/bounded_connection.h"

#include "tools/pyboard/errors.h"

namespace pyboard {

BoundedConnection::BoundedConnection(std::unique_ptr<Connection> inner, RunLimit limit, Clock clock)
    : inner_(std::move(inner)), limit_(limit), clock_(std::move(clock)) {}

void BoundedConnection::check() const {
    // Reaching the deadline exactly already counts as past it.
    if (clock_() < limit_.deadline) return;
    // Whole seconds, rounded up: the message never claims less time than the run had.
    const auto seconds = (limit_.length.count() + 999) / 1000;
    throw PyboardError("the run took longer than its limit of " + std::to_string(seconds) +
                       " s: the board answers too slowly");
}

Bytes BoundedConnection::read(std::size_t size) {
    check();
    return inner_->read(size);
}

std::size_t BoundedConnection::write(std::string_view data) {
    // An empty write still reaches the inner connection once, unchecked, because the loop below
    // would not run.
    if (data.empty()) return inner_->write(data);
    // 200 bytes go as pieces starting at 0, 64, 128 and 192, the last one 8 bytes long. The full
    // length is returned whatever the inner writes report.
    for (std::size_t at = 0; at < data.size(); at += writePiece) {
        if (at > 0) check();
        inner_->write(data.substr(at, writePiece));
    }
    return data.size();
}

std::size_t BoundedConnection::inWaiting() {
    check();
    return inner_->inWaiting();
}

bool BoundedConnection::waitReadable(std::chrono::milliseconds limit) {
    check();
    return inner_->waitReadable(limit);
}

}  // namespace pyboard
