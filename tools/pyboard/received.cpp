/*
 * Keeps a bounded record of incoming bytes: add fills the head up to its limit and sends the rest
 * to a tail, which is trimmed back to its limit once it passes twice that. Queries join head and
 * tail only while nothing was left out.
 */
#include "tools/pyboard/received.h"

#include <algorithm>

#include "tools/pyboard/literal.h"

namespace pyboard {

void Received::add(std::string_view bytes) {
    // With limits 4 and 2, "abcdefgh" gives head "abcd" and tail "efgh". A further "i" makes the
    // tail 5, so 3 bytes are cut, leaving "hi".
    const std::size_t toHead = std::min(bytes.size(), headLimit_ - head_.size());
    head_.append(bytes.substr(0, toHead));
    bytes.remove_prefix(toHead);
    if (bytes.empty()) return;
    tail_.append(bytes);
    if (tail_.size() > 2 * tailLimit_) {
        const std::size_t cut = tail_.size() - tailLimit_;
        tail_.erase(0, cut);
        leftOut_ += cut;
    }
}

bool Received::endsWith(std::string_view ending) const {
    if (tail_.empty()) return head_.ends_with(ending);
    if (tail_.size() >= ending.size()) return tail_.ends_with(ending);
    // The ending reaches back into the head, which is then whole.
    const std::size_t fromHead = std::min(ending.size() - tail_.size(), head_.size());
    return (head_.substr(head_.size() - fromHead) + tail_).ends_with(ending);
}

bool Received::contains(std::string_view part) const {
    // Once bytes are left out, head and tail are not adjacent, so each is searched separately.
    if (leftOut_ > 0 || tail_.empty()) {
        return head_.find(part) != std::string::npos || tail_.find(part) != std::string::npos;
    }
    return bytes().find(part) != std::string::npos;
}

std::string Received::bytes() const {
    return head_ + tail_;
}

std::string Received::shown() const {
    if (leftOut_ == 0) return literal::bytes_repr(bytes());
    return literal::bytes_repr(head_) + " [" + std::to_string(leftOut_) + " bytes left out] " +
           literal::bytes_repr(tail_);
}

}  // namespace pyboard
