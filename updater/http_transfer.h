// One HTTP exchange, through libcurl on Linux and WinHTTP on Windows: TLS verified, error
// statuses as failures, redirects followed (at most 5, within the allowed schemes), and a time
// limit on the connection and on every wait for data.
#pragma once

#include <chrono>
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

// POSTs `form` as application/x-www-form-urlencoded. An exception thrown by the sink ends the
// transfer and is rethrown here.
TransferResult postForm(const std::string& url, const std::string& form,
                        const TransferOptions& options, BodySink& sink);

// GETs `url`, handing its body to the sink as it arrives. An exception thrown by the sink ends
// the transfer and is rethrown here.
TransferResult get(const std::string& url, const TransferOptions& options, BodySink& sink);

}  // namespace updater
