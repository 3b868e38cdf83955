#pragma once
// A small HTTP/1.0 client over IPv4 TCP, plain http only, with one process-wide proxy and one
// process-wide socket time-out. One call sends the whole request, reads the answer's head and
// follows redirects; the caller then takes the status and reads the body.
//
// Calling order: HttpTransportRequest, HttpTransportReturnCode, HttpTransportRead until it
// returns 0 (or -1), HttpTransportClose.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

struct HttpRequestContext;

// A time-out of 0 (or less) stands for "no limit"; waits are then bounded by this inactivity
// limit instead, so that a stalled peer cannot hold a request forever.
inline constexpr int kHttpInactivityLimitSeconds = 300;

// Every request, redirects and body reads included, ends at the latest this long after it
// started (or one wait bound, when that is longer): a peer that trickles bytes cannot hold it
// longer, while a steady download on a slow line has time to complete.
inline constexpr int kHttpRequestCapSeconds = 1800;

// The largest body taken from a peer: well above the largest real answer, the configuration
// package (which may expand to 256 MiB).
inline constexpr unsigned long long kHttpMaxBodyBytes = 320ull * 1024 * 1024;

// At most this many redirects are followed in a row.
inline constexpr int kHttpMaxRedirects = 10;

// The process-wide socket time-out in seconds: the bound of every single wait (connect,
// writable, readable). Read at every wait.
void xmlNanoHTTPSetTimeout(int seconds);

// Sets ("http://host[:port]/") or, with nullptr, clears the process-wide proxy.
void HttpTransportSetProxy(const char* proxyUrl);

// One-time set-up; at the first request without a proxy, takes the proxy from the environment
// (no_proxy exactly "*" disables it; http_proxy, else HTTP_PROXY).
void HttpTransportInit();

// Sends one request and reads the answer's head. method nullptr means "GET"; body nullptr means
// no body (and no Content-Length line); contentType and headers may be nullptr. headers are
// complete header lines, each ending in CR LF. Returns nullptr when no request could be made
// (refused URL, no connection, too many redirects) or its answer's head could not be read whole
// or named two different Content-Lengths.
HttpRequestContext* HttpTransportRequest(const char* url, const char* method, const char* body, size_t length,
                                         const char* contentType, const char* headers);

// What one request brings of its own instead of the process-wide settings.
struct HttpRequestOptions {
    // The request's proxy; an empty host or a port of 0 means none. The process-wide proxy is not
    // used, except the environment's proxy by the first request of the process.
    std::string proxyHost;
    int proxyPort = 0;
    // An earlier end for the whole request than the cap (kHttpRequestCapSeconds) gives.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Set from another thread, ends the request within a fraction of a second.
    const std::atomic<bool>* cancel = nullptr;
    // When given: set true when the request returns none although its last request went out whole
    // (the answer's head cut off, closed, timed out, cancelled or unreadable, or the body of a
    // redirect that failed), so the peer may have taken it; false when none could have reached it
    // (no connection, a refused URL, the request not sent whole), after whole answers (too many
    // redirects) and when a context is returned.
    bool* answerLost = nullptr;
};

// HttpTransportRequest with the request's own proxy, deadline and cancel flag. A request whose
// head or body could not be sent whole fails at once.
HttpRequestContext* HttpTransportRequestWith(const HttpRequestOptions& options, const char* url, const char* method,
                                             const char* body, size_t length, const char* contentType,
                                             const char* headers);

// The answer's status; 0 when no status line was understood, -1 for nullptr.
int HttpTransportReturnCode(HttpRequestContext* context);

// Copies up to count body bytes. Returns the number copied, 0 at the end of the body (or for a
// count of 0 or less), -1 for a nullptr argument and when the request failed: the body ended
// before the length its Content-Length announced, grew beyond kHttpMaxBodyBytes, or a wait timed
// out, the deadline passed or the request was cancelled before the peer closed, or the head named
// two different Content-Lengths. A body of known length ends when that many bytes arrived.
int HttpTransportRead(HttpRequestContext* context, void* destination, int count);

// Frees the context and closes its connection; nothing for nullptr.
void HttpTransportClose(HttpRequestContext* context);

// Test seams: the inactivity limit that applies to a time-out of 0 (kHttpInactivityLimitSeconds
// unless changed), the cap of a whole request (kHttpRequestCapSeconds unless changed), and a
// context that reads an answer from bytes instead of a socket, for the head parser's tests and
// fuzzing. The context behaves as if a request to host:port had been made and the peer then
// closed after sending the bytes; it never redirects.
void HttpTransportSetInactivityLimit(int seconds);
void HttpTransportSetRequestCap(int seconds);
void HttpTransportSetBodyLimit(unsigned long long bytes);
HttpRequestContext* HttpTransportFromBytes(const char* bytes, size_t length, const char* host, int port);
// The location the answer's head named, nullptr when none.
const char* HttpTransportLocation(HttpRequestContext* context);
