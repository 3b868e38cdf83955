/*
 * Each proxy class derives from the remoting base for one contract interface and implements its
 * members by passing their arguments to the base's Forward, with the interface member as template
 * argument. Two members differ: get_esr goes through ForwardKeeping, and IAsasCollection's
 * get_Item substitutes a local VARIANT for a null out pointer. RegisterProxies pairs each
 * interface identifier with a MakeProxy factory for its proxy class. kProxiesRegistered, being an
 * inline variable, has one definition for the whole program, so that pairing runs once during
 * static initialization.
 */
#pragma once
// Proxies of the contract's interfaces for calls between processes. Including this header
// registers them (and the descriptions the stubs use) in the process; the contract header
// includes it, so every user of the contract can call across processes.
#include "platform/mcom/remoting.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace zelvik_contract {

using mcom::BSTR;
using mcom::HRESULT;
using mcom::VARIANT;
using mcom::VARIANT_BOOL;

// Proxy for IZelvik: properties appear as get_/put_ pairs taking an out pointer or a value, and
// actions forward with no arguments or, for AutoOne, the file name.
class IZelvikProxy final : public mcom::remoting::InterfaceProxy<IZelvik> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT get_zelvikVersion(BSTR* p) override { return Forward<&IZelvik::get_zelvikVersion>(p); }
    HRESULT get_trustCenters(IZelvikCollection** p) override { return Forward<&IZelvik::get_trustCenters>(p); }
    HRESULT get_trustCenter(BSTR* p) override { return Forward<&IZelvik::get_trustCenter>(p); }
    HRESULT put_trustCenter(BSTR v) override { return Forward<&IZelvik::put_trustCenter>(v); }
    HRESULT get_inputDirectory(BSTR* p) override { return Forward<&IZelvik::get_inputDirectory>(p); }
    HRESULT put_inputDirectory(BSTR v) override { return Forward<&IZelvik::put_inputDirectory>(v); }
    HRESULT get_workDirectory(BSTR* p) override { return Forward<&IZelvik::get_workDirectory>(p); }
    HRESULT put_workDirectory(BSTR v) override { return Forward<&IZelvik::put_workDirectory>(v); }
    HRESULT get_withPDF(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_withPDF>(p); }
    HRESULT put_withPDF(VARIANT_BOOL v) override { return Forward<&IZelvik::put_withPDF>(v); }
    HRESULT get_withArchive(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_withArchive>(p); }
    HRESULT put_withArchive(VARIANT_BOOL v) override { return Forward<&IZelvik::put_withArchive>(v); }
    HRESULT get_ean(BSTR* p) override { return Forward<&IZelvik::get_ean>(p); }
    // Unlike the other getters here, this one does not hand the caller's pointer on: it receives
    // into a local BSTR and copies it out on S_OK alone.
    HRESULT get_esr(BSTR* p) override { return ForwardKeeping<&IZelvik::get_esr>(p); }
    HRESULT get_esrPDF(BSTR* p) override { return Forward<&IZelvik::get_esrPDF>(p); }
    HRESULT get_tcTel(BSTR* p) override { return Forward<&IZelvik::get_tcTel>(p); }
    HRESULT get_session(BSTR* p) override { return Forward<&IZelvik::get_session>(p); }
    HRESULT get_asasVersion(BSTR* p) override { return Forward<&IZelvik::get_asasVersion>(p); }
    HRESULT get_asasLogins(IAsasCollection** p) override { return Forward<&IZelvik::get_asasLogins>(p); }
    HRESULT get_asasLogin(BSTR* p) override { return Forward<&IZelvik::get_asasLogin>(p); }
    HRESULT put_asasLogin(BSTR v) override { return Forward<&IZelvik::put_asasLogin>(v); }
    HRESULT get_activateGUI(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_activateGUI>(p); }
    HRESULT put_activateGUI(VARIANT_BOOL v) override { return Forward<&IZelvik::put_activateGUI>(v); }
    HRESULT get_debug(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_debug>(p); }
    HRESULT put_debug(VARIANT_BOOL v) override { return Forward<&IZelvik::put_debug>(v); }
    HRESULT Auto() override { return Forward<&IZelvik::Auto>(); }
    HRESULT Read() override { return Forward<&IZelvik::Read>(); }
    HRESULT Check() override { return Forward<&IZelvik::Check>(); }
    HRESULT Anonymize() override { return Forward<&IZelvik::Anonymize>(); }
    HRESULT Send() override { return Forward<&IZelvik::Send>(); }
    HRESULT Cancel() override { return Forward<&IZelvik::Cancel>(); }
    HRESULT get_outputDirectory(BSTR* p) override { return Forward<&IZelvik::get_outputDirectory>(p); }
    HRESULT put_outputDirectory(BSTR v) override { return Forward<&IZelvik::put_outputDirectory>(v); }
    HRESULT Write() override { return Forward<&IZelvik::Write>(); }
    HRESULT get_dvLog(BSTR* p) override { return Forward<&IZelvik::get_dvLog>(p); }
    HRESULT get_autoUpdate(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_autoUpdate>(p); }
    HRESULT put_autoUpdate(VARIANT_BOOL v) override { return Forward<&IZelvik::put_autoUpdate>(v); }
    HRESULT get_updateAvailable(VARIANT_BOOL* p) override { return Forward<&IZelvik::get_updateAvailable>(p); }
    HRESULT get_responseMessagesEnabled(VARIANT_BOOL* p) override {
        return Forward<&IZelvik::get_responseMessagesEnabled>(p);
    }
    HRESULT put_responseMessagesEnabled(VARIANT_BOOL v) override {
        return Forward<&IZelvik::put_responseMessagesEnabled>(v);
    }
    HRESULT get_zsrDownFilter(BSTR* p) override { return Forward<&IZelvik::get_zsrDownFilter>(p); }
    HRESULT put_zsrDownFilter(BSTR v) override { return Forward<&IZelvik::put_zsrDownFilter>(v); }
    HRESULT get_updateMsg(BSTR* p) override { return Forward<&IZelvik::get_updateMsg>(p); }
    HRESULT OpenSession() override { return Forward<&IZelvik::OpenSession>(); }
    HRESULT CloseSession() override { return Forward<&IZelvik::CloseSession>(); }
    HRESULT AutoOne(BSTR filename) override { return Forward<&IZelvik::AutoOne>(filename); }

private:
    // S_FALSE leaves the caller's out parameter untouched, as the server does.
    template <auto M>
    HRESULT ForwardKeeping(BSTR* p) {
        // A null out pointer fails here, before any call is forwarded.
        if (p == nullptr) return mcom::E_POINTER;
        // Starts null so the value is in a known state whatever comes back.
        BSTR value = nullptr;
        HRESULT hr = Forward<M>(&value);
        // Any result but S_OK frees what came back and keeps *p as it was: a caller still holding
        // a BSTR in *p sees it unchanged after S_FALSE and after a failure alike.
        if (hr == mcom::S_OK) {
            *p = value;
        } else {
            mcom::FreeBstr(value);
        }
        // The forwarded HRESULT, S_FALSE included, reaches the caller unchanged.
        return hr;
    }
};

// Its member order differs from IAsasCollectionProxy's; overrides bind by name and signature, so
// declaration order has no effect.
class IZelvikCollectionProxy final : public mcom::remoting::InterfaceProxy<IZelvikCollection> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT get__NewEnum(mcom::IUnknown** p) override { return Forward<&IZelvikCollection::get__NewEnum>(p); }
    HRESULT get_Item(int32_t index, BSTR* p) override { return Forward<&IZelvikCollection::get_Item>(index, p); }
    HRESULT get_Count(int32_t* p) override { return Forward<&IZelvikCollection::get_Count>(p); }
};

class IAsasCollectionProxy final : public mcom::remoting::InterfaceProxy<IAsasCollection> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT get_Count(int32_t* p) override { return Forward<&IAsasCollection::get_Count>(p); }
    HRESULT get_Item(int32_t index, VARIANT* p) override {
        // A null out pointer is no failure of this member: the call still happens.
        VARIANT ignored;
        // The caller gets the forwarded call's HRESULT either way; with a null p it gets no value.
        return Forward<&IAsasCollection::get_Item>(index, p ? p : &ignored);
    }
    HRESULT get__NewEnum(mcom::IUnknown** p) override { return Forward<&IAsasCollection::get__NewEnum>(p); }
};

// Proxy for the outgoing event interface, registered under kIZelvikEvents; all six arguments are
// forwarded in declaration order.
class IZelvikEventsProxy final : public mcom::remoting::InterfaceProxy<_IZelvikEvents> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR filename,
                        BSTR msg) override {
        return Forward<&_IZelvikEvents::zelvikEvent>(level, mclass, origin, code, filename, msg);
    }
};

// Always returns true, so its result can initialize a constant; each identifier must be paired
// with the proxy class of the same interface, or that identifier would get a proxy for another
// interface.
inline bool RegisterProxies() {
    mcom::RegisterInterface(kIZelvik, &mcom::remoting::MakeProxy<IZelvikProxy>);
    mcom::RegisterInterface(kIZelvikCollection, &mcom::remoting::MakeProxy<IZelvikCollectionProxy>);
    mcom::RegisterInterface(kIAsasCollection, &mcom::remoting::MakeProxy<IAsasCollectionProxy>);
    mcom::RegisterInterface(kIZelvikEvents, &mcom::remoting::MakeProxy<IZelvikEventsProxy>);
    return true;
}

// Registered before main in every program that includes the contract.
inline const bool kProxiesRegistered = RegisterProxies();

}  // namespace zelvik_contract
