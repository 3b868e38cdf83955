/*
 * Declares CZelvik with its Request kinds and the shared Worker record, plus the kRequestRunning
 * code. The class implements IZelvik over mcom's object, dispatch, connection-point and class-info
 * bases. Shared pointers tie it to the engine, settings, security client, event source and logger,
 * so a worker thread or the destructor's waiting thread can keep them alive after the object is
 * gone.
 */
#pragma once
// CZelvik, the server's one creatable class: settings and trust-center choice as properties,
// processing requests that run on worker threads, engine messages as events.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/mcom/connection_point.h"
#include "platform/mcom/dispatch.h"
#include "platform/mcom/object.h"
#include "platform/mcom/type_info.h"
#include "src/win32/zelvik/com_logger.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace velnor::zelvik {

class Zelvik;
class ClientConfig;
class HinClient;

// The result of a processing method while another request runs (ERROR_BUSY).
inline constexpr mcom::HRESULT kRequestRunning = mcom::HresultFromWin32(170);

// ProvideClassInfo2Impl is bound to the kCZelvik coclass description, which lists IZelvik and the
// _IZelvikEvents source.
class CZelvik : public mcom::ObjectRoot,
                public mcom::DispatchImpl<IZelvik>,
                public mcom::ConnectionPointContainerImpl,
                public mcom::ProvideClassInfo2Impl<zelvik_contract::kCZelvik> {
public:
    CZelvik();
    // May return before a running single-step worker has ended, handing the wait to a detached
    // thread.
    ~CZelvik() override;

    mcom::IUnknown* FindInterface(const mcom::IID& iid) override;
    // Takes this object's logger out of the shared sink and disconnects the event and
    // property-notify sinks.
    void FinalRelease() override;

    // Raises zelvikEvent through events_ and returns its HRESULT.
    mcom::HRESULT Fire_zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                                   mcom::BSTR filename, mcom::BSTR msg);

    // Properties
    mcom::HRESULT get_zelvikVersion(mcom::BSTR* pVal) override;
    mcom::HRESULT get_trustCenters(IZelvikCollection** pVal) override;
    mcom::HRESULT get_trustCenter(mcom::BSTR* pVal) override;
    mcom::HRESULT put_trustCenter(mcom::BSTR newVal) override;
    mcom::HRESULT get_inputDirectory(mcom::BSTR* pVal) override;
    mcom::HRESULT put_inputDirectory(mcom::BSTR newVal) override;
    mcom::HRESULT get_workDirectory(mcom::BSTR* pVal) override;
    mcom::HRESULT put_workDirectory(mcom::BSTR newVal) override;
    mcom::HRESULT get_withPDF(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_withPDF(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_withArchive(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_withArchive(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_ean(mcom::BSTR* pVal) override;
    mcom::HRESULT get_esr(mcom::BSTR* pVal) override;
    mcom::HRESULT get_esrPDF(mcom::BSTR* pVal) override;
    mcom::HRESULT get_tcTel(mcom::BSTR* pVal) override;
    mcom::HRESULT get_session(mcom::BSTR* pVal) override;
    mcom::HRESULT get_asasVersion(mcom::BSTR* pVal) override;
    mcom::HRESULT get_asasLogins(IAsasCollection** pVal) override;
    mcom::HRESULT get_asasLogin(mcom::BSTR* pVal) override;
    mcom::HRESULT put_asasLogin(mcom::BSTR newVal) override;
    mcom::HRESULT get_activateGUI(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_activateGUI(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_debug(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_debug(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_outputDirectory(mcom::BSTR* pVal) override;
    mcom::HRESULT put_outputDirectory(mcom::BSTR newVal) override;
    mcom::HRESULT get_dvLog(mcom::BSTR* pVal) override;
    mcom::HRESULT get_autoUpdate(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_autoUpdate(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_updateAvailable(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT get_responseMessagesEnabled(mcom::VARIANT_BOOL* pVal) override;
    mcom::HRESULT put_responseMessagesEnabled(mcom::VARIANT_BOOL newVal) override;
    mcom::HRESULT get_zsrDownFilter(mcom::BSTR* pVal) override;
    mcom::HRESULT put_zsrDownFilter(mcom::BSTR newVal) override;
    mcom::HRESULT get_updateMsg(mcom::BSTR* pVal) override;

    // Methods
    mcom::HRESULT Auto() override;
    mcom::HRESULT AutoOne(mcom::BSTR filename) override;
    mcom::HRESULT Read() override;
    mcom::HRESULT Check() override;
    mcom::HRESULT Anonymize() override;
    mcom::HRESULT Send() override;
    mcom::HRESULT Write() override;
    mcom::HRESULT Cancel() override;
    mcom::HRESULT OpenSession() override;
    mcom::HRESULT CloseSession() override;

    // Whether the engine started for this object.
    bool HasEngine() const { return engine_ != nullptr; }

    // The running state of one worker thread, shared by the thread and the object that started it.
    struct Worker {
        std::mutex mutex;
        std::condition_variable ended;
        // Starts true because a Worker is made just before its thread starts; only that thread
        // sets it false, under mutex, and then notifies ended.
        bool running = true;
    };

private:
    // kAuto and kAutoOne run the whole pipeline on one thread; the rest map to single engine
    // entries 1 to 5 in declaration order.
    enum class Request { kAuto, kAutoOne, kRead, kCheck, kAnonymize, kSend, kWrite };

    mcom::HRESULT StartRequest(const char* name, Request request, mcom::BSTR filename);
    // The selected trust center's text through getter, "" without a center.
    template <class Getter>
    mcom::HRESULT CenterText(const char* name, mcom::BSTR* pVal, Getter getter);

    // Null when the factory gave no engine; clientConfig_ and comLogger_ are then null too.
    std::shared_ptr<Zelvik> engine_;
    // Made in every constructor and handed to the engine when there is one, so it exists even
    // without one.
    std::shared_ptr<HinClient> securityClient_;
    std::shared_ptr<ClientConfig> clientConfig_;
    std::shared_ptr<Worker> worker_;  // of the last single-step request this object started
    // Guards worker_ only; each Worker's own mutex guards its running flag.
    std::mutex workerMutex_;
    // Shared with comLogger_ rather than held alone, so the source lives as long as either holds
    // it.
    std::shared_ptr<EventSource> events_;
    mcom::ConnectionPoint propertyNotify_;
    std::shared_ptr<ComLogger> comLogger_;
};

}  // namespace velnor::zelvik
