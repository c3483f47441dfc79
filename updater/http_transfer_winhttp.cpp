#include "updater/http_transfer.h"

#include <windows.h>
// After windows.h, whose types these use.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/file_io.h"
#include "platform/win32_text.h"

namespace updater {
namespace {

using platform::narrow;
using platform::widen;

using Clock = std::chrono::steady_clock;

constexpr DWORD chunkSize = 8192;
constexpr int maxRedirects = 5;

// --- handles ---------------------------------------------------------------------------------

struct InternetClose {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

struct StoreClose {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, StoreClose>;

struct CertFree {
    void operator()(PCCERT_CONTEXT cert) const { CertFreeCertificateContext(cert); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertFree>;

struct ChainFree {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

struct EngineFree {
    void operator()(HCERTCHAINENGINE engine) const { CertFreeCertificateChainEngine(engine); }
};
using ChainEngine = std::unique_ptr<void, EngineFree>;

// --- failures --------------------------------------------------------------------------------

// A failed request, carried out of the steps of one transfer.
struct Refused {
    TransferOutcome outcome;
    std::string description;
};

std::string withCode(const std::string& text, DWORD code) {
    return text + " (WinHTTP error " + std::to_string(code) + ")";
}

// What a WinHTTP error code means. Wine's winhttp.dll carries no message texts, so the usual
// ones are named here and the system's text is only a fallback.
std::string describe(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return withCode("cannot connect to the server", code);
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return withCode("the server's name cannot be resolved", code);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return withCode("the connection to the server was reset or broken off", code);
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return withCode("the server's reply is not valid HTTP", code);
        // Wine reports a certificate it does not trust, or one for another host, as 12157.
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
            return withCode("TLS failed: the server's certificate is not trusted", code);
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
            return withCode("TLS failed: the server's certificate is for another host name", code);
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
            return withCode("TLS failed: the server's certificate has expired or is not yet valid",
                            code);
        default:
            break;
    }
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  GetModuleHandleW(L"winhttp.dll"), code, 0,
                                  reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length ? narrow(std::wstring(text, length)) : "request failed";
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return withCode(message, code);
}

bool isTimeOut(DWORD code) {
    // Wine reports a wait that timed out on a TLS connection as the socket's WSAETIMEDOUT.
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// The failure behind the last WinHTTP call that returned FALSE.
Refused lastFailure() {
    DWORD code = GetLastError();
    if (isTimeOut(code)) return {TransferOutcome::TimedOut, "timed out"};
    return {TransferOutcome::Failed, describe(code)};
}

// The failure of the call that opened the connection and sent the request, started at `start`
// with `limit` for each wait. Wine reports a TLS handshake the server never answered as a
// secure channel error (12157) once the receive limit has passed: a time-out by its cause.
Refused sendFailure(Clock::time_point start, std::chrono::milliseconds limit) {
    DWORD code = GetLastError();
    bool handshakeWaitedOut =
        (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR || code == ERROR_WINHTTP_SECURE_FAILURE) &&
        Clock::now() - start >= limit;
    if (isTimeOut(code) || handshakeWaitedOut) return {TransferOutcome::TimedOut, "timed out"};
    return {TransferOutcome::Failed, describe(code)};
}

// --- addresses -------------------------------------------------------------------------------

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scheme of an absolute address, or nothing when it has none. An address without one is
// never taken to mean http.
std::optional<std::string> schemeOf(const std::string& url) {
    std::size_t colon = url.find(':');
    if (colon == 0 || colon == std::string::npos || url.compare(colon, 3, "://") != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool allowed =
            std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        if (!allowed || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) {
            return std::nullopt;
        }
    }
    return lowered(url.substr(0, colon));
}

// Whether `scheme` is one of the comma-separated `allowed`.
bool schemeAllowed(const std::string& scheme, const std::string& allowed) {
    std::size_t start = 0;
    while (start <= allowed.size()) {
        std::size_t end = std::min(allowed.find(',', start), allowed.size());
        if (allowed.compare(start, end - start, scheme) == 0) return true;
        start = end + 1;
    }
    return false;
}

// An address split for WinHttpConnect and WinHttpOpenRequest.
struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

Target crack(const std::string& url, const std::string& allowedSchemes) {
    std::optional<std::string> scheme = schemeOf(url);
    if (!scheme)
        throw Refused{TransferOutcome::Failed, "unusable address \"" + url + "\": no scheme"};
    if (!schemeAllowed(*scheme, allowedSchemes)) {
        throw Refused{TransferOutcome::Failed,
                      "the scheme \"" + *scheme + "\" of \"" + url + "\" is not allowed here"};
    }
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        throw Refused{TransferOutcome::Failed,
                      "unusable address \"" + url + "\": " + describe(GetLastError())};
    }
    if (parts.dwHostNameLength == 0) {
        throw Refused{TransferOutcome::Failed, "unusable address \"" + url + "\": no host"};
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // The fragment is the client's own; it is never sent.
    target.path.erase(std::min(target.path.find(L'#'), target.path.size()));
    if (target.path.empty()) target.path = L"/";
    return target;
}

// Where a Location header points, taken against the address that answered with it.
std::string resolve(const std::string& base, const std::string& location) {
    if (schemeOf(location)) return location;
    std::size_t authority = base.find("://") + 3;
    if (location.starts_with("//")) return base.substr(0, authority - 2) + location;
    std::size_t pathStart = std::min(base.find_first_of("/?#", authority), base.size());
    if (location.starts_with("/")) return base.substr(0, pathStart) + location;
    if (location.starts_with("?")) {
        return base.substr(0, std::min(base.find_first_of("?#", pathStart), base.size())) +
               location;
    }
    std::string path = base.substr(pathStart, base.find_first_of("?#", pathStart) - pathStart);
    std::size_t lastSlash = path.rfind('/');
    std::string folder = lastSlash == std::string::npos ? "/" : path.substr(0, lastSlash + 1);
    return base.substr(0, pathStart) + folder + location;
}

// --- trust -----------------------------------------------------------------------------------

// The certificates of a PEM file, in a store of their own.
CertStore loadBundle(const std::string& file) {
    std::string pem;
    try {
        pem = platform::readFile(std::filesystem::path(std::u8string(file.begin(), file.end())));
    } catch (const std::system_error&) {
        throw Refused{TransferOutcome::Failed, "cannot read the CA bundle \"" + file + "\""};
    }
    CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) throw std::runtime_error("cannot make a certificate store");
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    int count = 0;
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        std::size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        stop += end.size();
        const char* block = pem.data() + at;
        DWORD blockLength = static_cast<DWORD>(stop - at);
        DWORD size = 0;
        std::string der;
        bool read = CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER, nullptr,
                                         &size, nullptr, nullptr);
        if (read) {
            der.resize(size);
            read = CryptStringToBinaryA(block, blockLength, CRYPT_STRING_BASE64HEADER,
                                        reinterpret_cast<BYTE*>(der.data()), &size, nullptr,
                                        nullptr) &&
                   CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                                    reinterpret_cast<const BYTE*>(der.data()), size,
                                                    CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        }
        if (!read) {
            throw Refused{TransferOutcome::Failed,
                          "the CA bundle \"" + file + "\" holds a certificate that cannot be read"};
        }
        ++count;
        at = stop;
    }
    if (count == 0) {
        throw Refused{TransferOutcome::Failed,
                      "the CA bundle \"" + file + "\" holds no certificate"};
    }
    return store;
}

// Checks the certificate the server showed against the bundle's CAs only, and for `host`.
void verifyAgainstBundle(HINTERNET request, HCERTSTORE bundle, const std::wstring& host) {
    PCCERT_CONTEXT shown = nullptr;
    DWORD size = sizeof shown;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &shown, &size) || !shown) {
        throw Refused{TransferOutcome::Failed, "the server showed no certificate"};
    }
    Certificate server(shown);

    CERT_CHAIN_ENGINE_CONFIG config{};
    // The Windows 7 layout, which every later Windows accepts too; Wine refuses the larger one.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
    config.hExclusiveRoot = bundle;
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    HCERTCHAINENGINE rawEngine = nullptr;
    if (!CertCreateCertificateChainEngine(&config, &rawEngine)) {
        throw std::runtime_error("cannot make a certificate chain engine (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    ChainEngine engine(rawEngine);

    // The chain must be good for a TLS server, whatever the SSL policy below looks at.
    static char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    static char* usages[] = {serverAuth};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Issuers come from the bundle and from what the server sent, never from an address named
    // in a certificate: such a fetch would escape the transfer's time limits.
    const DWORD chainFlags = CERT_CHAIN_DISABLE_AIA | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    // The server's own store holds the intermediate certificates it sent.
    if (!CertGetCertificateChain(engine.get(), server.get(), nullptr, server->hCertStore,
                                 &chainPara, chainFlags, nullptr, &rawChain)) {
        throw Refused{TransferOutcome::Failed, "the server's certificate chain cannot be built"};
    }
    Chain chain(rawChain);

    std::wstring name = host;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    bool verified =
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) &&
        status.dwError == 0;
    // Wine's SSL policy lets a partial chain (one that reaches no root of the bundle) pass; the
    // chain's own status tells, on Windows too.
    DWORD chainError = chain->TrustStatus.dwErrorStatus;
    if (!verified || chainError != CERT_TRUST_NO_ERROR) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lx",
                      static_cast<unsigned long>(status.dwError ? status.dwError : chainError));
        throw Refused{TransferOutcome::Failed,
                      std::string("TLS failed: the server's certificate is not trusted by the CA "
                                  "bundle (chain status ") +
                          code + ")"};
    }
}

// --- one exchange ----------------------------------------------------------------------------

DWORD queryNumber(HINTERNET request, DWORD what) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!WinHttpQueryHeaders(request, what | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &value, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return 0;
    }
    return value;
}

std::optional<unsigned long long> contentLength(HINTERNET request) {
    wchar_t text[32];
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                             text, &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    return std::wcstoull(text, nullptr, 10);
}

std::optional<std::string> location(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                             text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return narrow(text);
}

bool isRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int milliseconds(std::chrono::milliseconds limit) {
    return static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX));
}

// A POST or GET that follows redirects itself, so that every https server on the way is
// checked against the CA bundle before its reply is read.
class Transfer {
  public:
    Transfer(const TransferOptions& options, BodySink& sink)
        : options_(options), sink_(sink), start_(Clock::now()) {
        if (!options_.caBundle.empty()) bundle_ = loadBundle(options_.caBundle);
        // No agent name: the system sets no header of its own.
        session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session_) throw lastFailure();
    }

    TransferResult run(std::string url, std::wstring method, const std::string& body) {
        for (int redirects = 0;; ++redirects) {
            Internet connection;
            Internet request = send(url, method, body, connection);
            DWORD status = queryNumber(request.get(), WINHTTP_QUERY_STATUS_CODE);
            if (isRedirect(status)) {
                if (std::optional<std::string> next = location(request.get())) {
                    if (redirects == maxRedirects) {
                        return {TransferOutcome::Failed,
                                "more than " + std::to_string(maxRedirects) + " redirects"};
                    }
                    url = resolve(url, *next);
                    // As browsers do: only 307 and 308 repeat a POST.
                    if (status != 307 && status != 308) method = L"GET";
                    continue;
                }
            }
            // Its body is never the one asked for.
            if (status >= 300 && status <= 399) {
                return {TransferOutcome::Failed, nowhereToGoDescription(static_cast<long>(status))};
            }
            if (status >= 400 && status <= 599) {
                return {TransferOutcome::Failed,
                        "The requested URL returned error: " + std::to_string(status)};
            }
            receiveBody(request.get());
            return {};
        }
    }

  private:
    // Each wait's limit: the time limit, cut short by what is left before the deadline.
    std::chrono::milliseconds waitLimit() const {
        std::chrono::milliseconds limit = options_.timeLimit;
        if (options_.deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(start_ + *options_.deadline -
                                                                     Clock::now());
            limit = std::min(limit, left);
        }
        if (limit <= std::chrono::milliseconds::zero())
            throw Refused{TransferOutcome::TimedOut, "timed out"};
        return limit;
    }

    // Sets the limits of the waits to come on `handle`: resolving, connecting, sending, and
    // each wait for the reply or for more of its body. The wait for the reply's headers has a
    // limit of its own (90 s by default); headers come in one piece, so bounding them as a
    // whole is the same bound in practice.
    std::chrono::milliseconds limitWaits(HINTERNET handle) {
        std::chrono::milliseconds limit = waitLimit();
        int each = milliseconds(limit);
        if (!WinHttpSetTimeouts(handle, each, each, each, each)) throw lastFailure();
        DWORD headerLimit = static_cast<DWORD>(each);
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerLimit,
                              sizeof headerLimit)) {
            throw lastFailure();
        }
        return limit;
    }

    // Opens the connection, sends the request and takes the reply's headers.
    Internet send(const std::string& url, const std::wstring& method, const std::string& body,
                  Internet& connection) {
        Target target = crack(url, options_.protocols);
        connection.reset(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
        if (!connection) throw lastFailure();
        Internet request(WinHttpOpenRequest(
            connection.get(), method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request) throw lastFailure();
        // No connection is kept for later: Wine pools connections across sessions and would
        // hand a later transfer one that was verified against another bundle, or none.
        DWORD features =
            WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features,
                              sizeof features)) {
            throw lastFailure();
        }
        bool ownTrust = target.secure && bundle_;
        if (ownTrust) {
            // Only the unknown root is let through here, to be judged against the bundle below;
            // the host name and the dates stay WinHTTP's to check.
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags,
                                  sizeof flags)) {
                throw lastFailure();
            }
        }
        bool withBody = method == L"POST";
        const wchar_t* headers = withBody ? L"Content-Type: application/x-www-form-urlencoded"
                                          : WINHTTP_NO_ADDITIONAL_HEADERS;
        void* data = withBody && !body.empty() ? const_cast<char*>(body.data()) : nullptr;
        DWORD length = withBody ? static_cast<DWORD>(body.size()) : 0;
        std::chrono::milliseconds limit = limitWaits(request.get());
        Clock::time_point sent = Clock::now();
        if (!WinHttpSendRequest(request.get(), headers, withBody ? static_cast<DWORD>(-1L) : 0,
                                data, length, length, 0)) {
            throw sendFailure(sent, limit);
        }
        // The handshake is done and the server's certificate known; nothing of its reply has
        // been read yet.
        if (ownTrust) verifyAgainstBundle(request.get(), bundle_.get(), target.host);
        limitWaits(request.get());
        if (!WinHttpReceiveResponse(request.get(), nullptr)) throw lastFailure();
        return request;
    }

    // Streams the body into the sink, at most 8192 bytes at a time.
    void receiveBody(HINTERNET request) {
        std::optional<unsigned long long> expected = contentLength(request);
        const auto& bound = options_.maxBodySize;
        // A body declared too long is refused before any of it is read.
        if (expected && bound && *expected > *bound) {
            throw Refused{TransferOutcome::Failed, tooLargeDescription(*bound)};
        }
        sink_.begin();
        char buffer[chunkSize];
        unsigned long long received = 0;
        while (true) {
            // The deadline shortens the waits as it nears.
            if (options_.deadline) limitWaits(request);
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) throw lastFailure();
            if (available == 0) break;
            DWORD read = 0;
            if (!WinHttpReadData(request, buffer, std::min(available, chunkSize), &read)) {
                throw lastFailure();
            }
            if (read == 0) break;
            if (bound && read > *bound - received) {
                throw Refused{TransferOutcome::Failed, tooLargeDescription(*bound)};
            }
            received += read;
            sink_.write(std::string_view(buffer, read));
        }
        // A connection closed early reads like the end of the body; its length tells them apart.
        if (expected && received < *expected) {
            throw Refused{TransferOutcome::Failed, "the connection closed after " +
                                                       std::to_string(received) + " of " +
                                                       std::to_string(*expected) + " bytes"};
        }
    }

    const TransferOptions& options_;
    BodySink& sink_;
    Clock::time_point start_;
    CertStore bundle_;
    Internet session_;
};

TransferResult perform(const std::string& url, const wchar_t* method, const std::string& body,
                       const TransferOptions& options, BodySink& sink) {
    try {
        Transfer transfer(options, sink);
        return transfer.run(url, method, body);
    } catch (const Refused& refused) {
        return {refused.outcome, refused.description};
    }
}

}  // namespace

bool prepareHttp() noexcept {
    return true;
}

TransferResult postForm(const std::string& url, const std::string& form,
                        const TransferOptions& options, BodySink& sink) {
    return perform(url, L"POST", form, options, sink);
}

TransferResult get(const std::string& url, const TransferOptions& options, BodySink& sink) {
    return perform(url, L"GET", {}, options, sink);
}

}  // namespace updater
