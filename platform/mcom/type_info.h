#pragma once
// Type information: descriptions of a type library (coclasses, interfaces, enums), a small
// ITypeInfo of our own over them (enough for IProvideClassInfo and IProvideClassInfo2), and the
// two class-information interfaces.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/mcom/dispatch.h"

namespace mcom {

struct EnumMemberDesc {
    std::string_view name;
    int32_t value;
};

struct EnumDesc {
    std::string_view name;
    std::span<const EnumMemberDesc> members;
};

inline constexpr uint16_t kImplDefault = 0x1;
inline constexpr uint16_t kImplSource = 0x2;

struct ImplTypeDesc {
    const InterfaceDesc* iface;
    uint16_t flags;
};

inline constexpr uint16_t kCoclassCreatable = 0x1;

struct CoclassDesc {
    std::string_view name;
    CLSID clsid;
    uint16_t flags;
    uint16_t major;
    uint16_t minor;
    std::string_view help;
    std::span<const ImplTypeDesc> interfaces;
};

struct ImportedLibraryDesc {
    std::string_view file;
    GUID libid;
    uint16_t major;
    uint16_t minor;
};

struct LibraryDesc {
    std::string_view name;
    GUID libid;
    uint16_t major;
    uint16_t minor;
    LCID lcid;
    std::string_view help;
    ImportedLibraryDesc imported;
    std::span<const CoclassDesc> coclasses;
    std::span<const InterfaceDesc* const> interfaces;
    std::span<const EnumDesc> enums;
};

enum class TypeKind : int32_t { kCoclass = 0, kInterface = 1, kDispatch = 2 };

// Our own type-information interface (not the platform's ITypeInfo layout).
class ITypeInfo : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{AFA09C72-E91C-4CE5-B70D-DBD37F08B4A4}");
    virtual HRESULT GetKind(TypeKind* kind) = 0;
    virtual HRESULT GetGuid(GUID* guid) = 0;
    virtual HRESULT GetDocumentation(BSTR* name, BSTR* help) = 0;
    // Coclasses: the interfaces they implement, with kImplDefault and kImplSource.
    virtual HRESULT GetImplTypeCount(uint32_t* count) = 0;
    virtual HRESULT GetImplType(uint32_t index, ITypeInfo** info, uint16_t* flags) = 0;
    // Interfaces: the members in vtable order.
    virtual HRESULT GetMemberCount(uint32_t* count) = 0;
    virtual HRESULT GetMember(uint32_t index, DISPID* dispid, MemberKind* kind, uint16_t* flags, BSTR* name) = 0;
    // The description itself, for code in the same process.
    virtual const InterfaceDesc* LocalInterface() = 0;
    virtual const CoclassDesc* LocalCoclass() = 0;

protected:
    ~ITypeInfo() = default;
};

HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** out);
HRESULT CreateTypeInfo(const CoclassDesc& desc, ITypeInfo** out);

inline constexpr uint32_t GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

class IProvideClassInfo : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{B196B283-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

protected:
    ~IProvideClassInfo() = default;
};

class IProvideClassInfo2 : public IProvideClassInfo {
public:
    static constexpr IID kIid = MakeGuid("{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}");
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the default source interface; other kinds E_INVALIDARG.
    virtual HRESULT GetGUID(uint32_t kind, GUID* guid) = 0;

protected:
    ~IProvideClassInfo2() = default;
};

// The interface of a coclass marked default and source, or nullptr.
const InterfaceDesc* DefaultSource(const CoclassDesc& coclass);

// Implements IDispatch for the dual interface I from its description (I::Description()).
template <class I>
class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t index, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return CreateTypeInfo(DescriptionOf<I>(), info);
    }
    HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count, LCID, DISPID* ids) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return GetIdsOfNames(DescriptionOf<I>(), names, count, ids);
    }
    HRESULT Invoke(DISPID member, const IID& iid, LCID, uint16_t flags, DispParams* params, VARIANT* result,
                   ExcepInfo* excepInfo, uint32_t* argError) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return InvokeMember(DescriptionOf<I>(), static_cast<IUnknown*>(static_cast<I*>(this)), member, flags, params,
                            result, excepInfo, argError);
    }
};

// Implements IProvideClassInfo2 for a coclass description.
template <const CoclassDesc& Coclass>
class ProvideClassInfo2Impl : public IProvideClassInfo2 {
public:
    HRESULT GetClassInfo(ITypeInfo** info) override { return CreateTypeInfo(Coclass, info); }
    HRESULT GetGUID(uint32_t kind, GUID* guid) override {
        if (guid == nullptr) return E_POINTER;
        const InterfaceDesc* source = DefaultSource(Coclass);
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID || source == nullptr) {
            *guid = IID_NULL;
            return E_INVALIDARG;
        }
        *guid = source->iid;
        return S_OK;
    }
};

}  // namespace mcom
