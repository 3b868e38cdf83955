/*
 * Finds and drives a local client process through its HTTP API. LoadWithin first probes a port's
 * status path; when nothing answers, it runs the command named by HIN_CLIENT_INFO to learn the API
 * port, then starts that command detached and probes again until it answers, the deadline passes
 * or cancel_ is set. Each successful probe stores the port in apiPort_ and the shared base URL
 * kHinApiBaseUrl, which ApiGet and ApiPost use for version, logins, proxy port, connection state
 * and login. The hin helpers pull element text out of answers by plain substring search. Cancel
 * sets cancel_ under cancelMutex_ and wakes every waiter, so waits in load and login end early.
 */
#include "hin_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "common/exception.h"
#include "common/known_folders.h"
#include "common/string_util.h"
#include "http_client.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "secret_mask.h"
#include "step_semaphore.h"

namespace velnor::zelvik {

// Starts at the default port. Probe replaces it on every success, and LoadWithin replaces it once
// the start command reports a port.
SharedText kHinApiBaseUrl(HinApiUrl(kHinDefaultApiPort));

std::string HinApiUrl(uint16_t port) {
    return std::string("http://") + kHinLoopbackHost + ":" + std::to_string(port) + "/clientapi";
}

namespace {

// Caps the captured output of the start command; LoadWithin accepts only 1 to 6 bytes of it.
constexpr std::size_t kMaxPortAnswerBytes = 1024;

struct ApiAnswer {
    int status = -1;
    std::string body;
    // Only 2xx counts. ApiRequest stores -1 when the client threw, so a failed request is never a
    // success.
    bool Succeeded() const { return status >= 200 && status <= 299; }
};

// What may end an API request early: a deadline and a cancel flag.
struct RequestBounds {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    const std::atomic<bool>* cancel = nullptr;
};

// One API request on a new HttpClient without proxy and headers.
ApiAnswer ApiRequest(const std::string& url, const std::string* postBody, const RequestBounds& bounds = {}) {
    // Any exception from the HTTP client becomes status -1. The body stays empty, because it is
    // assigned only after Post or Get returns.
    ApiAnswer answer;
    try {
        HttpClient client;
        client.SetDeadline(bounds.deadline);
        client.SetCancelFlag(bounds.cancel);
        answer.status = postBody ? client.Post(url, *postBody) : client.Get(url);
        answer.body = client.GetBody();
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[HinClient::ApiRequest][" << e.DisplayText() << "]";
        answer.status = -1;
    } catch (const std::exception& e) {
        VLOG_ERROR << "[HinClient::ApiRequest][" << e.what() << "]";
        answer.status = -1;
    }
    return answer;
}

// Why the start command gave no port: how it ended and the last line it wrote on standard error.
void LogFailedStart(const platform::CaptureResult& answer) {
    // The first case that applies is used, in this order: not started, killed, signal, exit code.
    // A run with started true, killed false and exitSignal 0 reports its exit code.
    std::string ending;
    if (!answer.started)
        ending = "could not be run";
    else if (answer.killed)
        ending = "killed at the deadline";
    else if (answer.exitSignal != 0)
        ending = "ended by signal " + std::to_string(answer.exitSignal);
    else
        ending = "exit status " + std::to_string(answer.exitCode);
    VLOG_ERROR << "[HinClient::Load][start command failed: " << ending << "][last error line: "
               << MaskSecrets(answer.lastErrorLine) << "]";
}

// The path is appended to the current base URL, so a call before any successful probe goes to the
// default port.
ApiAnswer ApiGet(const std::string& path, const RequestBounds& bounds = {}) {
    return ApiRequest(kHinApiBaseUrl.Get() + path, nullptr, bounds);
}

ApiAnswer ApiPost(const std::string& path, const std::string& body, const RequestBounds& bounds = {}) {
    return ApiRequest(kHinApiBaseUrl.Get() + path, &body, bounds);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

namespace hin {

// Finds the first "<tag>" at or after from and the first "</tag>" after it. Attributes and nesting
// are not handled. For "<v>1.2</v>" and tag "v": openAt 0, start 3, closeAt 6, result "1.2".
// contentStart is written only on a match.
std::optional<std::string> FindElement(const std::string& text, const std::string& tag, std::size_t from,
                                       std::size_t* contentStart) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    if (from > text.size()) return std::nullopt;
    std::size_t openAt = text.find(open, from);
    if (openAt == std::string::npos) return std::nullopt;
    std::size_t start = openAt + open.size();
    std::size_t closeAt = text.find(close, start);
    if (closeAt == std::string::npos) return std::nullopt;
    if (contentStart) *contentStart = start;
    return text.substr(start, closeAt - start);
}

// Collects the text of every "<tag>...</tag>" pair in order of appearance; the result is empty
// when there is none.
std::vector<std::string> AllElements(const std::string& text, const std::string& tag) {
    std::vector<std::string> result;
    std::size_t from = 0;
    std::size_t start = 0;
    while (auto value = FindElement(text, tag, from, &start)) {
        result.push_back(*value);
        // The next search starts at the content of the last match, which lies past its opening
        // tag, so the same element is never found twice.
        from = start;
    }
    return result;
}

// Skips leading whitespace, reads decimal digits and ignores what follows. "8080\n" gives 8080.
// "70000" is rejected once the value passes 65535, so unsigned long never overflows. Text with no
// digits gives nothing.
std::optional<uint16_t> ParsePort(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    unsigned long value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
        if (value > 65535) return std::nullopt;
    }
    // Port 0 names no port: a proxy "on port 0" would mean no proxy at all.
    if (digits == 0 || value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Cuts at the first space, or else at the first '('. "abc (x)" and "abc(x)" both give "abc". With
// neither mark, cut is npos and the whole login is returned.
std::string BareLoginName(const std::string& login) {
    std::size_t cut = login.find(' ');
    if (cut == std::string::npos) cut = login.find('(');
    return login.substr(0, cut);
}

// Keeps ASCII letters, digits and -._~ as they are and percent-encodes every other byte, high
// nibble first. '@' (0x40) becomes "%40".
std::string FormEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::string UrlHost(const std::string& url) {
    std::size_t mark = url.find_first_of(":/");
    std::size_t start = mark == std::string::npos ? 0 : mark + 3;
    if (start >= url.size()) return {};
    std::size_t end = url.find_first_of("?/", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace hin

// The whitelist lives under the app data folder. The load runs within the shorter of the two
// deadlines and with forRequest false, so a pending request cancel is not taken over.
HinClient::HinClient(HinClientTiming timing) : timing_(std::move(timing)) {
    whitelistPath_.Assign(common::GetAppDataFolder(), true);
    whitelistPath_.PushDirectory("HIN");
    whitelistPath_.PushDirectory("HIN Client");
    whitelistPath_.SetFileName("whitelist.txt");
    apiPort_ = timing_.apiPort;
    LoadWithin(std::min(timing_.loadDeadline, timing_.creationLoadDeadline), false);
}

bool HinClient::Load() { return LoadWithin(timing_.loadDeadline, true); }

bool HinClient::LoadWithin(std::chrono::milliseconds limit, bool forRequest) {
    VLOG_DEBUG << "[HinClient::Load]";
    // Cleared first, then the request's cancel taken over: a Cancel that came before this load
    // began (it sets the request's flag before it reaches the clients) is never lost.
    cancel_ = false;
    if (forRequest && CancelRequested) cancel_ = true;
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    // The configured port, or the last one that answered, is probed first.
    const uint16_t port = apiPort_;
    const char* info = std::getenv("HIN_CLIENT_INFO");
    if (!info) {
        VLOG_ERROR << "[HinClient::Load][missing env variable: HIN_CLIENT_INFO]";
        return false;
    }
    auto cancelled = [this] {
        if (!cancel_) return false;
        VLOG_DEBUG << "[HinClient::Load][cancelled]";
        return true;
    };
    // The command is converted from the OS's encoding; " -clientapiport" is appended to it for the
    // port query.
    const std::string command = platform::FromOsName(info);
    if (Probe(port, deadline, &cancel_)) {
        VLOG_DEBUG << "[HinClient::Load][is HIN-Client is running]";
        return true;
    }
    VLOG_DEBUG << "[HinClient::Load][is HIN-Client is not running]";
    if (cancelled()) return false;

    VLOG_DEBUG << "[HinClient::Load][starting HIN-Client process]";
    // The query gets the smaller of portQueryDeadline and the time left. The floor at zero keeps
    // an already passed deadline from giving a negative wait.
    const auto untilDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    platform::CaptureResult answer = platform::RunAndCapture(
        command + " -clientapiport", kMaxPortAnswerBytes,
        std::max(std::chrono::milliseconds(0), std::min(timing_.portQueryDeadline, untilDeadline)));
    const std::size_t size = answer.output.size();
    // Valid output is one to five digits plus at most one trailing character, such as a newline.
    if (size < 1 || size > 6) {
        VLOGF(log::kError, "[HinClient::Load][pipe content has incorrect size=%d, expected 1 < n < 7 ]",
              static_cast<int>(size));
        LogFailedStart(answer);
        return false;
    }
    std::optional<uint16_t> realPort = hin::ParsePort(answer.output);
    if (!realPort) {
        VLOG_ERROR << "[HinClient::Load][real api port coudn't parsed from pipe content]";
        LogFailedStart(answer);
        return false;
    }
    VLOG_DEBUG << "[HinClient::Load][real api port=" << *realPort << "]";
    // The base URL moves to the reported port before that port answers, so later API calls use it
    // even if every probe below fails.
    kHinApiBaseUrl.Set(HinApiUrl(*realPort));

    auto timeLeft = [deadline] { return std::chrono::steady_clock::now() < deadline; };
    // There are at most two rounds (retry 1, then 0). Each round probes, starts the command
    // detached, then runs up to 30 waits, each followed by a probe. A failed start ends the load
    // at once.
    for (int retry = 1; retry >= 0 && timeLeft() && !cancelled(); --retry) {
        VLOGF(log::kDebug, "[HinClient::Load][wait for HIN-Client][retry=%d]", retry);
        if (Probe(*realPort, deadline, &cancel_)) return true;
        if (cancelled()) break;
        if (!startDetached(command)) return false;
        for (int wait = 0; wait < 30 && timeLeft(); ++wait) {
            if (!WaitForStart(deadline)) break;
            if (Probe(*realPort, deadline, &cancel_)) return true;
        }
    }
    VLOG_DEBUG << "[HinClient::Load][return rc=false]";
    return false;
}

// Returns false when the deadline has passed or on cancel. The wait is min(startWait, time left).
// With timing_.sleep set, the sleep cannot be interrupted, and cancel is checked only afterwards.
bool HinClient::WaitForStart(Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto wait = std::min(timing_.startWait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!timing_.sleep) return WaitUnlessCancelled(now + wait);
    timing_.sleep(wait);
    return !cancel_;
}

bool HinClient::WaitUnlessCancelled(Deadline until) {
    std::unique_lock<std::mutex> lock(cancelMutex_);
    // wait_until returns the predicate's value, true once cancel_ is set. The negation is
    // therefore true only when the whole wait passed without a cancel.
    return !cancelSignal_.wait_until(lock, until, [this] { return cancel_.load(); });
}

bool HinClient::startDetached(const std::string& command) {
    VLOG_DEBUG << "[HinClient::startDetached][" << MaskSecrets(command) << "]";
    return platform::StartDetached(command);
}

// Probes without a deadline or a cancel flag.
bool HinClient::IsRunning(uint16_t port) { return Probe(port, Deadline::max()); }

bool HinClient::Probe(uint16_t port, Deadline deadline, const std::atomic<bool>* cancel) {
    VLOGF(log::kDebug, "[HinClient::IsRunning][enter port=%d]", port);
    const std::string url = HinApiUrl(port);
    RequestBounds bounds;
    // Deadline::max means no bound, so the request's deadline stays unset.
    if (deadline != Deadline::max()) bounds.deadline = deadline;
    bounds.cancel = cancel;
    ApiAnswer answer = ApiRequest(url + kHinStatusPath, nullptr, bounds);
    bool running = answer.Succeeded();
    if (!running) {
        VLOGF(log::kError, "[HinClient::IsRunning][http code=%d][error msg=%s]", answer.status, answer.body.c_str());
    } else {
        // Only a success records the port and the base URL that later calls use.
        apiPort_ = port;
        kHinApiBaseUrl.Set(url);
    }
    VLOGF(log::kDebug, "[HinClient::IsRunning][return rc=%d]", running ? 1 : 0);
    return running;
}

std::string HinClient::GetVersion() {
    std::string result;
    ApiAnswer answer = ApiGet(kHinStatusPath);
    // Uses the first <version> element; without one, the result is the prefix alone.
    if (answer.Succeeded()) result = "HIN Client V" + hin::FindElement(answer.body, "version").value_or("");
    VLOG_DEBUG << "[HinClient::GetVersion][return version=" << result << "]";
    return result;
}

std::vector<std::string> HinClient::GetLogins() {
    std::vector<std::string> logins;
    ApiAnswer answer = ApiGet(kHinIdentitiesPath);
    // Every <name> element of the answer, in order; the list is empty when the request fails.
    if (answer.Succeeded()) logins = hin::AllElements(answer.body, "name");
    VLOG_DEBUG << "[HinClient::GetLogins][return logins count=" << logins.size() << "]";
    return logins;
}

uint16_t HinClient::GetProxyPort() {
    uint16_t port = kHinDefaultProxyPort;
    ApiAnswer answer = ApiGet(kHinStatusPath);
    if (answer.Succeeded()) {
        // Keeps the default when there is no httpPort element or ParsePort rejects it (no digits,
        // zero, over 65535).
        if (auto text = hin::FindElement(answer.body, "httpPort")) port = hin::ParsePort(*text).value_or(port);
    }
    VLOG_DEBUG << "[HinClient::GetProxyPort][httpPort=" << port << "]";
    return port;
}

std::string HinClient::GetProxyHost() { return kHinLoopbackHost; }

bool HinClient::HasConnection() {
    bool connected = false;
    ApiAnswer answer = ApiGet(kHinStatusPath);
    // True only when the first <connected> element is exactly "true".
    if (answer.Succeeded()) connected = hin::FindElement(answer.body, "connected") == std::optional<std::string>("true");
    VLOG_DEBUG << "[HinClient::GetProxyPort][HasConnection=" << (connected ? 1 : 0) << "]";
    return connected;
}

bool HinClient::authenticated(const std::string& answer, const std::string& name) {
    std::size_t nameStart = 0;
    bool result = false;
    // Only the first <name> is compared. On a match, the first <authenticated> after that name's
    // content decides. "<name>a</name><authenticated>true</authenticated>" with name "a" gives
    // true.
    if (hin::FindElement(answer, "name", 0, &nameStart) == std::optional<std::string>(name))
        result = hin::FindElement(answer, "authenticated", nameStart) == std::optional<std::string>("true");
    VLOG_DEBUG << "[HinClient::authenticated][login=" << name << ": authenticated=" << (result ? 1 : 0) << "]";
    return result;
}

bool HinClient::Login(const std::string& login) {
    // Cleared at the start, so only a Cancel made during this login ends it. All requests share
    // one deadline.
    cancel_ = false;
    const Deadline deadline = std::chrono::steady_clock::now() + timing_.loginDeadline;
    const RequestBounds bounds{deadline, &cancel_};
    const std::string name = hin::BareLoginName(login);
    ApiAnswer active = ApiGet(kHinActiveIdentityPath, bounds);
    if (!active.Succeeded()) return false;
    if (authenticated(active.body, name)) return true;

    const ApiAnswer request =
        ApiPost(kHinActiveIdentityPath, "name=" + hin::FormEncode(name) + "&authenticate=true", bounds);
    if (!request.Succeeded()) {
        VLOGF(log::kError, "[HinClient::Login][login refused][http code=%d][error msg=%s]", request.status,
              request.body.c_str());
        return false;
    }
    // Polls at most 120 times, loginPoll apart, stopping on cancel or at the deadline.
    for (int poll = 0; poll < 120; ++poll) {
        if (cancel_ || !WaitForLoginPoll(deadline)) break;
        active = ApiGet(kHinActiveIdentityPath, bounds);
        if (active.Succeeded() && authenticated(active.body, name)) return true;
    }
    return false;
}

bool HinClient::WaitForLoginPoll(Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const Deadline pollEnd = std::min(deadline, std::chrono::steady_clock::now() + timing_.loginPoll);
    // False when the wait was cancelled or the deadline was reached by its end.
    return WaitUnlessCancelled(pollEnd) && std::chrono::steady_clock::now() < deadline;
}

void HinClient::Cancel() {
    {
        // Setting the flag under cancelMutex_ keeps a waiter from missing the notify between
        // checking its predicate and blocking.
        std::lock_guard<std::mutex> lock(cancelMutex_);
        cancel_ = true;
    }
    cancelSignal_.notify_all();
}

bool HinClient::IsUrlSecure(const std::string& url) {
    // The host keeps any port, so "h:443" matches only a line "h:443".
    const std::string host = Lower(hin::UrlHost(url));
    bool secure = false;
    std::ifstream whitelist(platform::ToOsName(whitelistPath_.ToString()));
    std::string line;
    // Stops at the first matching line. A missing file leaves the URL not secure.
    while (!secure && whitelist && std::getline(whitelist, line)) {
        if (line.empty()) continue;
        common::Trim(line);
        if (line.empty()) continue;
        if (line.back() == '/') line.pop_back();
        line = Lower(line);
        // "*.b.org" matches hosts ending in ".b.org". A lone "*" leaves an empty suffix, which
        // every host ends with.
        if (!line.empty() && line.front() == '*')
            secure = EndsWith(host, line.substr(1));
        else
            secure = host == line;
    }
    VLOGF(log::kDebug, "[HinClient::IsUrlSecure][return rc=%d]", secure ? 1 : 0);
    return secure;
}

}  // namespace velnor::zelvik
