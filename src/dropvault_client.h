#pragma once
// The client of the trust center's XML-RPC interface: session, upload of invoices, the responses
// waiting for the practice and the client versions. Every call is one POST through the proxy of
// the security client.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/exception.h"
#include "xmlrpc.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

class SecurityClient;

// The answers of the two version queries; the fields the query does not fill stay empty.
struct VersionInfo {
    std::string currentVersion;
    std::string url;
    std::string info;
    std::string minDate;
    std::string minVer;
};

class DropvaultClient {
public:
    // Takes the proxy host and port from the security client, once.
    DropvaultClient(std::shared_ptr<SecurityClient> securityClient, const std::string& connectionUri);
    DropvaultClient(const DropvaultClient&) = delete;
    DropvaultClient& operator=(const DropvaultClient&) = delete;

    // A new trust center: no session, no write or reader URI, no write error. The minimum-version
    // record stays.
    void SetConnectionUri(const std::string& uri);
    bool IsConnected() const;
    bool HasWriteError() const;
    // After a Write that gave no messages or threw: whether the trust center may hold the document
    // all the same, because the request went out whole and no whole, readable answer came back
    // (cut off, closed, timed out, no HTTP, no XML-RPC, not the answer's shape, no message at
    // all). False when the upload cannot have reached it (no session, no connection, the request
    // not sent whole) and when it was refused with a whole answer (an HTTP error status, a fault).
    bool UploadMayHaveArrived() const;

    // Posts one call to url and returns its answer value: the boolean false for an HTTP status
    // other than 200. An unreadable answer or a fault answer throws common::RuntimeException
    // "DropvaultClient::SendRequest: xmlrpc fault" with the answer body.
    template <class... Args>
    XmlRpcValue SendRequest(const std::string& url, const std::string& method, const char* signature,
                            const Args&... args) {
        return Post(url, RequestText(method, signature, args...), nullptr);
    }

    // Opens a session; true when the answer carried one. A wrong answer shape is logged and
    // gives false.
    bool Connect(const std::string& product, const std::string& edition);
    // Ends the session held, if any. The session is let go also when the call fails (its
    // exception passes on).
    void Close();
    // Forgets the session held without a call to the trust center: the next upload opens a new one.
    void DropSession();
    // The newest client version for this build; none when the answer has another member count.
    std::shared_ptr<VersionInfo> QueryNewVersion(const std::string& buildId, const std::string& language);
    // The oldest client version still accepted, asked once per object.
    std::shared_ptr<VersionInfo> QueryMinVersion();
    // The names of the responses waiting; a filter beginning with '*' lists all.
    std::shared_ptr<std::vector<std::string>> EnumResponses(const std::string& product, const std::string& edition,
                                                            const std::string& filter);
    // The text of one response; "" without a session. The flag true acknowledges it.
    std::string ReadResponse(const std::string& product, const std::string& edition, const std::string& name,
                             bool flag);
    // Uploads one document and returns the trust center's messages about it. A fault answer also
    // drops the session (the trust center may no longer know it: a restart, an expiry).
    std::vector<std::shared_ptr<LogMessage>> Write(const std::string& document, bool base64);
    std::vector<std::shared_ptr<LogMessage>> Write(const std::string& document) { return Write(document, true); }

private:
    static common::RuntimeException RequestFailure(const std::string& body);
    template <class... Args>
    static std::string RequestText(const std::string& method, const char* signature, const Args&... args) {
        XmlRpcRequest request;
        std::string text;
        try {
            request.SetParams(method, signature, args...);
            request.Write(text);
        } catch (...) {
            throw RequestFailure("");
        }
        return text;
    }
    // answerLost, when given, tells whether the request went out whole without a whole, readable
    // answer (also when Post throws).
    // answerFault, when given, tells whether the answer was a fault.
    XmlRpcValue Post(const std::string& url, const std::string& requestText, bool* answerLost,
                     bool* answerFault = nullptr);
    // The answer is a fault struct; its text and code are then taken where they can be read.
    bool IsFault(const XmlRpcValue& value);
    std::string SessionId() const;

    std::string proxyHost_;
    uint16_t proxyPort_ = 0;
    std::shared_ptr<SecurityClient> securityClient_;

    // The engine's workers and the COM object share one client: the fields below are guarded;
    // no request is made while the lock is held.
    mutable std::mutex mutex_;
    std::string connectionUri_;
    std::string writeUri_;
    std::string readerUri_;
    std::string sessionId_;
    std::shared_ptr<VersionInfo> minVersion_;
    std::string faultText_;
    int32_t faultCode_ = 0;
    bool writeError_ = false;
    bool uploadMayHaveArrived_ = false;
};

}  // namespace velnor::zelvik
