#pragma once
// The request object for every HTTP exchange: request headers, an optional proxy, and the status
// and body of the last answer. One request at a time; an object is used by one thread at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct HttpRequestContext;

namespace velnor::zelvik {

class HttpClient {
public:
    HttpClient();
    // The proxy is stored only; it is applied before each request.
    HttpClient(const std::string& proxyHost, uint16_t proxyPort);
    virtual ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The socket time-out of the whole process in seconds, for every later request of every
    // HttpClient; 0 means no time-out of its own (an inactivity limit of some minutes applies).
    static void SetTimeout(int seconds);

    // Adds a request header; the same name twice gives two header lines. Headers go out ordered
    // by name (byte-wise), equal names in the order they were added. A header named exactly
    // "Content-type" becomes the request's content type and is used by the next request only.
    void SetHeader(const std::string& name, const std::string& value);

    void SetProxyHost(const std::string& host);  // stores it, then SetProxy
    void SetProxyPort(uint16_t port);            // stores it, then SetProxy
    // Applies this object's proxy to the process: none when the host is empty or the port is 0.
    // Each request of this object goes through this object's proxy, read once as it starts,
    // whatever other objects apply meanwhile.
    void SetProxy();

    // An end for each later request earlier than the transport's cap of a whole request (none:
    // only that cap).
    void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // A flag that, once set from another thread, ends the request in flight as failed (-1).
    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

    // Sends one request and returns its status: the HTTP status, 0 when the answer had no
    // understandable status line, -1 when no request could be made (no connection, a refused
    // URL, too many redirects, a request that could not be sent) or its answer failed (a body
    // shorter than announced or beyond the size limit, a stall, the deadline, a cancel; AnswerLost
    // tells the two apart). The body is replaced only when the status is positive. An empty URL
    // throws RuntimeException.
    int SendMethod(const std::string& method, const std::string& url, const std::string& body);
    int Get(const std::string& url);
    int Post(const std::string& url, const std::string& body);

    int GetStatus() const { return status_; }
    std::string GetBody() const { return body_; }
    // Whether the last request went out whole and no whole answer came back, so that the peer may
    // have taken it: a -1 for an answer cut off, closed, stalled, cancelled, past the deadline or
    // beyond the size limit, or a 0. False for a request that cannot have reached the peer (no
    // connection, a refused URL, the request not sent whole) and for every whole answer.
    bool AnswerLost() const { return answerLost_; }

private:
    std::multimap<std::string, std::string> headers_;
    std::string body_;
    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    int status_ = 0;
    bool answerLost_ = false;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    const std::atomic<bool>* cancel_ = nullptr;
    HttpRequestContext* context_ = nullptr;
};

}  // namespace velnor::zelvik
