#include "nanohttp/nanohttp.h"

#include <arpa/inet.h>
#include <libxml/uri.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sockets.h"

namespace {

constexpr size_t kInitialBufferSize = 65000;
constexpr size_t kReceiveChunk = 4096;
constexpr size_t kCompactAfter = 4096;
constexpr size_t kMaxHeadLine = 4095;
constexpr int kUriSyntaxError = 2020;
constexpr int kDefaultPort = 80;

std::atomic<int> socketTimeout{20};
std::atomic<int> inactivityLimit{kHttpInactivityLimitSeconds};
std::atomic<int> requestCap{kHttpRequestCapSeconds};
std::atomic<unsigned long long> bodyLimit{kHttpMaxBodyBytes};
std::atomic<bool> initialised{false};
std::mutex initMutex;

struct ProxySetting {
    bool set = false;
    std::string host;
    int port = 0;
};
std::mutex proxyMutex;
ProxySetting currentProxy;  // guarded by proxyMutex

void LogIoError(int code, const char* text) {
    VLOGF(velnor::log::kError, "[__xmlIOErr][a=%d][b=%d][c=%s]", 10, code, text);
}

ProxySetting ProxySnapshot() {
    std::lock_guard<std::mutex> lock(proxyMutex);
    return currentProxy;
}

using Clock = std::chrono::steady_clock;

// The seconds of one wait: the socket time-out, or the inactivity limit where the time-out is 0
// (or less).
int WaitBoundSeconds() {
    int seconds = socketTimeout.load();
    if (seconds <= 0) seconds = inactivityLimit.load();
    if (seconds <= 0) seconds = kHttpInactivityLimitSeconds;
    return seconds;
}

// The seconds of a whole request: the request cap, but never less than one wait.
int RequestCapSeconds(int waitSeconds) {
    int seconds = requestCap.load();
    if (seconds <= 0) seconds = kHttpRequestCapSeconds;
    return std::max(seconds, waitSeconds);
}

// The limits of one request, fixed when it starts: the bound of every single wait, the end of the
// whole request (its body reads included) and a flag that cancels it.
struct RequestLimits {
    enum class Stop { None, Deadline, Cancelled };

    RequestLimits() : RequestLimits(std::nullopt, nullptr) {}
    RequestLimits(std::optional<Clock::time_point> callerDeadline, const std::atomic<bool>* cancelFlag)
        : cancel(cancelFlag) {
        const int seconds = WaitBoundSeconds();
        waitMs = seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
        deadline = Clock::now() + std::chrono::seconds(RequestCapSeconds(seconds));
        if (callerDeadline && *callerDeadline < deadline) deadline = *callerDeadline;
    }

    int waitMs = 0;
    Clock::time_point deadline;
    const std::atomic<bool>* cancel = nullptr;
    Stop stop = Stop::None;
};

constexpr int kCancelPollMs = 50;

// Waits for the socket within one wait bound, the request's deadline and its cancel flag.
// 1 when something happened (*inSet as for WaitSocket), 0 when the wait bound ran out, -1 on a
// failure of the wait; -2 when the deadline passed or the request was cancelled (limits.stop).
int WaitWithin(RequestLimits& limits, platform::SocketHandle socket, platform::SocketEvent event, bool* inSet) {
    const Clock::time_point waitEnd = Clock::now() + std::chrono::milliseconds(limits.waitMs);
    for (;;) {
        if (limits.cancel && limits.cancel->load()) {
            limits.stop = RequestLimits::Stop::Cancelled;
            return -2;
        }
        const Clock::time_point now = Clock::now();
        if (now >= limits.deadline) {
            limits.stop = RequestLimits::Stop::Deadline;
            return -2;
        }
        if (now >= waitEnd) return 0;
        auto left = std::min(waitEnd, limits.deadline) - now;
        long long sliceMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
        if (limits.cancel) sliceMs = std::min<long long>(sliceMs, kCancelPollMs);
        int waited = platform::WaitSocket(socket, event, static_cast<int>(std::min<long long>(sliceMs, INT_MAX)), inSet);
        if (waited != 0) return waited;
    }
}

const char* StopText(const RequestLimits& limits) {
    return limits.stop == RequestLimits::Stop::Cancelled ? "request cancelled\n" : "request deadline passed\n";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t length = std::strlen(prefix);
    if (text.size() < length) return false;
    return strncasecmp(text.data(), prefix, length) == 0;
}

struct UrlParts {
    std::string scheme;
    std::string server;
    std::string path;
    std::optional<std::string> query;
    int port = 0;  // 0 when the URL names none
};

// Splits a URL without unescaping anything; false when the parser rejects it.
bool SplitUrl(const char* url, UrlParts& parts) {
    xmlURIPtr uri = xmlParseURIRaw(url, 1);
    if (!uri) return false;
    if (uri->scheme) parts.scheme = uri->scheme;
    if (uri->server) parts.server = uri->server;
    if (uri->path) parts.path = uri->path;
    if (uri->query_raw)
        parts.query = uri->query_raw;
    else if (uri->query)
        parts.query = uri->query;
    parts.port = uri->port > 0 ? uri->port : 0;
    xmlFreeURI(uri);
    return true;
}

std::string HostAndPort(const std::string& host, int port) {
    return port == kDefaultPort ? host : host + ":" + std::to_string(port);
}

}  // namespace

enum class ContextState { Writing, Reading, Closed };

struct HttpRequestContext {
    HttpRequestContext() = default;
    explicit HttpRequestContext(const RequestLimits& requestLimits) : limits(requestLimits) {}
    HttpRequestContext(const HttpRequestContext&) = delete;
    HttpRequestContext& operator=(const HttpRequestContext&) = delete;
    ~HttpRequestContext() {
        platform::CloseSocket(socket);
        state = ContextState::Closed;
    }

    std::string protocol;
    std::string host;
    int port = kDefaultPort;
    std::string path;
    std::optional<std::string> query;
    platform::SocketHandle socket = platform::kInvalidSocket;
    ContextState state = ContextState::Writing;
    std::string request;
    std::vector<char> input;
    size_t contentStart = 0;
    size_t fillEnd = 0;
    size_t readPos = 0;
    long lastReceive = 0;
    int status = 0;
    std::optional<std::string> location;

    // Once the peer closed, reset, timed out or failed, the input stays ended with this result.
    bool inputEnded = false;
    int endResult = 0;
    bool fromBytes = false;
    // The announced body length (-1: none), the body bytes handed out, and whether this answer
    // has no body whatever its Content-Length says (HEAD, 1xx, 204, 304).
    long long contentLength = -1;
    // Whether a Content-Length line came, the value of the first (none when unreadable), and
    // whether a later one named another value.
    bool lengthSeen = false;
    std::optional<long long> firstLength;
    bool lengthConflict = false;
    unsigned long long bodyHandedOut = 0;
    bool bodyless = false;
    // A failed request (stall, deadline, cancel, receive error, short or oversized body): its
    // body reads give -1.
    bool failed = false;
    RequestLimits limits;
};

namespace {

int EndInput(HttpRequestContext& context, int result) {
    context.inputEnded = true;
    context.endResult = result;
    return result;
}

int FailInput(HttpRequestContext& context, const char* text) {
    if (text) LogIoError(0, text);
    context.failed = true;
    return EndInput(context, -1);
}

// Receives more bytes behind the fill end; the count, 0 when the peer closed (or reset or shut
// down the connection), -1 when the input failed: a receive error, an allocation failure, a wait
// that timed out, the request's deadline or its cancel flag.
int ReceiveMore(HttpRequestContext& context) {
    while (context.state == ContextState::Reading) {
        if (context.inputEnded) return context.endResult;
        try {
            if (context.input.empty()) context.input.resize(kInitialBufferSize);
            if (context.readPos > kCompactAfter) {
                std::memmove(context.input.data(), context.input.data() + context.readPos,
                             context.fillEnd - context.readPos);
                context.fillEnd -= context.readPos;
                context.contentStart = context.contentStart > context.readPos ? context.contentStart - context.readPos : 0;
                context.readPos = 0;
            }
            if (context.input.size() - context.fillEnd < kReceiveChunk) context.input.resize(context.input.size() * 2);
        } catch (const std::bad_alloc&) {
            context.lastReceive = -1;
            return FailInput(context, nullptr);
        }
        if (context.fromBytes) return EndInput(context, 0);

        long received = platform::ReceiveSocket(context.socket, context.input.data() + context.fillEnd, kReceiveChunk);
        context.lastReceive = received;
        if (received > 0) {
            context.fillEnd += static_cast<size_t>(received);
            return static_cast<int>(received);
        }
        if (received == 0) return EndInput(context, 0);
        int error = platform::GetLastSocketError();
        if (error == platform::wsaerr::kConnectionReset || error == platform::wsaerr::kShutdown)
            return EndInput(context, 0);
        if (error != platform::wsaerr::kWouldBlock && error != platform::wsaerr::kInProgress)
            return FailInput(context, "recv failed\n");
        bool inSet = false;
        int waited = WaitWithin(context.limits, context.socket, platform::SocketEvent::Readable, &inSet);
        if (waited > 0 && inSet) continue;
        if (waited == -1 && platform::GetLastSocketError() == platform::wsaerr::kInterrupted) continue;
        if (waited == -2) return FailInput(context, StopText(context.limits));
        return FailInput(context, "recv timed out\n");
    }
    return 0;
}

// After a line cut at the length limit, its own line end (if it follows at once) is consumed, so
// that it does not read as an empty line ending the head.
void SkipLineEndAfterCut(HttpRequestContext& context) {
    for (;;) {
        if (context.readPos == context.fillEnd) {
            if (ReceiveMore(context) <= 0) return;
            continue;
        }
        char c = context.input[context.readPos];
        if (c == '\r') {
            ++context.readPos;
            continue;
        }
        if (c == '\n') ++context.readPos;
        return;
    }
}

// One head line without CR and LF; false when there is none.
bool ReadHeaderLine(HttpRequestContext& context, std::string& line) {
    line.clear();
    bool readAnything = false;
    for (;;) {
        if (context.readPos == context.fillEnd) {
            int received = ReceiveMore(context);
            if (received == 0) return readAnything;
            if (received < 0) return false;
            continue;
        }
        char c = context.input[context.readPos++];
        readAnything = true;
        if (c == '\n') return true;
        if (c == '\r') continue;
        line.push_back(c);
        if (line.size() == kMaxHeadLine) {
            SkipLineEndAfterCut(context);
            return true;
        }
    }
}

void ParseStatusLine(HttpRequestContext& context, const std::string& line) {
    size_t i = 5;
    while (i < line.size() && IsDigit(line[i])) ++i;
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (i < line.size() && IsDigit(line[i])) ++i;
    }
    if (i >= line.size() || !IsBlank(line[i])) return;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || !IsDigit(line[i])) return;
    long long value = 0;
    while (i < line.size() && IsDigit(line[i])) {
        value = value * 10 + (line[i] - '0');
        if (value > INT_MAX) return;
        ++i;
    }
    if (i == line.size() || IsBlank(line[i])) context.status = static_cast<int>(value);
}

// The value of a Content-Length line from position i; none when it is no decimal number.
std::optional<long long> ParseContentLength(const std::string& line, size_t i) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || !IsDigit(line[i])) return std::nullopt;
    long long value = 0;
    while (i < line.size() && IsDigit(line[i])) {
        if (value > (LLONG_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + (line[i] - '0');
        ++i;
    }
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i != line.size()) return std::nullopt;
    return value;
}

// The first Content-Length line counts; a later one with another value makes the head ambiguous.
void TakeContentLength(HttpRequestContext& context, const std::string& line) {
    const std::optional<long long> value = ParseContentLength(line, 15);
    if (!context.lengthSeen) {
        context.lengthSeen = true;
        context.firstLength = value;
        if (value) context.contentLength = *value;
    } else if (value != context.firstLength) {
        context.lengthConflict = true;
    }
}

void ParseAnswerLine(HttpRequestContext& context, const std::string& line) {
    if (line.compare(0, 5, "HTTP/") == 0) {
        ParseStatusLine(context, line);
    } else if (StartsWithNoCase(line, "Location:")) {
        size_t i = 9;
        while (i < line.size() && IsBlank(line[i])) ++i;
        std::string value = line.substr(i);
        if (!value.empty() && value[0] == '/') value = "http://" + HostAndPort(context.host, context.port) + value;
        context.location = std::move(value);
    } else if (StartsWithNoCase(line, "Content-Length:")) {
        TakeContentLength(context, line);
    }
}

void ReadAnswerHead(HttpRequestContext& context) {
    std::string line;
    while (ReadHeaderLine(context, line)) {
        if (line.empty()) break;
        ParseAnswerLine(context, line);
    }
    context.contentStart = context.readPos;
    // Two lengths leave the end of the body open to either reading: refused, as standard clients do.
    if (context.lengthConflict && !context.failed) {
        LogIoError(0, "conflicting Content-Length\n");
        context.failed = true;
    }
}

bool ParseRequestUrl(HttpRequestContext& context, const std::string& target) {
    UrlParts parts;
    if (!SplitUrl(target.c_str(), parts) || parts.scheme.empty() || parts.server.empty()) return false;
    if (parts.scheme != "http" || parts.port > 65535) return false;
    context.protocol = parts.scheme;
    context.host = parts.server;
    context.path = parts.path.empty() ? "/" : parts.path;
    context.query = parts.query;
    if (parts.port > 0) context.port = parts.port;
    return true;
}

platform::SocketHandle ConnectAttempt(const sockaddr_in& address, RequestLimits& limits) {
    platform::SocketHandle handle = platform::OpenTcpSocket();
    if (handle == platform::kInvalidSocket) {
        LogIoError(0, "socket failed\n");
        return platform::kInvalidSocket;
    }
    auto fail = [handle](const char* text) {
        LogIoError(0, text);
        platform::CloseSocket(handle);
        return platform::kInvalidSocket;
    };
    platform::SetNonBlocking(handle);
    if (platform::ConnectSocket(handle, address) != 0) {
        int error = platform::GetLastSocketError();
        if (error != platform::wsaerr::kWouldBlock && error != platform::wsaerr::kInProgress)
            return fail("error connecting to HTTP server");
    }
    bool inSet = false;
    int waited;
    do {
        waited = WaitWithin(limits, handle, platform::SocketEvent::Writable, &inSet);
    } while (waited == -1 && platform::GetLastSocketError() == platform::wsaerr::kInterrupted);
    if (waited == -2) return fail(StopText(limits));
    if (waited == 0) return fail("Connect attempt timed out");
    if (waited < 0) return fail("Connect failed");
    if (!inSet) return fail("select failed\n");
    int pending = 0;
    if (platform::GetPendingSocketError(handle, &pending) != 0) return fail("getsockopt failed\n");
    if (pending != 0) {
        int savedErrno = errno;
        platform::SocketHandle result = fail("Error connecting to remote host");
        errno = savedErrno;
        return result;
    }
    return handle;
}

platform::SocketHandle ConnectToHost(const std::string& host, int port, RequestLimits& limits) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
        LogIoError(0, "getaddrinfo failed\n");
        return platform::kInvalidSocket;
    }
    platform::SocketHandle handle = platform::kInvalidSocket;
    for (addrinfo* entry = results; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        if (entry->ai_addrlen > sizeof(sockaddr_in)) {
            LogIoError(0, "address size mismatch\n");
            break;
        }
        sockaddr_in address{};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        address.sin_port = htons(static_cast<uint16_t>(port));
        handle = ConnectAttempt(address, limits);
        if (handle != platform::kInvalidSocket || limits.stop != RequestLimits::Stop::None) break;
    }
    freeaddrinfo(results);
    return handle;
}

std::string BuildRequestHead(const HttpRequestContext& context, bool viaProxy, const char* method,
                             const char* contentType, const char* headers, bool hasBody, size_t length) {
    std::string head = method;
    head += ' ';
    if (viaProxy) head += "http://" + HostAndPort(context.host, context.port);
    head += context.path;
    if (context.query) head += "?" + *context.query;
    head += " HTTP/1.0\r\n";
    head += "Host: " + HostAndPort(context.host, context.port) + "\r\n";
    if (contentType && *contentType) head += std::string("Content-Type: ") + contentType + "\r\n";
    if (headers) head += headers;
    if (hasBody) head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    return head;
}

// Sends all bytes; the number sent, or -1 when nothing could be sent. Gives up when the peer
// accepts nothing for a whole wait.
long SendAll(HttpRequestContext& context, const char* data, size_t length) {
    if (context.state != ContextState::Writing || !data) return 0;
    size_t sent = 0;
    while (sent < length) {
        long result = platform::SendSocket(context.socket, data + sent, length - sent);
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && platform::GetLastSocketError() != platform::wsaerr::kWouldBlock) {
            LogIoError(0, "send failed\n");
            return sent > 0 ? static_cast<long>(sent) : -1;
        }
        bool inSet = false;
        int waited = WaitWithin(context.limits, context.socket, platform::SocketEvent::Writable, &inSet);
        if (waited == -1 && platform::GetLastSocketError() == platform::wsaerr::kInterrupted) continue;
        if (waited <= 0) {
            LogIoError(0, waited == -2 ? StopText(context.limits) : "send failed\n");
            return sent > 0 ? static_cast<long>(sent) : -1;
        }
    }
    return static_cast<long>(sent);
}

bool HasNoBody(const char* method, int status) {
    return std::strcmp(method, "HEAD") == 0 || (status >= 100 && status <= 199) || status == 204 || status == 304;
}

}  // namespace

void xmlNanoHTTPSetTimeout(int seconds) {
    VLOGF(velnor::log::kDebug, "[xmlNanoHTTPSetTimeout][timeout=%d]", seconds);
    socketTimeout.store(seconds);
}

void HttpTransportSetInactivityLimit(int seconds) { inactivityLimit.store(seconds); }

void HttpTransportSetRequestCap(int seconds) { requestCap.store(seconds); }

namespace {

ProxySetting ParseProxy(const char* proxyUrl) {
    ProxySetting setting;
    if (proxyUrl) {
        UrlParts parts;
        if (!SplitUrl(proxyUrl, parts) || parts.scheme != "http" || parts.server.empty() || parts.port > 65535) {
            LogIoError(kUriSyntaxError, "Syntax Error\n");
        } else {
            setting.set = true;
            setting.host = parts.server;
            setting.port = parts.port > 0 ? parts.port : kDefaultPort;
        }
    }
    return setting;
}

}  // namespace

void HttpTransportSetProxy(const char* proxyUrl) {
    const ProxySetting setting = ParseProxy(proxyUrl);
    std::lock_guard<std::mutex> lock(proxyMutex);
    currentProxy = setting;
}

namespace {

// One-time set-up; true for the call that did it, which gets in environmentProxy the proxy the
// environment names (none when a proxy was set before or no_proxy is "*").
bool InitialiseOnce(ProxySetting& environmentProxy) {
    if (initialised.load()) return false;
    std::lock_guard<std::mutex> lock(initMutex);
    if (initialised.load()) return false;
    if (platform::SocketStartup() != 0) return false;
    std::unique_lock<std::mutex> proxyLock(proxyMutex);
    if (!currentProxy.set) {
        const char* noProxy = std::getenv("no_proxy");
        if (!(noProxy && std::strcmp(noProxy, "*") == 0)) {
            const char* fromEnvironment = std::getenv("http_proxy");
            if (!fromEnvironment) fromEnvironment = std::getenv("HTTP_PROXY");
            proxyLock.unlock();
            environmentProxy = ParseProxy(fromEnvironment);
            proxyLock.lock();
            // A proxy set meanwhile by a client stays the process's.
            if (!currentProxy.set) currentProxy = environmentProxy;
        }
    }
    initialised.store(true);
    return true;
}

HttpRequestContext* RunRequest(const HttpRequestOptions* options, const char* url, const char* method,
                               const char* body, size_t length, const char* contentType, const char* headers) {
    if (!url) return nullptr;
    if (!method || !*method) method = "GET";
    ProxySetting environmentProxy;
    const bool initialisedNow = InitialiseOnce(environmentProxy);
    // The proxy is read once per request. A request with a proxy of its own uses only that; one
    // without uses the environment's proxy only when it is the request that read the environment
    // (never a proxy another client set for itself meanwhile).
    ProxySetting proxy;
    if (options && !options->proxyHost.empty() && options->proxyPort > 0 && options->proxyPort <= 65535) {
        proxy.set = true;
        proxy.host = options->proxyHost;
        proxy.port = options->proxyPort;
    } else if (!options) {
        proxy = ProxySnapshot();
    } else if (initialisedNow) {
        proxy = environmentProxy;
    }
    RequestLimits limits(options ? options->deadline : std::nullopt, options ? options->cancel : nullptr);
    // Whether the request in hand went out whole and still waits for a whole answer.
    bool unanswered = false;
    struct LostAtEnd {
        bool* lost;
        const bool& unanswered;
        ~LostAtEnd() {
            if (lost) *lost = unanswered;
        }
    } lostAtEnd{options ? options->answerLost : nullptr, unanswered};
    try {
        std::string target = url;
        for (int redirects = 0;; ++redirects) {
            unanswered = false;
            auto context = std::make_unique<HttpRequestContext>(limits);
            if (redirects > 0) context->location = target;
            if (!ParseRequestUrl(*context, target)) {
                LogIoError(kUriSyntaxError, "Not a valid HTTP URI");
                return nullptr;
            }
            context->socket = proxy.set ? ConnectToHost(proxy.host, proxy.port, context->limits)
                                        : ConnectToHost(context->host, context->port, context->limits);
            if (context->socket == platform::kInvalidSocket) return nullptr;

            context->request = BuildRequestHead(*context, proxy.set, method, contentType, headers, body != nullptr, length);
            context->state = ContextState::Writing;
            // A request that could not be sent whole has no answer to wait for.
            if (SendAll(*context, context->request.data(), context->request.size()) !=
                static_cast<long>(context->request.size()))
                return nullptr;
            if (body && SendAll(*context, body, length) != static_cast<long>(length)) return nullptr;
            unanswered = true;

            context->state = ContextState::Reading;
            ReadAnswerHead(*context);
            // Past its deadline, cancelled or with a head that could not be read whole (a stall, a
            // receive error), a request has no usable answer, whatever came of it.
            if (context->limits.stop != RequestLimits::Stop::None || context->failed) return nullptr;
            context->bodyless = HasNoBody(method, context->status);
            if (!context->failed && context->contentLength > static_cast<long long>(std::min<unsigned long long>(
                                                                 bodyLimit.load(), LLONG_MAX)) && !context->bodyless) {
                LogIoError(0, "body larger than the limit\n");
                context->failed = true;
            }

            if (context->failed || !(context->location && context->status >= 300 && context->status <= 399)) {
                // The caller reads the body and sees for itself whether it came whole.
                unanswered = false;
                return context.release();
            }
            char scratch[kReceiveChunk];
            int discarded;
            while ((discarded = HttpTransportRead(context.get(), scratch, sizeof scratch)) > 0) {
            }
            if (discarded < 0) return nullptr;
            unanswered = false;
            if (redirects >= kHttpMaxRedirects) return nullptr;
            limits = context->limits;
            target = *context->location;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void HttpTransportInit() {
    ProxySetting environmentProxy;
    InitialiseOnce(environmentProxy);
}

HttpRequestContext* HttpTransportRequest(const char* url, const char* method, const char* body, size_t length,
                                         const char* contentType, const char* headers) {
    return RunRequest(nullptr, url, method, body, length, contentType, headers);
}

HttpRequestContext* HttpTransportRequestWith(const HttpRequestOptions& options, const char* url, const char* method,
                                             const char* body, size_t length, const char* contentType,
                                             const char* headers) {
    return RunRequest(&options, url, method, body, length, contentType, headers);
}

HttpRequestContext* HttpTransportFromBytes(const char* bytes, size_t length, const char* host, int port) {
    try {
        auto context = std::make_unique<HttpRequestContext>();
        context->protocol = "http";
        context->host = host ? host : "";
        context->port = port;
        context->path = "/";
        context->fromBytes = true;
        context->state = ContextState::Reading;
        context->input.resize(std::max(kInitialBufferSize, length + kReceiveChunk));
        if (length) std::memcpy(context->input.data(), bytes, length);
        context->fillEnd = length;
        ReadAnswerHead(*context);
        context->bodyless = HasNoBody("GET", context->status);
        return context.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const char* HttpTransportLocation(HttpRequestContext* context) {
    return context && context->location ? context->location->c_str() : nullptr;
}

int HttpTransportReturnCode(HttpRequestContext* context) { return context ? context->status : -1; }

int HttpTransportRead(HttpRequestContext* context, void* destination, int count) {
    if (!context || !destination) return -1;
    if (count <= 0) return 0;
    if (context->failed) return -1;
    if (context->bodyless) return 0;
    size_t wanted = static_cast<size_t>(count);
    // A body of known length ends when that many bytes arrived, whether or not the peer closes.
    const bool lengthKnown = context->contentLength >= 0;
    if (lengthKnown) {
        const unsigned long long left = static_cast<unsigned long long>(context->contentLength) - context->bodyHandedOut;
        if (left == 0) return 0;
        wanted = static_cast<size_t>(std::min<unsigned long long>(wanted, left));
    }
    while (context->fillEnd - context->readPos < wanted) {
        if (ReceiveMore(*context) <= 0) break;
    }
    if (context->failed) return -1;
    size_t copied = std::min(wanted, context->fillEnd - context->readPos);
    if (copied == 0) {
        if (lengthKnown) {
            FailInput(*context, "body shorter than Content-Length\n");
            return -1;
        }
        return 0;
    }
    if (context->bodyHandedOut + copied > bodyLimit.load()) {
        FailInput(*context, "body larger than the limit\n");
        return -1;
    }
    std::memcpy(destination, context->input.data() + context->readPos, copied);
    context->readPos += copied;
    context->bodyHandedOut += copied;
    return static_cast<int>(copied);
}

void HttpTransportSetBodyLimit(unsigned long long bytes) { bodyLimit.store(bytes); }

void HttpTransportClose(HttpRequestContext* context) { delete context; }
