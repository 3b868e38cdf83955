/*
 * Implements the COM object CZelvik on top of an engine taken from ZelvikFactory. Property
 * accessors read and write the engine's ClientConfig or call the engine directly. Processing
 * methods start one detached worker thread per request. Engine log output returns to clients as
 * zelvikEvent through a ComLogger. Members check their out pointer, then whether the engine or its
 * settings exist, and most run the rest inside Guarded so no exception crosses the call. A request
 * starts only while the engine's StepSemaphore is green; single-step requests leave a Worker that
 * the destructor waits on, and pipeline requests leave none.
 */
#include "src/win32/zelvik/zelvik_com_impl.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_config.h"
#include "common/exception.h"
#include "common/path.h"
#include "common/utf8_string.h"
#include "dropvault_client.h"
#include "hin_client.h"
#include "log/log.h"
#include "platform/mcom/apartment.h"
#include "platform/mcom/bstr.h"
#include "platform/mcom/module.h"
#include "src/win32/zelvik/centers.h"
#include "step_semaphore.h"
#include "zelvik.h"
#include "zelvik_factory.h"
#include "zelvik_logger.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

using namespace mcom;

namespace {

// What a member that needs the engine answers on an object whose engine did not start.
constexpr HRESULT kNoEngine = E_FAIL;

// *pVal is written in both cases, so after E_OUTOFMEMORY the caller's out value is null rather
// than stale.
HRESULT PutText(const std::string& text, BSTR* pVal) {
    *pVal = BstrFromAnsi(text);
    return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
// Only exactly VARIANT_TRUE (-1) reads as true, so a caller passing 1 gets false; ToVariantBool
// writes only the two canonical values.
bool FromVariantBool(VARIANT_BOOL value) { return value == VARIANT_TRUE; }

// Used for the label get_trustCenter returns; put_trustCenter converts the incoming name the other
// way, to UTF-8, before comparing it with the labels.
std::string Latin1(const std::string& text) {
    return common::Utf8String(text, common::Utf8String::kAuto).ToLatin1();
}

// Runs a member's body; an exception becomes E_FAIL (logged) instead of crossing the call.
template <class Body>
HRESULT Guarded(const char* name, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const common::Exception& e) {
        VLOG_ERROR << "CZelvik::" << name << ": " << e.DisplayText();
    } catch (const std::exception& e) {
        VLOG_ERROR << "CZelvik::" << name << ": " << e.what();
    } catch (...) {
        VLOG_ERROR << "CZelvik::" << name << ": unknown exception";
    }
    return E_FAIL;
}

}  // namespace

// events_ and propertyNotify_ are initialized in declaration order, and both are registered as
// connection points here so FinalRelease can disconnect them.
CZelvik::CZelvik()
    : events_(std::make_shared<EventSource>(static_cast<IConnectionPointContainer*>(this))),
      propertyNotify_(static_cast<IConnectionPointContainer*>(this), IPropertyNotifySink::kIid) {
    AddConnectionPoint(events_->Point());
    AddConnectionPoint(propertyNotify_);
    // The security client is made whether or not the engine starts, which is why asasVersion and
    // asasLogins answer without an engine.
    securityClient_ = std::make_shared<HinClient>();
    // GetInstance may return null; clientConfig_ and comLogger_ then stay null, and the members
    // that check them return kNoEngine.
    engine_ = ZelvikFactory().GetInstance();
    if (engine_) {
        engine_->SetSecurityClient(securityClient_);
        clientConfig_ = engine_->GetClientConfig();
        comLogger_ = std::make_shared<ComLogger>(events_);
        // With a logger, engine messages go to the shared NewestObjectSink, which holds this
        // object's ComLogger built on events_; FinalRelease takes it out again.
        if (auto logger = engine_->GetLogger()) {
            auto sink = NewestObjectSink::Instance();
            sink->Add(comLogger_);
            logger->SetEventSink(sink);
        }
        VLOG_DEBUG << "CZelvik::CZelvik enter";
    }
}

CZelvik::~CZelvik() {
    // worker_ is copied under workerMutex_ so a StartRequest on another thread cannot replace it
    // mid-read; the copy also keeps the Worker alive for the wait below.
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard lock(workerMutex_);
        worker = worker_;
    }
    bool running = false;
    if (worker) {
        std::lock_guard lock(worker->mutex);
        running = worker->running;
    }
    // Only single-step requests leave a Worker, so with no request or a running pipeline the
    // destructor ends here without waiting.
    if (!running) return;
    VLOG_INFO << "[CZelvik::~CZelvik][waiting for running thread]";
    try {
        // Cancel asks the running entry to stop so the wait can end; a failure is swallowed
        // because a destructor must not throw.
        if (engine_) engine_->Cancel();
    } catch (...) {
    }
    // The last release of a client arrives on the thread that reads that client's connection;
    // waiting there would also hold the replies the worker's events wait for. The wait runs on a
    // thread of its own, which keeps the engine, the settings and the HIN Client client until the
    // worker has ended.
    auto wait = [worker, engine = engine_, config = clientConfig_, client = securityClient_]() mutable {
        {
            std::unique_lock lock(worker->mutex);
            worker->ended.wait(lock, [&] { return !worker->running; });
        }
        VLOG_INFO << "[CZelvik::~CZelvik][thread finished shutdown now]";
        // The settings, the security client and the engine are released on the waiting thread in
        // that order, and only after the worker has signalled.
        config.reset();
        client.reset();
        engine.reset();
    };
    try {
        std::thread(wait).detach();
    } catch (...) {
        // If no thread can be started, the wait runs right here on the releasing thread, with the
        // blocking the comment above describes.
        wait();
    }
}

// IDispatch and IProvideClassInfo are listed with a second interface, the one they are a base of
// here, since IZelvik derives from IDispatch in the contract.
IUnknown* CZelvik::FindInterface(const IID& iid) {
    return InterfaceMap<Entry<IZelvik>, Entry<IDispatch, IZelvik>, Entry<IConnectionPointContainer>,
                        Entry<IProvideClassInfo2>, Entry<IProvideClassInfo, IProvideClassInfo2>>::Find(this, iid);
}

void CZelvik::FinalRelease() {
    // No event starts for this object any more, the object made before it takes them; one that is
    // being raised ends on the shared source.
    if (comLogger_) {
        NewestObjectSink::Instance()->Remove(comLogger_.get());
        comLogger_->Detach();
    }
    // Disconnecting both points drops the sinks clients advised, so no later event or property
    // notification reaches them from this object.
    events_->Point().DisconnectAll();
    propertyNotify_.DisconnectAll();
}

HRESULT CZelvik::Fire_zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                                  BSTR filename, BSTR msg) {
    return events_->Fire(level, mclass, origin, code, filename, msg);
}

// ---- Properties ----

HRESULT CZelvik::get_zelvikVersion(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_zelvikVersion";
    if (pVal == nullptr) return E_POINTER;
    // GetProductVersion needs no engine, so this works even when the engine did not start.
    return Guarded("get_zelvikVersion", [&] { return PutText(GetProductVersion(), pVal); });
}

HRESULT CZelvik::get_trustCenters(IZelvikCollection** pVal) {
    VLOG_DEBUG << "CZelvik::get_trustCenters";
    // Each call makes a new CCenters, without an engine check and without Guarded; *pVal is
    // cleared first, as COM expects of an out pointer on failure.
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return CreateInstance<CCenters>(nullptr, IZelvikCollection::kIid, reinterpret_cast<void**>(pVal));
}

HRESULT CZelvik::get_trustCenter(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_trustCenter";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_trustCenter", [&] {
        auto center = clientConfig_->GetTrustCenter();
        // Without a selected center the text is empty; a label is converted to Latin-1 before it
        // is put into the BSTR.
        return PutText(center ? Latin1(center->GetLabelNEW()) : std::string(), pVal);
    });
}

HRESULT CZelvik::put_trustCenter(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_trustCenter";
    // clientConfig_ is set only when engine_ is, so this check also covers the engine_ call below.
    if (!clientConfig_) return kNoEngine;
    return Guarded("put_trustCenter", [&] {
        // The name goes from BSTR to ANSI, is read in kAuto mode and compared as UTF-8 with both
        // GetLabel and GetLabelNEW; the first center matching either is selected by its TCid, and
        // a name matching none changes nothing but still returns S_OK.
        const std::string name = common::Utf8String(AnsiFromBstr(newVal), common::Utf8String::kAuto).ToUtf8();
        auto centers = clientConfig_->GetTrustCenters();
        for (const auto& center : centers) {
            if (center && (center->GetLabel() == name || center->GetLabelNEW() == name)) {
                engine_->SetTrustCenter(center->GetTCid());
                break;
            }
        }
        return S_OK;
    });
}

template <class Getter>
HRESULT CZelvik::CenterText(const char* name, BSTR* pVal, Getter getter) {
    VLOG_DEBUG << "CZelvik::" << name;
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded(name, [&] {
        // Same steps as get_trustCenter, except that the getter's text is put as it is, without
        // the Latin-1 conversion.
        auto center = clientConfig_->GetTrustCenter();
        return PutText(center ? getter(*center) : std::string(), pVal);
    });
}

namespace {

// A directory text as a path; false for a text that cannot be parsed ("C:x").
bool ParseDirectory(BSTR text, common::Path* path) {
    // Each put_*Directory parses before Guarded, so text that fails to parse yields E_INVALIDARG
    // rather than the E_FAIL Guarded would make of the exception; only std::exception counts as a
    // parse failure.
    try {
        path->Assign(AnsiFromBstr(text), true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

HRESULT CZelvik::get_inputDirectory(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_inputDirectory";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_inputDirectory", [&] { return PutText(clientConfig_->GetInputDir().ToString(), pVal); });
}

HRESULT CZelvik::put_inputDirectory(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_inputDirectory";
    if (!clientConfig_) return kNoEngine;
    common::Path path;
    if (!ParseDirectory(newVal, &path)) return E_INVALIDARG;
    return Guarded("put_inputDirectory", [&] {
        // A value the settings file cannot hold would read back as another one.
        return clientConfig_->SetInputDir(path) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CZelvik::get_workDirectory(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_workDirectory";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_workDirectory", [&] { return PutText(clientConfig_->GetWorkDir().ToString(), pVal); });
}

HRESULT CZelvik::put_workDirectory(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_workDirectory";
    if (!clientConfig_) return kNoEngine;
    common::Path path;
    if (!ParseDirectory(newVal, &path)) return E_INVALIDARG;
    return Guarded("put_workDirectory", [&] {
        // A value the settings file cannot hold would read back as another one.
        return clientConfig_->set_path_work(path) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CZelvik::get_outputDirectory(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_outputDirectory";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_outputDirectory", [&] { return PutText(clientConfig_->GetOutputDir().ToString(), pVal); });
}

HRESULT CZelvik::put_outputDirectory(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_outputDirectory";
    if (!clientConfig_) return kNoEngine;
    common::Path path;
    if (!ParseDirectory(newVal, &path)) return E_INVALIDARG;
    return Guarded("put_outputDirectory", [&] {
        // A value the settings file cannot hold would read back as another one.
        return clientConfig_->SetOutputDir(path) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CZelvik::get_withPDF(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_withPDF";
    if (pVal == nullptr) return E_POINTER;
    *pVal = VARIANT_FALSE;
    return S_OK;
}

HRESULT CZelvik::put_withPDF(VARIANT_BOOL) {
    VLOG_DEBUG << "CZelvik::put_withPDF";
    return S_OK;
}

HRESULT CZelvik::get_withArchive(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_withArchive";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_withArchive", [&] {
        *pVal = ToVariantBool(clientConfig_->GetArchive());
        return S_OK;
    });
}

HRESULT CZelvik::put_withArchive(VARIANT_BOOL newVal) {
    VLOG_DEBUG << "CZelvik::put_withArchive";
    if (!clientConfig_) return kNoEngine;
    return Guarded("put_withArchive", [&] {
        clientConfig_->SetArchive(FromVariantBool(newVal));
        return S_OK;
    });
}

HRESULT CZelvik::get_ean(BSTR* pVal) {
    // ean, tcTel and dvLog share CenterText: empty text with no selected center, kNoEngine without
    // settings.
    return CenterText("get_ean", pVal, [](const CenterInfo& center) { return center.GetEan(); });
}

HRESULT CZelvik::get_esr(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_esr";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_esr", [&] {
        auto center = clientConfig_->GetTrustCenter();
        // The three S_FALSE exits leave *pVal unwritten.
        if (!center) return S_FALSE;
        std::string esr = center->GetEsr();
        if (esr.empty()) return S_FALSE;
        // The first byte, taken as a signed char, must lie in 1..99: "42" starts with '4' (52) and
        // is returned, while text starting with 'e' (101) or with a byte of 0x80 or more
        // (negative) gives S_FALSE.
        auto first = static_cast<signed char>(esr[0]);
        if (first < 1 || first > 99) return S_FALSE;
        return PutText(esr, pVal);
    });
}

HRESULT CZelvik::get_esrPDF(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_esrPDF";
    if (pVal == nullptr) return E_POINTER;
    // Fixed text; needs neither engine nor center.
    return PutText("99", pVal);
}

HRESULT CZelvik::get_tcTel(BSTR* pVal) {
    return CenterText("get_tcTel", pVal, [](const CenterInfo& center) { return center.GetTel(); });
}

HRESULT CZelvik::get_dvLog(BSTR* pVal) {
    return CenterText("get_dvLog", pVal, [](const CenterInfo& center) { return center.GetDvlog(); });
}

HRESULT CZelvik::get_session(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_session";
    if (pVal == nullptr) return E_POINTER;
    if (!engine_) return kNoEngine;
    // Needs only engine_, not the settings.
    return Guarded("get_session", [&] { return PutText(engine_->GetSession(), pVal); });
}

HRESULT CZelvik::get_asasVersion(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_asasVersion";
    if (pVal == nullptr) return E_POINTER;
    return Guarded("get_asasVersion", [&] {
        std::string version = securityClient_->GetVersion();
        // An empty version string is reported as CLASS_E_CLASSNOTAVAILABLE rather than as empty
        // text.
        if (version.empty()) return CLASS_E_CLASSNOTAVAILABLE;
        return PutText(version, pVal);
    });
}

HRESULT CZelvik::get_asasLogins(IAsasCollection** pVal) {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    return Guarded("get_asasLogins", [&] {
        // No logins and a failed collection both give CLASS_E_CLASSNOTAVAILABLE, so
        // CreateInstance's own failure code never reaches the caller; the names are moved into the
        // new collection.
        std::vector<std::string> names = securityClient_->GetLogins();
        if (names.empty()) return CLASS_E_CLASSNOTAVAILABLE;
        HRESULT hr = CreateInstance<zkCol>(nullptr, IAsasCollection::kIid, reinterpret_cast<void**>(pVal),
                                           std::move(names));
        return Failed(hr) ? CLASS_E_CLASSNOTAVAILABLE : S_OK;
    });
}

HRESULT CZelvik::get_asasLogin(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_asasLogin";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_asasLogin", [&] { return PutText(clientConfig_->GetAsasLogin(), pVal); });
}

HRESULT CZelvik::put_asasLogin(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_asasLogin";
    if (!clientConfig_) return kNoEngine;
    // Unlike put_trustCenter, the login goes on as ANSI text with no UTF-8 conversion.
    return Guarded("put_asasLogin", [&] {
        // A value the settings file cannot hold would read back as another one.
        return clientConfig_->SetAsasLogin(AnsiFromBstr(newVal)) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CZelvik::get_activateGUI(VARIANT_BOOL*) {
    VLOG_DEBUG << "CZelvik::get_activateGUI";
    // Both accessors refuse with E_NOTIMPL; the contract marks the property hidden.
    return E_NOTIMPL;
}

HRESULT CZelvik::put_activateGUI(VARIANT_BOOL) {
    VLOG_DEBUG << "CZelvik::put_activateGUI";
    return E_NOTIMPL;
}

HRESULT CZelvik::get_debug(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_debug";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_debug", [&] {
        *pVal = ToVariantBool(clientConfig_->GetDebug());
        return S_OK;
    });
}

HRESULT CZelvik::put_debug(VARIANT_BOOL newVal) {
    VLOG_DEBUG << "CZelvik::put_debug";
    if (!clientConfig_) return kNoEngine;
    return Guarded("put_debug", [&] {
        clientConfig_->SetDebug(FromVariantBool(newVal));
        return S_OK;
    });
}

HRESULT CZelvik::get_autoUpdate(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_autoUpdate";
    if (pVal == nullptr) return E_POINTER;
    if (!engine_) return kNoEngine;
    *pVal = ToVariantBool(engine_->GetAutoUpdate());
    return S_OK;
}

HRESULT CZelvik::put_autoUpdate(VARIANT_BOOL newVal) {
    VLOG_DEBUG << "CZelvik::put_autoUpdate";
    if (!engine_) return kNoEngine;
    engine_->SetAutoUpdate(FromVariantBool(newVal));
    return S_OK;
}

HRESULT CZelvik::get_updateAvailable(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_updateAvailable";
    if (pVal == nullptr) return E_POINTER;
    if (!engine_) return kNoEngine;
    *pVal = ToVariantBool(engine_->GetUpdateAvailable());
    return S_OK;
}

HRESULT CZelvik::get_responseMessagesEnabled(VARIANT_BOOL* pVal) {
    VLOG_DEBUG << "CZelvik::get_responseMessagesEnabled";
    if (pVal == nullptr) return E_POINTER;
    if (!engine_) return kNoEngine;
    *pVal = ToVariantBool(engine_->GetResponseMessagesEnabled());
    return S_OK;
}

HRESULT CZelvik::put_responseMessagesEnabled(VARIANT_BOOL newVal) {
    VLOG_DEBUG << "CZelvik::put_responseMessagesEnabled";
    if (!engine_) return kNoEngine;
    engine_->SetResponseMessagesEnabled(FromVariantBool(newVal));
    return S_OK;
}

HRESULT CZelvik::get_zsrDownFilter(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_zsrDownFilter";
    if (pVal == nullptr) return E_POINTER;
    if (!clientConfig_) return kNoEngine;
    return Guarded("get_zsrDownFilter", [&] { return PutText(clientConfig_->GetZsrDownFilter(), pVal); });
}

HRESULT CZelvik::put_zsrDownFilter(BSTR newVal) {
    VLOG_DEBUG << "CZelvik::put_zsrDownFilter";
    if (!clientConfig_) return kNoEngine;
    return Guarded("put_zsrDownFilter", [&] {
        // A value the settings file cannot hold would read back as another one.
        return clientConfig_->SetZsrDownFilter(AnsiFromBstr(newVal)) ? S_OK : E_INVALIDARG;
    });
}

HRESULT CZelvik::get_updateMsg(BSTR* pVal) {
    VLOG_DEBUG << "CZelvik::get_updateMsg";
    if (pVal == nullptr) return E_POINTER;
    if (!engine_) return kNoEngine;
    return Guarded("get_updateMsg", [&] { return PutText(engine_->GetUpdateMsg(), pVal); });
}

// ---- Requests ----

namespace {

// A request's worker holds the module from its start to its end: the server does not end while a
// pass runs, and its idle time counts from the end of the last worker.
using WorkerModuleLock = ScopedModuleLock;

// The body of every worker thread: the request's engine entries in the multithreaded apartment.
void RunRequest(std::shared_ptr<Zelvik> engine, int request, std::shared_ptr<CZelvik::Worker> worker,
                std::shared_ptr<WorkerModuleLock> moduleLock) {
    {
        // The apartment is entered for the engine calls only and left before the worker is
        // signalled, so a waiting destructor resumes after this thread has left it.
        ApartmentScope apartment(ApartmentKind::kMultiThreaded);
        try {
            // request is the entry number StartRequest chose: 0 runs four steps in order, 1 to 5
            // run one entry each, and any other value runs nothing but still signals and releases.
            switch (request) {
            case 0:  // pipeline
                // One try covers all four steps, so an exception in Validate skips Transform and
                // Send.
                engine->Read();
                engine->Validate();
                engine->Transform();
                engine->Send();
                break;
            case 1: engine->Read(); break;
            case 2: engine->Validate(); break;
            case 3: engine->Transform(); break;
            case 4: engine->Send(); break;
            case 5: engine->Write(); break;
            default: break;
            }
        } catch (...) {
            // The entries absorb their failures; nothing may leave the thread.
        }
        // A single-step entry releases the token itself when it returns; a pipeline's worker
        // releases it after its last step.
        if (request == 0) {
            // Runs even after a pipeline exception, so the semaphore is green again for the next
            // request.
            try {
                if (auto semaphore = engine->GetStepSemaphore()) semaphore->SetGreen();
            } catch (...) {
            }
        }
    }
    // worker is null for pipeline requests; for a single step, clearing running under its mutex
    // and notifying wakes the destructor's wait.
    if (worker) {
        std::lock_guard lock(worker->mutex);
        worker->running = false;
        worker->ended.notify_all();
    }
    // The thread's engine reference goes before the module lock, so the engine is released while
    // the server still cannot end.
    engine.reset();
    moduleLock.reset();  // last: the server may end from here on
}

}  // namespace

HRESULT CZelvik::StartRequest(const char* name, Request request, BSTR filename) {
    VLOG_DEBUG << "CZelvik::" << name << " enter";
    if (!engine_) return kNoEngine;
    std::shared_ptr<StepSemaphore> semaphore = engine_->GetStepSemaphore();
    if (!semaphore) return kNoEngine;
    // While the semaphore is not green, the call returns kRequestRunning before any state is
    // touched.
    if (!semaphore->IsGreen()) return kRequestRunning;
    CancelRequested = false;
    // kAuto and kAutoOne are the pipeline requests: their thread gets entry 0 and no Worker.
    const bool pipeline = request == Request::kAuto || request == Request::kAutoOne;
    if (request == Request::kAutoOne) {
        // Each character is its Latin-1 byte; one above U+00FF has none and makes the file missing
        // (never the file its low byte would name).
        std::string name;
        bool held = true;
        // Example: in "Bär.xml", ä (U+00E4) becomes byte 0xE4 and held stays true; in "Ω.xml", Ω
        // (U+03A9) becomes '?' and held turns false.
        for (char16_t unit : mcom::BstrView(filename)) {
            held = held && unit <= 0xFF;
            name += unit <= 0xFF ? static_cast<char>(unit) : '?';
        }
        SetSingleFile(true, name, held);
    } else {
        SetSingleFile(false, "");
        // PipelineMode is set only for kAuto; kAutoOne and single steps leave it as it was.
        if (request == Request::kAuto) PipelineMode = true;
    }
    VLOG_DEBUG << "CZelvik::" << name << " start thread";
    int entry = 0;
    // kAuto and kAutoOne fall to default and keep entry 0; the others map in declaration order to
    // 1 through 5.
    switch (request) {
    case Request::kRead: entry = 1; break;
    case Request::kCheck: entry = 2; break;
    case Request::kAnonymize: entry = 3; break;
    case Request::kSend: entry = 4; break;
    case Request::kWrite: entry = 5; break;
    default: break;
    }
    std::shared_ptr<Worker> worker;
    try {
        if (!pipeline) worker = std::make_shared<Worker>();
        auto moduleLock = std::make_shared<WorkerModuleLock>();  // taken before the thread starts
        std::thread(RunRequest, engine_, entry, worker, std::move(moduleLock)).detach();
    } catch (...) {
        // If the Worker, the module lock or the thread cannot be made, the semaphore goes green
        // again and, for a single step, worker_ is cleared, dropping any earlier Worker so the
        // destructor will not wait on it.
        semaphore->SetGreen();
        if (!pipeline) {
            std::lock_guard lock(workerMutex_);
            worker_.reset();
        }
        return E_FAIL;
    }
    // worker_ is replaced only after the thread has started; a pipeline start keeps the previous
    // single-step Worker.
    if (!pipeline) {
        std::lock_guard lock(workerMutex_);
        worker_ = std::move(worker);
    }
    return S_OK;
}

// Each processing method runs StartRequest inside Guarded, so an exception while starting becomes
// E_FAIL; S_OK only means the thread started, not that the request succeeded.
HRESULT CZelvik::Auto() { return Guarded("Auto", [&] { return StartRequest("Auto", Request::kAuto, nullptr); }); }
HRESULT CZelvik::AutoOne(BSTR filename) {
    return Guarded("AutoOne", [&] { return StartRequest("AutoOne", Request::kAutoOne, filename); });
}
HRESULT CZelvik::Read() { return Guarded("Read", [&] { return StartRequest("Read", Request::kRead, nullptr); }); }
HRESULT CZelvik::Check() { return Guarded("Check", [&] { return StartRequest("Check", Request::kCheck, nullptr); }); }
HRESULT CZelvik::Anonymize() {
    return Guarded("Anonymize", [&] { return StartRequest("Anonymize", Request::kAnonymize, nullptr); });
}
HRESULT CZelvik::Send() { return Guarded("Send", [&] { return StartRequest("Send", Request::kSend, nullptr); }); }
HRESULT CZelvik::Write() { return Guarded("Write", [&] { return StartRequest("Write", Request::kWrite, nullptr); }); }

// Does not touch worker_ or wait for the running entry; how it stops is left to the engine.
HRESULT CZelvik::Cancel() {
    if (!engine_) return kNoEngine;
    return Guarded("Cancel", [&] {
        engine_->Cancel();
        return S_OK;
    });
}

// Always S_OK with no effect; of the pair, only CloseSession acts.
HRESULT CZelvik::OpenSession() { return S_OK; }

HRESULT CZelvik::CloseSession() {
    if (!engine_) return S_OK;
    return Guarded("CloseSession", [&] {
        // With no engine, or when the engine has no dropvault client, there is nothing to close
        // and the result is S_OK.
        if (auto client = engine_->GetDropvaultClient()) client->Close();
        return S_OK;
    });
}

}  // namespace velnor::zelvik
