/*
 * Wraps the static interface and coclass descriptions in counted ITypeInfo objects that answer
 * every query by reading the description they were built over. InterfaceTypeInfo reports members
 * in table order and no implemented types. CoclassTypeInfo does the reverse: no members, and one
 * implemented type per listed interface, each handed out as a newly created InterfaceTypeInfo.
 * Both keep only a reference to their description, so a description must outlive every type info
 * made over it. DefaultSource scans the same coclass list that GetImplType walks.
 */
#include "platform/mcom/type_info.h"

#include <string>

#include "platform/mcom/object.h"

namespace mcom {

namespace {

// Each byte becomes one UTF-16 unit, so the result matches the text only when it is ASCII.
BSTR AsciiBstr(std::string_view text) { return AllocBstr(std::u16string(text.begin(), text.end())); }

// Fills only the outputs the caller passed. An empty help yields a null BSTR and still succeeds,
// while a null returned for a name or for non-empty help counts as out of memory.
HRESULT Documentation(std::string_view name, std::string_view help, BSTR* nameOut, BSTR* helpOut) {
    if (nameOut) *nameOut = AsciiBstr(name);
    if (helpOut) *helpOut = help.empty() ? nullptr : AsciiBstr(help);
    if ((nameOut && *nameOut == nullptr) || (helpOut && !help.empty() && *helpOut == nullptr)) return E_OUTOFMEMORY;
    return S_OK;
}

class InterfaceTypeInfo : public ObjectRoot, public ITypeInfo {
public:
    // Stores a reference, not a copy, of desc.
    explicit InterfaceTypeInfo(const InterfaceDesc& desc) : desc_(desc) {}
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<ITypeInfo>>::Find(this, iid); }

    HRESULT GetKind(TypeKind* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = desc_.kind == InterfaceKind::kDual ? TypeKind::kDispatch : TypeKind::kInterface;
        return S_OK;
    }
    HRESULT GetGuid(GUID* guid) override {
        if (guid == nullptr) return E_POINTER;
        *guid = desc_.iid;
        return S_OK;
    }
    HRESULT GetDocumentation(BSTR* name, BSTR* help) override { return Documentation(desc_.name, desc_.help, name, help); }
    HRESULT GetImplTypeCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetImplType(uint32_t, ITypeInfo** info, uint16_t*) override {
        // Clears the out pointer when one is given, so a caller testing it after the failure sees
        // null.
        if (info) *info = nullptr;
        return TYPE_E_ELEMENTNOTFOUND;
    }
    HRESULT GetMemberCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<uint32_t>(desc_.members.size());
        return S_OK;
    }
    HRESULT GetMember(uint32_t index, DISPID* dispid, MemberKind* kind, uint16_t* flags, BSTR* name) override {
        // The index is checked before any output is written, so a bad index leaves the caller's
        // variables untouched.
        if (index >= desc_.members.size()) return TYPE_E_ELEMENTNOTFOUND;
        const MemberDesc& member = desc_.members[index];
        if (dispid) *dispid = member.dispid;
        if (kind) *kind = member.kind;
        if (flags) *flags = member.flags;
        // Members carry no help text, so only the name is filled.
        return Documentation(member.name, {}, name, nullptr);
    }
    const InterfaceDesc* LocalInterface() override { return &desc_; }
    const CoclassDesc* LocalCoclass() override { return nullptr; }

private:
    const InterfaceDesc& desc_;
};

class CoclassTypeInfo : public ObjectRoot, public ITypeInfo {
public:
    explicit CoclassTypeInfo(const CoclassDesc& desc) : desc_(desc) {}
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<ITypeInfo>>::Find(this, iid); }

    HRESULT GetKind(TypeKind* kind) override {
        if (kind == nullptr) return E_POINTER;
        *kind = TypeKind::kCoclass;
        return S_OK;
    }
    HRESULT GetGuid(GUID* guid) override {
        if (guid == nullptr) return E_POINTER;
        *guid = desc_.clsid;
        return S_OK;
    }
    HRESULT GetDocumentation(BSTR* name, BSTR* help) override { return Documentation(desc_.name, desc_.help, name, help); }
    HRESULT GetImplTypeCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<uint32_t>(desc_.interfaces.size());
        return S_OK;
    }
    HRESULT GetImplType(uint32_t index, ITypeInfo** info, uint16_t* flags) override {
        // The out pointer is nulled before the index check, so every failure leaves it null.
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index >= desc_.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
        if (flags) *flags = desc_.interfaces[index].flags;
        // Each call builds a new type info for that interface; flags are written before that
        // creation and stay set even if it fails.
        return CreateTypeInfo(*desc_.interfaces[index].iface, info);
    }
    HRESULT GetMemberCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        // A coclass exposes no members; they are reached through its implemented interfaces.
        return S_OK;
    }
    HRESULT GetMember(uint32_t, DISPID*, MemberKind*, uint16_t*, BSTR*) override { return TYPE_E_ELEMENTNOTFOUND; }
    const InterfaceDesc* LocalInterface() override { return nullptr; }
    const CoclassDesc* LocalCoclass() override { return &desc_; }

private:
    const CoclassDesc& desc_;
};

}  // namespace

HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** out) {
    // The description is forwarded to the constructor and the object is returned through its
    // ITypeInfo interface.
    return CreateInstance<InterfaceTypeInfo>(nullptr, ITypeInfo::kIid, reinterpret_cast<void**>(out), desc);
}

HRESULT CreateTypeInfo(const CoclassDesc& desc, ITypeInfo** out) {
    return CreateInstance<CoclassTypeInfo>(nullptr, ITypeInfo::kIid, reinterpret_cast<void**>(out), desc);
}

// Both flag bits must be set: flags 0x3 match, while 0x1 or 0x2 alone do not. The first match in
// list order wins.
const InterfaceDesc* DefaultSource(const CoclassDesc& coclass) {
    for (const ImplTypeDesc& impl : coclass.interfaces)
        if ((impl.flags & (kImplDefault | kImplSource)) == (kImplDefault | kImplSource)) return impl.iface;
    return nullptr;
}

}  // namespace mcom
