#include "ui/core/server.h"

#include "platform/mcom/bstr.h"

namespace zelvikui {

void ThrowIfFailed(mcom::HRESULT hr) {
    if (mcom::Failed(hr)) throw ComError(hr);
}

IZelvik* Server::Checked() const {
    if (!server_) throw ComError(mcom::E_POINTER);
    return server_.Get();
}

std::u16string Server::Text(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) const {
    IZelvik* server = Checked();
    mcom::Bstr value;
    ThrowIfFailed((server->*getter)(value.Put()));
    return std::u16string(value.View());
}

void Server::Call(mcom::HRESULT (IZelvik::*method)()) const {
    IZelvik* server = Checked();
    ThrowIfFailed((server->*method)());
}

}  // namespace zelvikui
