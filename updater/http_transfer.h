// One HTTP exchange, through libcurl on Linux and WinHTTP on Windows: TLS verified, error
// statuses and a 3xx reply with nowhere to go as failures, redirects followed (at most 5, within
// the allowed schemes), a time limit on the connection and on every wait for data, and
// optionally a deadline for the whole exchange and a bound on the body's size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

struct TransferOptions {
    // Trusted CA certificates; empty means the system's own.
    std::string caBundle;
    // Bounds the connection and every single wait for data.
    std::chrono::milliseconds timeLimit{std::chrono::seconds(10)};
    // The schemes allowed, for the address and for redirects: "https" or "http,https".
    std::string protocols = "https";
    // Bounds the whole exchange, from the first connection to the body's end; passing it is a
    // time-out like any other.
    std::optional<std::chrono::milliseconds> deadline;
    // The largest body taken: a larger declared length fails before any of the body is read,
    // a longer body fails once it passes the bound.
    std::optional<std::uint64_t> maxBodySize;
};

enum class TransferOutcome { Completed, TimedOut, Failed };

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Completed;
    // What went wrong, for a failed transfer.
    std::string description;
};

// Takes a response body as it arrives.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // The final response has arrived with a success status; its body follows.
    virtual void begin() {}
    // At most 8192 bytes of the body.
    virtual void write(std::string_view chunk) = 0;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Sets up the library's process-wide state (libcurl's; WinHTTP needs none), best done on the
// main thread before other threads use it. Returns false when that fails; every transfer then
// throws std::runtime_error saying why.
bool prepareHttp() noexcept;

// The URL-encoded form of `fields`: "a=1&b=x%20y".
std::string encodeForm(const FormFields& fields);

// The description of a body over `maxBodySize`.
std::string tooLargeDescription(std::uint64_t maxBodySize);
// The description of a final 3xx reply, one that names no address to follow.
std::string nowhereToGoDescription(long status);

// POSTs `form` as application/x-www-form-urlencoded. An exception thrown by the sink ends the
// transfer and is rethrown here.
TransferResult postForm(const std::string& url, const std::string& form,
                        const TransferOptions& options, BodySink& sink);

// GETs `url`, handing its body to the sink as it arrives. An exception thrown by the sink ends
// the transfer and is rethrown here.
TransferResult get(const std::string& url, const TransferOptions& options, BodySink& sink);

}  // namespace updater
