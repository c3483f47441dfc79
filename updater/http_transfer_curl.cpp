/*
 * Runs one HTTP exchange through libcurl's multi interface. The Transfer constructor configures an
 * easy handle, and postForm or get then picks the method; run attaches the handle to a multi
 * handle of its own and perform drives it. The connection, header, body and progress callbacks
 * share the Transfer's state (last activity, body size, the flags, any exception from the sink),
 * and run turns that state into a TransferResult. Each public call sets up libcurl's global state
 * first.
 */
#include "updater/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long chunkSize = 8192;
constexpr long maxRedirects = 5;

// The result of setting up libcurl's global state, the first call doing it.
CURLcode curlSetUp() noexcept {
    // A function-local static is initialised once, so curl_global_init runs on the first call
    // only; every later call, from prepareHttp or initialiseCurl, gets that same code back.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

void initialiseCurl() {
    if (CURLcode code = curlSetUp(); code != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl cannot start: ") + curl_easy_strerror(code));
    }
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Why `url` is no absolute address, or nothing when it is one. Given an address without a
// scheme, libcurl would guess one and fetch "host/path" over plain http.
std::optional<std::string> unusableAddress(const std::string& url) {
    // The handle is freed on every return; a parse failure is handed back rather than thrown, so
    // run can report it as Failed without touching the network.
    std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
    if (!parsed) throw std::runtime_error("libcurl cannot parse an address");
    CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (code == CURLUE_OK) return std::nullopt;
    return "unusable address \"" + url + "\": " + curl_url_strerror(code);
}

// One transfer on a multi handle of its own, so that the loop wakes in time for the idle limit
// (curl_easy_perform looks at the progress callback only about once a second).
class Transfer {
  public:
    // An unusable address does not stop construction: the options are still set, and run reports
    // the failure later.
    Transfer(const std::string& url, const TransferOptions& options, BodySink& sink)
        : options_(options),
          sink_(sink),
          easy_(curl_easy_init()),
          multi_(curl_multi_init()),
          unusable_(unusableAddress(url)) {
        if (!easy_ || !multi_) throw std::runtime_error("libcurl cannot make a transfer");
        // run shows this buffer's text only when libcurl has written something into it, so it must
        // start empty.
        errorText_[0] = '\0';
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_ERRORBUFFER, errorText_);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
        set(CURLOPT_REDIR_PROTOCOLS_STR, options_.protocols.c_str());
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, maxRedirects);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options_.caBundle.empty()) set(CURLOPT_CAINFO, options_.caBundle.c_str());
        set(CURLOPT_FAILONERROR, 1L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeLimit.count()));
        // When the deadline passes, libcurl ends with CURLE_OPERATION_TIMEDOUT, which run reports
        // as a time-out.
        if (options_.deadline)
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.deadline->count()));
        set(CURLOPT_BUFFERSIZE, chunkSize);
        // A proxy's answer to CONNECT is not the server's reply.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
        set(CURLOPT_WRITEDATA, this);
        set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
        set(CURLOPT_PREREQDATA, this);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_NOPROGRESS, 0L);
    }

    // Used both by the constructor and by postForm and get after it; any option libcurl refuses
    // becomes an exception.
    template <typename Value>
    void set(CURLoption option, Value value) {
        CURLcode code = curl_easy_setopt(easy_.get(), option, value);
        if (code != CURLE_OK) {
            throw std::runtime_error(std::string("libcurl refuses an option: ") +
                                     curl_easy_strerror(code));
        }
    }

    // The order of checks matters: a callback that aborted the transfer leaves only a generic
    // write error in `code`, so the sink's exception and tooLarge_ must be looked at first.
    TransferResult run() {
        if (unusable_) return {TransferOutcome::Failed, *unusable_};
        CURLMcode added = curl_multi_add_handle(multi_.get(), easy_.get());
        if (added != CURLM_OK) throw std::runtime_error(curl_multi_strerror(added));
        CURLcode code = perform();
        curl_multi_remove_handle(multi_.get(), easy_.get());
        if (sinkError_) std::rethrow_exception(sinkError_);
        // tooLarge_ is set only when maxBodySize holds a value, so dereferencing it here is sound.
        if (tooLarge_) return {TransferOutcome::Failed, tooLargeDescription(*options_.maxBodySize)};
        if (code == CURLE_OK) {
            // Redirects with an address were followed; a 3xx left over had none.
            long status = responseStatus();
            // FAILONERROR has already turned 4xx and 5xx replies into errors, so a 3xx is the only
            // non-success status that can reach this point.
            if (isRedirection(status))
                return {TransferOutcome::Failed, nowhereToGoDescription(status)};
            return {};
        }
        // idleExpired_ means onProgress aborted the transfer, which libcurl reports as an aborted
        // callback, not as a time-out code.
        if (idleExpired_ || code == CURLE_OPERATION_TIMEDOUT) {
            return {TransferOutcome::TimedOut, "timed out"};
        }
        std::string description = errorText_[0] ? errorText_ : curl_easy_strerror(code);
        return {TransferOutcome::Failed, description};
    }

  private:
    // Drives the transfer until nothing is running, then takes the result from its DONE message;
    // CURLE_OK is returned if no such message is found.
    CURLcode perform() {
        int running = 1;
        while (true) {
            CURLMcode step = curl_multi_perform(multi_.get(), &running);
            if (step != CURLM_OK) throw std::runtime_error(curl_multi_strerror(step));
            if (!running) break;
            step = curl_multi_poll(multi_.get(), nullptr, 0, pollMilliseconds(), nullptr);
            if (step != CURLM_OK) throw std::runtime_error(curl_multi_strerror(step));
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) return message->data.result;
        }
        return CURLE_OK;
    }

    // Wakes no later than the idle limit would pass; libcurl wakes earlier for its own timers.
    int pollMilliseconds() const {
        // Before the connection stands, the connect time-out applies instead, so waking once a
        // second is enough.
        if (!connected_) return 1000;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lastActivity_ + options_.timeLimit - Clock::now());
        // With a limit of 10000 ms and the last activity 9500 ms ago, `left` is 500 and the wait
        // is 501 ms. The extra millisecond makes onProgress see the limit as passed, not just
        // short of it; an overdue limit clamps to 1 ms.
        return static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
    }

    void markActivity() { lastActivity_ = Clock::now(); }

    long responseStatus() const {
        long status = 0;
        // Stays 0 when no status line has arrived yet.
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    static bool isRedirection(long status) { return status >= 300 && status < 400; }

    // Whether `more` body bytes would pass the bound; marks the transfer as too large if so.
    bool exceedsBound(curl_off_t more) {
        if (!options_.maxBodySize) return false;
        if (more >= 0 && static_cast<std::uint64_t>(more) <= *options_.maxBodySize - bodySize_) {
            return false;
        }
        tooLarge_ = true;
        return true;
    }

    // Calls sink_.begin exactly once, from the end of a success header block or from the first
    // body bytes, whichever comes first.
    void begin() {
        if (begun_) return;
        begun_ = true;
        sink_.begin();
    }

    // The connection stands; from here on the idle limit bounds each wait.
    static int onConnected(void* self, char*, char*, int, int) {
        auto* transfer = static_cast<Transfer*>(self);
        transfer->connected_ = true;
        transfer->markActivity();
        return CURL_PREREQFUNC_OK;
    }

    static size_t onHeader(char* data, size_t, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        transfer->markActivity();
        std::string_view line(data, count);
        // Every header line counts as activity, but only the blank line that ends a block matters
        // here.
        if (line != "\r\n" && line != "\n") return count;
        // The end of a header block: the body of a success reply follows, possibly empty.
        long status = transfer->responseStatus();
        // Skips the header blocks of interim and redirect replies, so the sink begins only for the
        // reply whose body is wanted.
        if (status < 200 || status >= 300) return count;
        curl_off_t declared = -1;
        // Stays -1 when no length is declared; a declared 0 also skips the check, leaving the
        // bound to onBody.
        curl_easy_getinfo(transfer->easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // A body declared too long is refused before any of it is read.
        if (declared > 0 && transfer->exceedsBound(declared)) return 0;
        try {
            transfer->begin();
        } catch (...) {
            transfer->sinkError_ = std::current_exception();
            return 0;
        }
        return count;
    }

    static size_t onBody(char* data, size_t, size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        transfer->markActivity();
        // The body of a 3xx reply is never the one asked for.
        if (isRedirection(transfer->responseStatus())) return count;
        // Checked before counting, so a chunk that would cross the bound is never handed to the
        // sink.
        if (transfer->exceedsBound(static_cast<curl_off_t>(count))) return CURL_WRITEFUNC_ERROR;
        transfer->bodySize_ += count;
        try {
            transfer->begin();
            // Split again so the sink never gets more than chunkSize bytes, whatever size libcurl
            // delivers.
            for (size_t done = 0; done < count;) {
                size_t piece = std::min<size_t>(count - done, chunkSize);
                transfer->sink_.write(std::string_view(data + done, piece));
                done += piece;
            }
        } catch (...) {
            transfer->sinkError_ = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return count;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t,
                          curl_off_t sent) {
        auto* transfer = static_cast<Transfer*>(self);
        // Any change in the byte counts, in either direction, counts as activity.
        if (received != transfer->received_ || sent != transfer->sent_) {
            transfer->received_ = received;
            transfer->sent_ = sent;
            transfer->markActivity();
        }
        if (transfer->connected_ &&
            Clock::now() - transfer->lastActivity_ >= transfer->options_.timeLimit) {
            transfer->idleExpired_ = true;
            // A non-zero return makes libcurl abort the transfer.
            return 1;
        }
        return 0;
    }

    // Held by reference: the caller's options must outlive the Transfer, as they do within
    // postForm and get.
    const TransferOptions& options_;
    BodySink& sink_;
    std::unique_ptr<CURL, EasyCleanup> easy_;
    std::unique_ptr<CURLM, MultiCleanup> multi_;
    char errorText_[CURL_ERROR_SIZE];
    std::exception_ptr sinkError_;
    std::optional<std::string> unusable_;
    bool connected_ = false;
    bool begun_ = false;
    bool idleExpired_ = false;
    bool tooLarge_ = false;
    std::uint64_t bodySize_ = 0;
    // onConnected resets this before the idle check begins, since that check waits for connected_.
    Clock::time_point lastActivity_ = Clock::now();
    curl_off_t received_ = 0;
    curl_off_t sent_ = 0;
};

}  // namespace

// Shares curlSetUp's cached result, so a failure reported here is the same one every later
// transfer throws.
bool prepareHttp() noexcept {
    return curlSetUp() == CURLE_OK;
}

TransferResult postForm(const std::string& url, const std::string& form,
                        const TransferOptions& options, BodySink& sink) {
    initialiseCurl();
    Transfer transfer(url, options, sink);
    // The size is set first so that COPYPOSTFIELDS copies exactly form.size() bytes, which also
    // covers an empty form.
    transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    transfer.set(CURLOPT_COPYPOSTFIELDS, form.c_str());
    return transfer.run();
}

TransferResult get(const std::string& url, const TransferOptions& options, BodySink& sink) {
    initialiseCurl();
    Transfer transfer(url, options, sink);
    transfer.set(CURLOPT_HTTPGET, 1L);
    return transfer.run();
}

}  // namespace updater
