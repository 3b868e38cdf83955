#pragma once
// The program's sink of the server's events and the receivers that hook themselves into it.
// Every event goes to the receivers newest first; all of it happens on the UI thread (the
// client's single-threaded apartment).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mcom/connection_point.h"
#include "platform/mcom/object.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace zelvikui {

class ZelvikEventsHandler;

// A receiver of the server's events. It hooks itself into the sink it is made with and unhooks
// itself when it goes; the sink must outlive it.
class EventReceiver {
public:
    explicit EventReceiver(ZelvikEventsHandler& sink);
    virtual ~EventReceiver();
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // filename and msg belong to the caller for the call; a receiver that keeps one copies it.
    virtual void OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                         const std::u16string& msg) = 0;

private:
    ZelvikEventsHandler& sink_;
};

using ReceiverOperation = void (EventReceiver::*)(int32_t, int32_t, int32_t, int32_t, const std::u16string&,
                                                  const std::u16string&);

class ZelvikEventsHandler : public mcom::ObjectRoot, public _IZelvikEvents {
public:
    // The outcome of connecting to a server.
    enum class Connection { kAdvised, kNoEvents, kFailed };

    ZelvikEventsHandler() = default;
    ~ZelvikEventsHandler() override;

    mcom::IUnknown* FindInterface(const mcom::IID& iid) override {
        return mcom::InterfaceMap<mcom::Entry<_IZelvikEvents>>::Find(this, iid);
    }

    // Advises the sink on the server's event connection point and enables the response messages.
    // A server without connection points leaves the sink unconnected (kNoEvents); a failing query
    // for them, or a refused put of responseMessagesEnabled, gives kFailed: the program goes on,
    // with whatever events still reach it.
    Connection Connect(IZelvik* server);
    void Disconnect();
    bool IsAdvised() const { return static_cast<bool>(point_) && cookie_ != 0; }
    mcom::HRESULT ConnectResult() const { return connectResult_; }

    // The event interface: copies the two texts (a null BSTR is empty) and raises zkEvent.
    mcom::HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                              mcom::BSTR filename, mcom::BSTR msg) override;
    void zkEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                 const std::u16string& msg);

    // 0: hooked at the head of the list.
    int HookZkEvent(EventReceiver* receiver, ReceiverOperation operation);
    // 0 when the first node with this receiver and operation was removed, 1 when none matched.
    int UnhookZkEvent(EventReceiver* receiver, ReceiverOperation operation);
    size_t ReceiverCount() const;

private:
    struct Hook {
        EventReceiver* receiver;  // null once unhooked during an event
        ReceiverOperation operation;
    };
    // Newest first.
    std::vector<Hook> hooks_;
    int raising_ = 0;
    mcom::Ptr<mcom::IConnectionPoint> point_;
    uint32_t cookie_ = 0;
    mcom::HRESULT connectResult_ = mcom::S_OK;
};

}  // namespace zelvikui
