/*
 * Implements the Server wrappers. Each getter or action checks that a server is held and opens a
 * Bounded scope that limits the call by the shared CallWaiting's limit. A failing HRESULT is
 * thrown as ComError. While a call waits, the limit's callback runs the whileWaiting hook, kept
 * from running inside itself, and reports whether the calls were abandoned.
 */
#include "ui/core/server.h"

#include "platform/mcom/bstr.h"

namespace zelvikui {

void ThrowIfFailed(mcom::HRESULT hr) {
    if (mcom::Failed(hr)) throw ComError(hr);
}

bool ServerIsGone(mcom::HRESULT hr) { return hr == mcom::RPC_E_SERVER_UNAVAILABLE || hr == mcom::RPC_E_DISCONNECTED; }

namespace {

// Asked while a call waits: runs the program's events (not inside themselves), then tells
// whether to give the call up.
bool ServeAndAskAbandon(CallWaiting& waiting) {
    if (!waiting.abandoned && waiting.whileWaiting && !waiting.serving) {
        waiting.serving = true;
        try {
            // Exceptions from the hook are swallowed, so serving is always reset and the waiting
            // call goes on.
            waiting.whileWaiting();
        } catch (...) {
        }
        waiting.serving = false;
    }
    return waiting.abandoned;
}

}  // namespace

Server::Bounded::Bounded(std::shared_ptr<CallWaiting> waiting)
    : waiting_(std::move(waiting)),
      limit_(std::chrono::steady_clock::now() + waiting_->limit, [w = waiting_.get()] {
          // The counter rises only while the callback runs, so CallWaits is true inside the hook,
          // nested waits counted.
          ++w->waiting;
          const bool abandon = ServeAndAskAbandon(*w);
          --w->waiting;
          return abandon;
      }) {}

IZelvik* Server::Checked() const {
    if (!server_) throw ComError(mcom::E_POINTER);
    return server_.Get();
}

std::u16string Server::Text(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) const {
    IZelvik* server = Checked();
    mcom::Bstr value;
    // The bound starts after the server check and lasts until the function returns.
    const auto bounded = Bound();
    ThrowIfFailed((server->*getter)(value.Put()));
    return std::u16string(value.View());
}

void Server::Call(mcom::HRESULT (IZelvik::*method)()) const {
    IZelvik* server = Checked();
    const auto bounded = Bound();
    ThrowIfFailed((server->*method)());
}

}  // namespace zelvikui
