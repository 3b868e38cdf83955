/*
 * Connects the program's event sink to a server and fans each server event out to the hooked
 * receivers. Connect finds the server's event connection point, advises the sink and turns on
 * response messages. zelvikEvent copies the BSTR texts and calls zkEvent, which walks the hook
 * list. Receivers hook and unhook themselves in their constructor and destructor, and the raising_
 * counter lets one unhook during an event without breaking the walk.
 */
#include "ui/core/event_sink.h"

#include <algorithm>

#include "platform/mcom/bstr.h"

namespace zelvikui {

using namespace mcom;

EventReceiver::EventReceiver(ZelvikEventsHandler& sink) : sink_(sink) {
    // A member pointer to the virtual OnEvent dispatches to the derived override at call time.
    sink_.HookZkEvent(this, &EventReceiver::OnEvent);
}

EventReceiver::~EventReceiver() { sink_.UnhookZkEvent(this, &EventReceiver::OnEvent); }

ZelvikEventsHandler::~ZelvikEventsHandler() = default;

ZelvikEventsHandler::Connection ZelvikEventsHandler::Connect(IZelvik* server) {
    if (server == nullptr) {
        connectResult_ = E_POINTER;
        return Connection::kFailed;
    }
    Ptr<IConnectionPointContainer> container;
    HRESULT hr = server->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
    // A server without connection points is no failure, and connectResult_ is left as it was.
    if (hr == E_NOINTERFACE) return Connection::kNoEvents;
    if (Failed(hr) || !container) {
        connectResult_ = Failed(hr) ? hr : E_POINTER;
        return Connection::kFailed;
    }
    // Results of the lookup and of Advise are not checked: no point or no cookie means no events.
    container->FindConnectionPoint(IID__IZelvikEvents, point_.Put());
    if (!point_) return Connection::kNoEvents;
    Ptr<IUnknown> self;
    // The sink's own IUnknown is what Advise registers with the server.
    QueryInterface(IUnknown::kIid, self.PutVoid());
    point_->Advise(self.Get(), &cookie_);
    hr = server->put_responseMessagesEnabled(VARIANT_TRUE);
    if (Failed(hr)) {
        connectResult_ = hr;
        return Connection::kFailed;
    }
    // A missing point or cookie after a successful put still gives kNoEvents.
    return IsAdvised() ? Connection::kAdvised : Connection::kNoEvents;
}

void ZelvikEventsHandler::Disconnect() {
    // A second Disconnect finds no cookie and point and does nothing.
    if (point_ && cookie_ != 0) point_->Unadvise(cookie_);
    cookie_ = 0;
    point_.Reset();
}

HRESULT ZelvikEventsHandler::zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                                         BSTR filename, BSTR msg) {
    // Nothing a receiver does may reach the server as a failure of its call.
    try {
        const std::u16string file(BstrView(filename));
        const std::u16string text(BstrView(msg));
        zkEvent(level, mclass, origin, code, file, text);
    } catch (...) {
    }
    return S_OK;
}

void ZelvikEventsHandler::zkEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code,
                                  const std::u16string& filename, const std::u16string& msg) {
    // A receiver may unhook itself (or another) while the event is raised: its node is emptied
    // and removed once the outermost raise ends; nodes hooked meanwhile miss this event.
    ++raising_;
    // count fixes how many nodes this raise visits. New hooks go to the front, so the walk indexes
    // from the end: with 3 nodes and one hooked meanwhile (size 4), i = 0 reads index 1 and skips
    // the new head.
    const size_t count = hooks_.size();
    for (size_t i = 0; i < count && i < hooks_.size(); ++i) {
        // A copy, since a receiver may hook another node and the insert can move the vector's
        // storage.
        Hook hook = hooks_[hooks_.size() - count + i];
        if (hook.receiver != nullptr) (hook.receiver->*hook.operation)(level, mclass, origin, code, filename, msg);
    }
    // Emptied nodes are removed only when the outermost raise ends, so nested raises never see
    // indices shift.
    if (--raising_ == 0)
        std::erase_if(hooks_, [](const Hook& hook) { return hook.receiver == nullptr; });
}

int ZelvikEventsHandler::HookZkEvent(EventReceiver* receiver, ReceiverOperation operation) {
    // Inserting at the front keeps the newest-first order; during a raise this shifts nodes right,
    // which the end-relative index in zkEvent accounts for.
    hooks_.insert(hooks_.begin(), Hook{receiver, operation});
    return 0;
}

int ZelvikEventsHandler::UnhookZkEvent(EventReceiver* receiver, ReceiverOperation operation) {
    for (Hook& hook : hooks_) {
        if (hook.receiver != receiver || hook.operation != operation) continue;
        // During a raise the node is only emptied, because erasing would shift the indices the
        // walk relies on.
        if (raising_ > 0) {
            hook.receiver = nullptr;
        } else {
            hooks_.erase(hooks_.begin() + (&hook - hooks_.data()));
        }
        return 0;
    }
    return 1;
}

size_t ZelvikEventsHandler::ReceiverCount() const {
    // Emptied nodes still waiting for removal are not counted.
    return static_cast<size_t>(
        std::count_if(hooks_.begin(), hooks_.end(), [](const Hook& hook) { return hook.receiver != nullptr; }));
}

}  // namespace zelvikui
