/*
 * Sends one HTTP request at a time through the transport library and keeps the status and body of
 * its answer. Headers gathered by SetHeader are joined into one block for each request, and the
 * content type is taken out of that block and used once. The proxy is applied to the whole
 * process, and it is also passed in the request options together with the deadline, the cancel
 * flag and the answer-lost flag. The transport context lives only inside SendMethod, where a guard
 * closes it on every way out.
 */
#include "http_client.h"

#include "common/exception.h"
#include "log/log.h"
#include "nanohttp/nanohttp.h"

namespace velnor::zelvik {

namespace {
// Bytes per read call; the answer is appended piece by piece, so its size is not bounded by this.
constexpr int kReadPiece = 1024;
}

HttpClient::HttpClient() = default;

HttpClient::HttpClient(const std::string& proxyHost, uint16_t proxyPort) : proxyHost_(proxyHost), proxyPort_(proxyPort) {}

HttpClient::~HttpClient() {
    if (context_) HttpTransportClose(context_);
}

// This is a static, process-wide setting, so it affects requests that other HttpClient objects
// have already configured.
void HttpClient::SetTimeout(int seconds) { xmlNanoHTTPSetTimeout(seconds); }

void HttpClient::SetHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void HttpClient::SetProxyHost(const std::string& host) {
    proxyHost_ = host;
    SetProxy();
}

void HttpClient::SetProxyPort(uint16_t port) {
    proxyPort_ = port;
    SetProxy();
}

void HttpClient::SetProxy() {
    VLOGF(log::kDebug, "[HttpClient::SetProxy][host=%s, port=%d]", proxyHost_.c_str(), static_cast<int>(proxyPort_));
    // A host without a port, or a port without a host, turns the proxy off rather than
    // half-applying it.
    if (proxyHost_.empty() || proxyPort_ == 0) {
        HttpTransportSetProxy(nullptr);
        return;
    }
    const std::string url = "http://" + proxyHost_ + ":" + std::to_string(proxyPort_) + "/";
    HttpTransportSetProxy(url.c_str());
}

int HttpClient::SendMethod(const std::string& method, const std::string& url, const std::string& body) {
    // Reset first, so AnswerLost describes this call even when it throws on an empty URL.
    answerLost_ = false;
    if (url.empty()) throw common::RuntimeException("HttpClient::SendMethod: url is not defined", 0);

    std::string contentType;
    // Only the first entry of that exact name is taken and erased; a second "Content-type" added
    // earlier stays and goes out as an ordinary header line.
    auto typeEntry = headers_.lower_bound("Content-type");
    if (typeEntry != headers_.end() && typeEntry->first == "Content-type") {
        contentType = typeEntry->second;
        headers_.erase(typeEntry);
    }
    std::string extraHeaders;
    // For example, {"Accept": "x"} gives "Accept: x\r\n". These headers are never cleared, so they
    // repeat on every later request.
    for (const auto& [name, value] : headers_) extraHeaders += name + ": " + value + "\r\n";

    // The options below carry this object's proxy as well, so the request keeps it even if another
    // object changes the process proxy meanwhile.
    SetProxy();
    HttpRequestOptions options;
    if (!proxyHost_.empty() && proxyPort_ != 0) {
        options.proxyHost = proxyHost_;
        options.proxyPort = proxyPort_;
    }
    options.deadline = deadline_;
    options.cancel = cancel_;
    options.answerLost = &answerLost_;
    context_ = HttpTransportRequestWith(options, url.c_str(), method.empty() ? nullptr : method.c_str(), body.data(),
                                        body.size(), contentType.empty() ? nullptr : contentType.c_str(),
                                        extraHeaders.c_str());
    // Closes the context on every path, exceptions included, and nulls context_ so the destructor
    // does not close it a second time.
    struct CloseAtEnd {
        HttpRequestContext*& context;
        ~CloseAtEnd() {
            HttpTransportClose(context);
            context = nullptr;
        }
    } closeAtEnd{context_};

    status_ = HttpTransportReturnCode(context_);
    // No status line understood (the peer closed without answering, or spoke no HTTP).
    if (status_ == 0) answerLost_ = true;
    if (status_ > 0) {
        std::string answer;
        char piece[kReadPiece];
        int count;
        while ((count = HttpTransportRead(context_, piece, kReadPiece)) > 0) answer.append(piece, static_cast<size_t>(count));
        // A negative read means the body failed part-way, so the partial answer is dropped and the
        // earlier body stays.
        if (count < 0) {
            // The answer failed (short, oversized, stalled, cancelled): the transport has logged why.
            status_ = -1;
            answerLost_ = true;
        } else {
            body_ = std::move(answer);
        }
    }
    return status_;
}

int HttpClient::Get(const std::string& url) { return SendMethod("GET", url, ""); }

int HttpClient::Post(const std::string& url, const std::string& body) { return SendMethod("POST", url, body); }

}  // namespace velnor::zelvik
