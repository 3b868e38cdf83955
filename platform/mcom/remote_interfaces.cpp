/*
 * Describes five of the runtime's own interfaces for calls between processes, gives each a proxy
 * class, and lists them in kStandard, which StandardInterfaces hands out. The member arrays are
 * built at compile time. Their positions are the member numbers used on both sides: a proxy's
 * Forward finds its member's index by matching the call thunk in the description that
 * ProxyDescription returns. The stub runs the same entry's thunk on the real object. Members left
 * out of a description are answered in the proxy alone, with E_NOTIMPL. IEnumVARIANT's Next is
 * described as a one-item member with its own thunk, and the proxy repeats that member once per
 * wanted item.
 */
#include "platform/mcom/remote_interfaces.h"

namespace mcom::remoting {

namespace {

// ---- Descriptions ----

// IEnumVARIANT::Next for one item: [out] the item; S_FALSE at the end.
HRESULT NextOneThunk(IUnknown* object, VARIANT* frame) {
    VARIANT item;
    uint32_t fetched = 0;
    // The stub side always asks the real enumerator for exactly one item. Only S_OK with one
    // fetched item fills frame[0]. Any other success, such as S_FALSE or S_OK with nothing
    // fetched, becomes S_FALSE, which ends the loop in EnumVariantProxy::Next. Failures pass
    // through unchanged.
    HRESULT hr = static_cast<IEnumVARIANT*>(object)->Next(1, &item, &fetched);
    if (hr == S_OK && fetched == 1) {
        frame[0] = std::move(item);
    } else if (Succeeded(hr)) {
        hr = S_FALSE;
    }
    return hr;
}

// Next is described by hand as a member with one out VARIANT, served by NextOneThunk instead of
// the enumerator's own method. It must stay first in kEnumVariantMembers, because
// EnumVariantProxy::Next calls member index 0 directly.
constexpr MemberDesc NextOne() {
    MemberDesc member;
    member.dispid = 1;
    member.kind = MemberKind::kMethod;
    member.name = "Next";
    member.paramCount = 1;
    // As an out parameter it must arrive VT_EMPTY to pass the stub's frame check. Its value
    // travels back only in the reply.
    member.params[0] = ParamDesc{"item", VT_VARIANT, ParamDir::kOut, nullptr, {}};
    member.call = &NextOneThunk;
    return member;
}

// The order in these arrays is the wire member number, and ServeCall checks it against
// members.size(). Reordering entries changes which member a peer's call reaches.
constexpr MemberDesc kContainerMembers[] = {
    Method<&IConnectionPointContainer::FindConnectionPoint>(2, "FindConnectionPoint", {}, 0, {"riid", "ppCP"}),
};
constexpr MemberDesc kConnectionPointMembers[] = {
    Method<&IConnectionPoint::GetConnectionInterface>(1, "GetConnectionInterface", {}, 0, {"pIID"}),
    Method<&IConnectionPoint::GetConnectionPointContainer>(2, "GetConnectionPointContainer", {}, 0, {"ppCPC"}),
    Method<&IConnectionPoint::Advise>(3, "Advise", {}, 0, {"pUnkSink", "pdwCookie"}),
    Method<&IConnectionPoint::Unadvise>(4, "Unadvise", {}, 0, {"dwCookie"}),
};
constexpr MemberDesc kProvideClassInfo2Members[] = {
    Method<&IProvideClassInfo2::GetGUID>(2, "GetGUID", {}, 0, {"dwGuidKind", "pGUID"}),
};
constexpr MemberDesc kEnumVariantMembers[] = {
    NextOne(),
    Method<&IEnumVARIANT::Skip>(2, "Skip", {}, 0, {"celt"}),
    Method<&IEnumVARIANT::Reset>(3, "Reset"),
    Method<&IEnumVARIANT::Clone>(4, "Clone", {}, 0, {"ppEnum"}),
};

constexpr InterfaceDesc kContainer{"IConnectionPointContainer", IConnectionPointContainer::kIid,
                                   InterfaceKind::kCustom, 0, {}, kContainerMembers};
constexpr InterfaceDesc kConnectionPoint{"IConnectionPoint", IConnectionPoint::kIid, InterfaceKind::kCustom, 0, {},
                                         kConnectionPointMembers};
// There are no members here, so any call a peer sends on this interface is answered
// RPC_E_BAD_STUB_DATA by the stub's range check.
constexpr InterfaceDesc kProvideClassInfo{"IProvideClassInfo", IProvideClassInfo::kIid, InterfaceKind::kCustom, 0,
                                          {}, {}};
constexpr InterfaceDesc kProvideClassInfo2{"IProvideClassInfo2", IProvideClassInfo2::kIid, InterfaceKind::kCustom,
                                           0, {}, kProvideClassInfo2Members};
constexpr InterfaceDesc kEnumVariant{"IEnumVARIANT", IEnumVARIANT::kIid, InterfaceKind::kCustom, 0, {},
                                     kEnumVariantMembers};

// ---- Proxies ----

class ContainerProxy final : public InterfaceProxy<IConnectionPointContainer> {
public:
    using InterfaceProxy::InterfaceProxy;
    // This member is not in the description, so it never leaves the process. It clears the out
    // pointer and fails locally.
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override {
        return Forward<&IConnectionPointContainer::FindConnectionPoint>(iid, out);
    }
};

class ConnectionPointProxy final : public InterfaceProxy<IConnectionPoint> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetConnectionInterface(IID* iid) override { return Forward<&IConnectionPoint::GetConnectionInterface>(iid); }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
        return Forward<&IConnectionPoint::GetConnectionPointContainer>(out);
    }
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override {
        return Forward<&IConnectionPoint::Advise>(sink, cookie);
    }
    HRESULT Unadvise(uint32_t cookie) override { return Forward<&IConnectionPoint::Unadvise>(cookie); }
    HRESULT EnumConnections(IEnumConnections** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return E_NOTIMPL;
    }
};

class ProvideClassInfoProxy final : public InterfaceProxy<IProvideClassInfo> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetClassInfo(ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
};

class ProvideClassInfo2Proxy final : public InterfaceProxy<IProvideClassInfo2> {
public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT GetClassInfo(ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetGUID(uint32_t kind, GUID* guid) override { return Forward<&IProvideClassInfo2::GetGUID>(kind, guid); }
};

class EnumVariantProxy final : public InterfaceProxy<IEnumVARIANT> {
public:
    using InterfaceProxy::InterfaceProxy;
    // A null fetched pointer is accepted only when exactly one item is asked for. Example: count 3
    // with two items left gives two S_OK round trips, then S_FALSE, so *fetched is 2 and the
    // result is S_FALSE. Count 0 makes no call and returns S_OK.
    HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) override {
        if (items == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
        uint32_t got = 0;
        HRESULT hr = S_OK;
        while (got < count) {
            // The frame has one slot, matching the described paramCount of 1. Connection::Call
            // writes it back because the parameter is an out parameter.
            VARIANT frame[1];
            hr = CallRemote(kEnumVariant, 0, frame);
            if (hr != S_OK) break;
            items[got++] = std::move(frame[0]);
        }
        if (fetched) *fetched = got;
        // On failure the items already received are cleared and the count reset to 0, so the
        // caller is left owning nothing.
        if (Failed(hr)) {
            for (uint32_t i = 0; i < got; ++i) items[i].Clear();
            if (fetched) *fetched = 0;
            return hr;
        }
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t count) override { return Forward<&IEnumVARIANT::Skip>(count); }
    HRESULT Reset() override { return Forward<&IEnumVARIANT::Reset>(); }
    HRESULT Clone(IEnumVARIANT** out) override { return Forward<&IEnumVARIANT::Clone>(out); }
};

// Each description is paired with the maker of its proxy. The header registers these in every
// process.
const RegisteredInterface kStandard[] = {
    {&kContainer, &MakeProxy<ContainerProxy>},
    {&kConnectionPoint, &MakeProxy<ConnectionPointProxy>},
    {&kProvideClassInfo, &MakeProxy<ProvideClassInfoProxy>},
    {&kProvideClassInfo2, &MakeProxy<ProvideClassInfo2Proxy>},
    {&kEnumVariant, &MakeProxy<EnumVariantProxy>},
};

}  // namespace

std::span<const RegisteredInterface> StandardInterfaces() { return kStandard; }

// These back the ProxyDescription specialisations in the header, so Forward in these proxies finds
// its indexes in the arrays above.
const InterfaceDesc& ConnectionPointContainerDescription() { return kContainer; }
const InterfaceDesc& ConnectionPointDescription() { return kConnectionPoint; }
const InterfaceDesc& ProvideClassInfoDescription() { return kProvideClassInfo; }
const InterfaceDesc& ProvideClassInfo2Description() { return kProvideClassInfo2; }
const InterfaceDesc& EnumVariantDescription() { return kEnumVariant; }

}  // namespace mcom::remoting
