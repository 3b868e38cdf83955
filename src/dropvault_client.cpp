/*
 * Wraps the trust center's XML-RPC calls. Each public call copies the URI and session it needs
 * from the mutex-guarded fields and builds the request text with RequestText. It then hands that
 * text to Post, which sends one HTTP POST through the proxy taken from the security client and
 * turns a fault struct, recognised by IsFault, into an exception. Connect has to succeed before
 * uploads and response reads, because it fills the session and the write and reader URIs;
 * SetConnectionUri empties them again. Write also records, under the lock, whether its messages
 * reported an error and whether a failed upload may still have arrived.
 */
#include "dropvault_client.h"

#include <cctype>

#include "hin_client.h"
#include "http_client.h"
#include "log/log.h"
#include "secret_mask.h"

namespace velnor::zelvik {

namespace {

// The trust center's levels, classes and origins; unknown values fall back as the engine expects.
int KnownLevel(int level) {
    // Only the four listed levels pass through unchanged; every other value becomes mlError.
    return level == mlDebug || level == mlInfo || level == mlWarning || level == mlFatal ? level : mlError;
}

// The range includes both ends, mcAsas and mcCount; a class outside it becomes mcSystem.
int KnownClass(int msgClass) { return msgClass >= mcAsas && msgClass <= mcCount ? msgClass : mcSystem; }

// Origins outside moPChecker..moPWriter, both ends included, become moPReader.
int KnownOrigin(int origin) { return origin >= moPChecker && origin <= moPWriter ? origin : moPReader; }

// Copies of members of a struct answer; a missing member or one that is no text throws
// kXmlRpcInvalidTypeConversion.
std::string TextMember(const XmlRpcStruct& members, const char* name) { return members.Get(name).AsString(); }

}  // namespace

// The proxy is copied here only, so later changes in the security client are not seen. Without a
// security client the host stays empty and the port 0.
DropvaultClient::DropvaultClient(std::shared_ptr<SecurityClient> securityClient, const std::string& connectionUri)
    : securityClient_(std::move(securityClient)), connectionUri_(connectionUri) {
    if (securityClient_) {
        proxyHost_ = securityClient_->GetProxyHost();
        proxyPort_ = securityClient_->GetProxyPort();
    }
}

// The flag uploadMayHaveArrived_ is not reset here; it keeps the value left by the last Write.
void DropvaultClient::SetConnectionUri(const std::string& uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    connectionUri_ = uri;
    writeUri_.clear();
    readerUri_.clear();
    sessionId_.clear();
    writeError_ = false;
}

// Connected only means that a session id is held; no request is made to check it.
bool DropvaultClient::IsConnected() const { return !SessionId().empty(); }

bool DropvaultClient::HasWriteError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeError_;
}

bool DropvaultClient::UploadMayHaveArrived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploadMayHaveArrived_;
}

std::string DropvaultClient::SessionId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionId_;
}

common::RuntimeException DropvaultClient::RequestFailure(const std::string& body) {
    return common::RuntimeException("DropvaultClient::SendRequest: xmlrpc fault", body, 0);
}

// Both out flags start false so that every path leaves them set. For a 200 answer, answerLost is
// set true before parsing; a parse that throws leaves it true, and a parse that succeeds resets it
// to false.
XmlRpcValue DropvaultClient::Post(const std::string& url, const std::string& requestText, bool* answerLost,
                                  bool* answerFault) {
    std::string body;
    XmlRpcValue result;
    if (answerLost) *answerLost = false;
    if (answerFault) *answerFault = false;
    try {
        HttpClient client;
        client.SetProxyHost(proxyHost_);
        client.SetProxyPort(proxyPort_);
        // No socket time-out of its own: the transport's inactivity limit still ends a stalled or
        // trickling call.
        HttpClient::SetTimeout(0);
        client.SetHeader("Content-type", "text/xml");
        client.SetHeader("Accept", "*/*");
        const int status = client.Post(url, requestText);
        body = client.GetBody();
        if (status != 200) {
            if (answerLost) *answerLost = client.AnswerLost();
            VLOG_ERROR << "[DropvaultClient::SendRequest][code: " << status << ": response: " << body << "]";
            // A non-200 status is returned, not thrown; Write tells this value apart from a real
            // answer by its type.
            return XmlRpcValue(0);
        }
        // A whole answer that cannot be read says nothing of what the trust center did.
        if (answerLost) *answerLost = true;
        XmlRpcInputStream in(body);
        XmlRpcResponse response;
        response.Read(in);
        result = response.Value();
        if (answerLost) *answerLost = false;
    } catch (...) {
        // Every exception inside the try, from the HTTP client or the parser, becomes the same
        // RuntimeException carrying the body read so far.
        throw RequestFailure(body);
    }
    // The fault check sits outside the try, so its throw is not wrapped a second time and
    // answerLost stays false: a fault is a whole answer.
    if (IsFault(result)) {
        std::string text;
        int32_t code;
        {
            // IsFault stored the text and code under the lock; they are copied back under it
            // because another thread's call may overwrite them.
            std::lock_guard<std::mutex> lock(mutex_);
            text = faultText_;
            code = faultCode_;
        }
        VLOG_ERROR << "[DropvaultClient::SendRequest][xmlrpc fault: " << code << " (" << text << ")]";
        if (answerFault) *answerFault = true;
        throw RequestFailure(body);
    }
    return result;
}

// A fault is recognised only by its shape: a struct with exactly two members named faultString and
// faultCode, in either order. Any other member count or any other names make it an ordinary
// answer.
bool DropvaultClient::IsFault(const XmlRpcValue& value) {
    if (value.Type() != XmlRpcType::Struct) return false;
    const XmlRpcStruct& members = value.AsStruct();
    if (members.Size() != 2) return false;
    const std::string& first = members[0].name;
    const std::string& second = members[1].name;
    if (!((first == "faultString" && second == "faultCode") || (first == "faultCode" && second == "faultString")))
        return false;

    // The lock is taken only after the shape checks, so ordinary answers never touch the shared
    // fault fields.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        faultText_ = TextMember(members, "faultString");
    } catch (const char*) {
        // A member of the wrong type leaves the previous text.
    }
    // A faultCode that is not an int also keeps the previous code, so the logged code may belong
    // to an earlier fault.
    try {
        faultCode_ = members.Get("faultCode").AsInt();
    } catch (const char*) {
    }
    return true;
}

// A RuntimeException from SendRequest passes to the caller. Only a const char* thrown while
// reading the answer is logged and turned into false.
bool DropvaultClient::Connect(const std::string& product, const std::string& edition) {
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uri = connectionUri_;
    }
    XmlRpcValue answer = SendRequest(uri, "zelvik.session.new", "S:sss", product, edition, "Dropvault");
    try {
        const XmlRpcStruct& members = answer.AsStruct();
        // Exactly three members are needed; an answer with a fourth member is refused even when
        // session, url and url2 are all present.
        if (members.Size() != 3) return false;
        // Stored one by one: a later member that fails leaves the earlier ones in place.
        std::string session = TextMember(members, "session");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sessionId_ = session;
        }
        std::string writeUri = TextMember(members, "url");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writeUri_ = writeUri;
        }
        std::string readerUri = TextMember(members, "url2");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readerUri_ = readerUri;
        }
        // Passwords in both URIs are masked before they are logged.
        VLOGF(log::kDebug, "[DropvaultClient::Connect][write_uri: %s][reader_uri_: %s]",
              MaskUrlPasswords(writeUri).c_str(), MaskUrlPasswords(readerUri).c_str());
        return true;
    } catch (const char* text) {
        VLOG_ERROR << "[DropvaultClient::Connect][SendRequest failed: " << text << "]";
        return false;
    }
}

void DropvaultClient::Close() {
    std::string session;
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session = sessionId_;
        uri = connectionUri_;
    }
    // Without a session no request is made at all.
    if (session.empty()) return;
    // Let go whatever the answer: a session whose close was refused (one the trust center forgot,
    // an answer that is no XML-RPC) is not used again; the next upload opens a new one.
    const auto forget = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sessionId_ == session) sessionId_.clear();
    };
    try {
        SendRequest(uri, "zelvik.session.close", "b:s", session);
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void DropvaultClient::DropSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId_.clear();
}

// Upper-cases the language byte by byte ("de" becomes "DE") and always asks for the win32/i386
// build. Unlike Connect, errors from reading the answer pass to the caller.
std::shared_ptr<VersionInfo> DropvaultClient::QueryNewVersion(const std::string& buildId, const std::string& language) {
    std::string capitals = language;
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uri = connectionUri_;
    }
    XmlRpcValue answer = SendRequest(uri, "zelvik.querynewversion2", "S:ssss", "win32", "i386", buildId, capitals);
    const XmlRpcStruct& members = answer.AsStruct();
    if (members.Size() != 3) return nullptr;
    auto version = std::make_shared<VersionInfo>();
    version->currentVersion = TextMember(members, "currentVersion");
    version->url = TextMember(members, "url");
    version->info = TextMember(members, "info");
    return version;
}

// The answer is cached in minVersion_. The check and the request happen outside the lock, so two
// threads that both find no record both ask, and the record stored last stays.
std::shared_ptr<VersionInfo> DropvaultClient::QueryMinVersion() {
    std::string uri;
    std::shared_ptr<VersionInfo> record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uri = connectionUri_;
        record = minVersion_;
    }
    VLOG_DEBUG << "[DropvaultClient::QueryMinVersion][connection_uri_=" << MaskUrlPasswords(uri) << "]";
    if (!record) {
        XmlRpcValue answer = SendRequest(uri, "zelvik.queryminversion", "S:");
        try {
            const XmlRpcStruct& members = answer.AsStruct();
            if (members.Size() != 2) return nullptr;
            auto made = std::make_shared<VersionInfo>();
            made->minDate = TextMember(members, "minDate");
            made->minVer = TextMember(members, "minVer");
            std::lock_guard<std::mutex> lock(mutex_);
            minVersion_ = made;
            record = made;
        } catch (const char* text) {
            VLOG_ERROR << "[DropvaultClient::QueryMinVersion][SendRequest failed: " << text << "]";
            return nullptr;
        }
    }
    // A fresh copy is returned so that callers cannot change the cached record.
    auto copy = std::make_shared<VersionInfo>();
    copy->minDate = record->minDate;
    copy->minVer = record->minVer;
    return copy;
}

// An empty filter makes at(0) throw std::out_of_range. The reader URI is used as it stands, so it
// stays empty until Connect has filled it; no session is checked.
std::shared_ptr<std::vector<std::string>> DropvaultClient::EnumResponses(const std::string& product,
                                                                         const std::string& edition,
                                                                         const std::string& filter) {
    const bool all = filter.at(0) == '*';
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        uri = readerUri_;
    }
    XmlRpcValue answer = all ? SendRequest(uri, "zelvik.replyvault.enum", "A:ss", product, edition)
                             : SendRequest(uri, "zelvik.replyvault.enum2", "A:sss", product, edition, filter);
    auto names = std::make_shared<std::vector<std::string>>();
    // Each element must be text; an element that is not passes the AsString exception to the
    // caller.
    for (const XmlRpcValue& name : answer.AsArray()) names->push_back(name.AsString());
    return names;
}

std::string DropvaultClient::ReadResponse(const std::string& product, const std::string& edition,
                                          const std::string& name, bool flag) {
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns while still holding the lock; no request is made in this case.
        if (sessionId_.empty()) return "";
        uri = readerUri_;
    }
    XmlRpcValue answer = SendRequest(uri, "zelvik.replyvault.read", "s:sssb", product, edition, name, flag);
    return answer.AsString();
}

// writeError_ starts true, so an early return or a throw leaves HasWriteError reporting a failure.
// Only an answer read whole as messages sets writeError_ from those messages.
std::vector<std::shared_ptr<LogMessage>> DropvaultClient::Write(const std::string& document, bool base64) {
    std::vector<std::shared_ptr<LogMessage>> messages;
    std::string session;
    std::string uri;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        writeError_ = true;
        uploadMayHaveArrived_ = false;
        session = sessionId_;
        uri = writeUri_;
    }
    // Without a session nothing is sent; the upload is then marked as failed and as unable to have
    // arrived.
    if (session.empty()) return messages;

    // Stored however Write ends, a throw included.
    bool mayHaveArrived = false;
    // The guard is declared before the lock taken at the end of Write. It is therefore destroyed
    // after that lock is released, and its own lock_guard cannot block on the non-recursive mutex.
    struct StoreAtEnd {
        DropvaultClient& client;
        const bool& mayHaveArrived;
        ~StoreAtEnd() {
            std::lock_guard<std::mutex> lock(client.mutex_);
            client.uploadMayHaveArrived_ = mayHaveArrived;
        }
    } storeAtEnd{*this, mayHaveArrived};

    const std::string text(document.c_str());  // up to the first zero byte
    // With base64, the text goes out through write2 under the 'B' signature; otherwise it goes out
    // as a plain string.
    const std::string request = base64 ? RequestText("zelvik.dropvault.write2", "S:sB", session, text)
                                       : RequestText("zelvik.dropvault.write", "S:ss", session, text);
    XmlRpcValue answer;
    bool fault = false;
    try {
        // Post writes both flags before it throws, so they are valid in the catch below.
        answer = Post(uri, request, &mayHaveArrived, &fault);
    } catch (...) {
        // Only a fault drops the session; a lost or unreadable answer keeps it. A session replaced
        // meanwhile by another thread is not cleared.
        if (fault) {
            VLOG_WARN << "[DropvaultClient::Write][the upload was refused with a fault; the session is dropped]";
            std::lock_guard<std::mutex> lock(mutex_);
            if (sessionId_ == session) sessionId_.clear();
        }
        throw;
    }
    // A failed HTTP status comes back as a boolean.
    if (answer.Type() == XmlRpcType::Boolean) return messages;

    // Until the answer is read whole as messages, it tells nothing of the document.
    mayHaveArrived = true;

    bool writeError = false;
    // A throw from AsArray or AsInt passes to the caller with mayHaveArrived already true, so a
    // wrongly shaped answer leaves the upload marked as possibly arrived.
    for (const XmlRpcValue& element : answer.AsArray()) {
        const XmlRpcArray& items = element.AsArray();
        // An element without exactly six items is skipped without a message.
        if (items.Size() != 6) continue;
        auto message = std::make_shared<LogMessage>();
        message->level = KnownLevel(items[0].AsInt());
        message->msgClass = KnownClass(items[1].AsInt());
        message->origin = KnownOrigin(items[2].AsInt());
        message->code = items[3].AsInt();
        message->fileName = items[4].AsString();
        message->message = items[5].AsString();
        // Only module-class messages with a level above mlWarning mark the upload as failed.
        if (message->msgClass == mcModule && message->level > mlWarning) writeError = true;
        messages.push_back(std::move(message));
    }
    // Cleared only for an answer that could be read whole: an answer of the wrong shape keeps
    // the upload marked as failed. A whole answer without any message neither took nor refused
    // the document.
    mayHaveArrived = messages.empty();
    // writeError_ is written here, and only after the whole answer has been read.
    std::lock_guard<std::mutex> lock(mutex_);
    writeError_ = writeError;
    return messages;
}

}  // namespace velnor::zelvik
