// A scripted stand-in of the zelvik server for the desktop program's tests, served through the
// COM stand-in under the real class id. Its script (the file named by ZELVIK_UI_SCRIPT) has one
// entry per line, fields separated by '|':
//   prop|<name>|<text>                          a text property's value
//   list|<collection>|<item>|...                trustCenters or asasLogins offers these items
//                                               (none: asasLogins has no collection to give)
//   fail|<member>|<hresult in hex>              the member fails with that result
//   exit|<member>                               the process ends in the middle of the call
//   event|<method>|level|class|origin|code|file|text
//                                               fired in order from a worker after the call
//   wait|<method>|<path>                        the worker waits (at most a minute) for the file
//   hang|<member>|<path>[|<armed>]              the member answers only once the file exists (at
//                                               most a minute): a server that does not answer;
//                                               with <armed>, only calls made once that file exists
// Every call is appended to the file named by ZELVIK_UI_CALLS, a put as "put <name> <value>".
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "tests/mcom/contract_fakes.h"

namespace {

using namespace mcom;

struct ScriptedEvent {
    int32_t level, mclass, origin, code;
    std::string file, text;
    std::string gate;  // when set: wait for this file instead of firing
};

struct Script {
    std::map<std::string, std::string> props;
    std::map<std::string, std::vector<std::string>> lists;
    std::map<std::string, HRESULT> failures;
    std::map<std::string, bool> exits;
    struct Hang {
        std::string gate;
        std::string armed;  // empty: always
    };
    std::map<std::string, Hang> hangs;
    std::map<std::string, std::vector<ScriptedEvent>> events;
};

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar - start));
        if (bar == std::string::npos) return fields;
        start = bar + 1;
    }
}

Script LoadScript() {
    Script script;
    const char* path = std::getenv("ZELVIK_UI_SCRIPT");
    if (path == nullptr) return script;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = Split(line);
        if (f[0] == "prop" && f.size() >= 3) script.props[f[1]] = f[2];
        if (f[0] == "list" && f.size() >= 2) script.lists[f[1]].assign(f.begin() + 2, f.end());
        if (f[0] == "fail" && f.size() >= 3)
            script.failures[f[1]] = static_cast<HRESULT>(std::stoul(f[2], nullptr, 16));
        if (f[0] == "exit" && f.size() >= 2) script.exits[f[1]] = true;
        if (f[0] == "hang" && f.size() >= 3) script.hangs[f[1]] = {f[2], f.size() >= 4 ? f[3] : std::string()};
        if (f[0] == "wait" && f.size() >= 3) script.events[f[1]].push_back({0, 0, 0, 0, {}, {}, f[2]});
        if (f[0] == "event" && f.size() >= 8)
            script.events[f[1]].push_back(
                {std::stoi(f[2]), std::stoi(f[3]), std::stoi(f[4]), std::stoi(f[5]), f[6], f[7], {}});
    }
    return script;
}

// Waits (at most a minute) for the file to exist.
void WaitForFile(const std::string& path) {
    for (int i = 0; i < 6000 && ::access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void NoteCall(const std::string& name) {
    const char* path = std::getenv("ZELVIK_UI_CALLS");
    if (path == nullptr) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream(path, std::ios::app) << name << "\n";
}

class ScriptedZelvik : public fakes::Zelvik {
public:
    ScriptedZelvik() : script_(LoadScript()) {
        for (const auto& [name, value] : script_.props) text[name] = std::u16string(Bstr::FromAnsi(value).View());
        if (auto list = script_.lists.find("trustCenters"); list != script_.lists.end()) centers = list->second;
        if (auto list = script_.lists.find("asasLogins"); list != script_.lists.end()) logins = list->second;
    }

    void HangIfArmed(const std::string& name) const {
        auto hang = script_.hangs.find(name);
        if (hang == script_.hangs.end()) return;
        if (!hang->second.armed.empty() && ::access(hang->second.armed.c_str(), F_OK) != 0) return;
        WaitForFile(hang->second.gate);
    }

    HRESULT Run(const char* name) {
        NoteCall(name);
        if (script_.exits.count(name)) ::_exit(3);
        HangIfArmed(name);
        auto failure = script_.failures.find(name);
        if (failure != script_.failures.end()) return failure->second;
        auto events = script_.events.find(name);
        if (events == script_.events.end()) return S_OK;
        Ptr<IUnknown> self(static_cast<IZelvik*>(this));
        std::vector<ScriptedEvent> list = events->second;
        std::thread([this, self, list] {
            for (const ScriptedEvent& e : list) {
                if (!e.gate.empty()) {
                    for (int i = 0; i < 6000 && ::access(e.gate.c_str(), F_OK) != 0; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                Bstr file = Bstr::FromAnsi(e.file);
                Bstr msg = Bstr::FromAnsi(e.text);
                Fire(static_cast<tagMsgLevel>(e.level), static_cast<tagMsgClass>(e.mclass),
                     static_cast<tagMsgOrigin>(e.origin), e.code, e.file.empty() ? nullptr : file.Get(), msg.Get());
            }
        }).detach();
        return S_OK;
    }
    HRESULT Get(const char* name, BSTR* p) {
        NoteCall(std::string("get ") + name);
        if (script_.exits.count(name)) ::_exit(3);
        HangIfArmed(name);
        auto failure = script_.failures.find(name);
        if (failure != script_.failures.end()) return failure->second;
        return GetText(name, p);
    }

    HRESULT Put(const char* name, BSTR value) {
        NoteCall(std::string("put ") + name + " " + LowBytesFromBstr(value));
        return PutText(name, value);
    }
    HRESULT PutSwitch(const char* name, VARIANT_BOOL value) {
        NoteCall(std::string("put ") + name + (value == VARIANT_FALSE ? " false" : " true"));
        return PutFlag(name, value);
    }

    HRESULT Auto() override { return Run("Auto"); }
    HRESULT Read() override { return Run("Read"); }
    HRESULT Check() override { return Run("Check"); }
    HRESULT Anonymize() override { return Run("Anonymize"); }
    HRESULT Send() override { return Run("Send"); }
    HRESULT Write() override { return Run("Write"); }
    HRESULT Cancel() override { return Run("Cancel"); }
    HRESULT get_trustCenter(BSTR* p) override { return Get("trustCenter", p); }
    HRESULT get_asasLogin(BSTR* p) override { return Get("asasLogin", p); }
    HRESULT get_tcTel(BSTR* p) override { return Get("tcTel", p); }
    HRESULT get_dvLog(BSTR* p) override { return Get("dvLog", p); }
    HRESULT get_session(BSTR* p) override { return Get("session", p); }
    HRESULT get_workDirectory(BSTR* p) override { return Get("workDirectory", p); }
    HRESULT put_trustCenter(BSTR v) override { return Put("trustCenter", v); }
    HRESULT put_asasLogin(BSTR v) override { return Put("asasLogin", v); }
    HRESULT put_inputDirectory(BSTR v) override { return Put("inputDirectory", v); }
    HRESULT put_outputDirectory(BSTR v) override { return Put("outputDirectory", v); }
    HRESULT put_workDirectory(BSTR v) override { return Put("workDirectory", v); }
    HRESULT put_zsrDownFilter(BSTR v) override { return Put("zsrDownFilter", v); }
    HRESULT put_withArchive(VARIANT_BOOL v) override { return PutSwitch("withArchive", v); }
    HRESULT put_responseMessagesEnabled(VARIANT_BOOL v) override {
        NoteCall(v == VARIANT_TRUE ? "put responseMessagesEnabled true" : "put responseMessagesEnabled other");
        auto failure = script_.failures.find("responseMessagesEnabled");
        if (failure != script_.failures.end()) return failure->second;
        return PutFlag("responseMessagesEnabled", v);
    }

private:
    // The script's own Fire wrapper takes BSTRs, so a null file name stays null.
    HRESULT Fire(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR file, BSTR msg) {
        return events.ForEachSink<_IZelvikEvents>(
            [&](_IZelvikEvents* sink) { return sink->zelvikEvent(level, mclass, origin, code, file, msg); });
    }
    Script script_;
};

}  // namespace

int main(int argc, char** argv) {
    bool embedding = false;
    for (int i = 1; i < argc; ++i) embedding = embedding || std::string(argv[i]) == "-Embedding";
    if (!embedding) return 64;
    ApartmentScope apartment(ApartmentKind::kMultiThreaded);
    Ptr<IClassFactory> factory;
    if (Failed(MakeClassFactory<ScriptedZelvik>(&factory))) return 1;
    uint32_t cookie = 0;
    if (Failed(RegisterClassObject(CLSID_CZelvik, factory.Get(), kRegisterMultipleUse | kRegisterSuspended, &cookie)))
        return 2;
    if (Failed(ResumeClassObjects())) return 2;
    // Ends once no client has held anything for a second.
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ModuleLockCount() > 0) {
            idleSince = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - idleSince < std::chrono::seconds(1)) continue;
        SuspendClassObjects();
        if (ModuleLockCount() == 0) break;
        ResumeClassObjects();
    }
    RevokeClassObject(cookie);
    return 0;
}
