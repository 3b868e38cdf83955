#pragma once
// Stand-in for IDispatch and the interface descriptions behind it.
//
// Every interface is described once, as an InterfaceDesc: its members in vtable order, each with
// DISPID, kind, flags, help text and parameters (type, direction, IID of interface pointers), and
// a call thunk built from the C++ member function. The same table drives GetIDsOfNames and Invoke
// here and the calls between processes: a call travels as the interface's IID, the member's index
// in the table and a frame of VARIANTs, one per parameter in declaration order (in-parameters
// hold exactly the parameter's type; out-parameters start empty and carry the result back).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/mcom/bstr.h"
#include "platform/mcom/unknown.h"
#include "platform/mcom/variant.h"
#include "platform/mcom/wire.h"

namespace mcom {

class ITypeInfo;

using DISPID = int32_t;
using LCID = uint32_t;

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr DISPID DISPID_NEWENUM = -4;

inline constexpr uint16_t DISPATCH_METHOD = 0x1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 0x8;

// Arguments of Invoke: in reverse order of the parameters, as Automation passes them.
struct DispParams {
    VARIANT* args = nullptr;
    const DISPID* namedArgs = nullptr;
    uint32_t argCount = 0;
    uint32_t namedArgCount = 0;
};

// Error details of a failed Invoke; the receiver owns the strings (Clear frees them).
struct ExcepInfo {
    uint16_t code = 0;
    BSTR source = nullptr;
    BSTR description = nullptr;
    HRESULT scode = S_OK;

    ExcepInfo() = default;
    ExcepInfo(const ExcepInfo&) = delete;
    ExcepInfo& operator=(const ExcepInfo&) = delete;
    ~ExcepInfo() { Clear(); }
    void Clear();
};

class IDispatch : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{00020400-0000-0000-C000-000000000046}");
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(uint32_t index, LCID locale, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count, LCID locale,
                                  DISPID* ids) = 0;
    // A failing member gives DISP_E_EXCEPTION with its result in excepInfo->scode.
    virtual HRESULT Invoke(DISPID member, const IID& iid, LCID locale, uint16_t flags, DispParams* params,
                           VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError) = 0;

protected:
    ~IDispatch() = default;
};

// ---- Descriptions ----

enum class MemberKind : uint8_t { kMethod, kPropertyGet, kPropertyPut };
enum class ParamDir : uint8_t { kIn, kOut, kOutRetval };

inline constexpr uint16_t kMemberHidden = 0x1;
inline constexpr uint16_t kMemberRestricted = 0x2;

struct ParamDesc {
    std::string_view name;  // empty for the value of a property put
    // VT_BSTR, VT_BOOL, VT_I4 (long and enums), VT_VARIANT, VT_UNKNOWN or VT_DISPATCH
    VARTYPE type = VT_EMPTY;
    ParamDir dir = ParamDir::kIn;
    const IID* iid = nullptr;  // interface pointers: the interface they point to
    std::string_view typeName;  // enums: the enum's name in the type library (the value is VT_I4)
};

// The name an enum type has in the type library; a contract specialises it for its enums.
template <class E>
inline constexpr std::string_view kEnumTypeName{};

// Calls the member on an interface pointer with a frame of parameters (see the top of this file).
using CallThunk = HRESULT (*)(IUnknown* object, VARIANT* frame);

inline constexpr size_t kMaxParams = 8;

struct MemberDesc {
    DISPID dispid = DISPID_UNKNOWN;
    MemberKind kind = MemberKind::kMethod;
    std::string_view name;
    uint16_t flags = 0;
    std::string_view help;
    uint8_t paramCount = 0;
    std::array<ParamDesc, kMaxParams> params{};
    CallThunk call = nullptr;

    constexpr std::span<const ParamDesc> Params() const { return {params.data(), paramCount}; }
    constexpr bool IsHidden() const { return (flags & kMemberHidden) != 0; }
    constexpr bool IsRestricted() const { return (flags & kMemberRestricted) != 0; }
    uint32_t InCount() const;
    // Index of the [out, retval] parameter, or -1.
    int RetvalIndex() const;
};

enum class InterfaceKind : uint8_t {
    kDual,    // IDispatch-based, reachable through the vtable and Invoke
    kCustom,  // IUnknown-based, vtable only
};

inline constexpr uint16_t kInterfaceOleAutomation = 0x1;

struct InterfaceDesc {
    std::string_view name;
    IID iid;
    InterfaceKind kind = InterfaceKind::kDual;
    uint16_t flags = kInterfaceOleAutomation;
    std::string_view help;
    std::span<const MemberDesc> members;  // vtable order

    // Slots before the first member: 3 for IUnknown, 7 for IDispatch.
    constexpr uint32_t BaseSlotCount() const { return kind == InterfaceKind::kDual ? 7 : 3; }
    const MemberDesc* Find(DISPID dispid, MemberKind kind) const;
    // Index in members, or -1.
    int IndexOf(DISPID dispid, MemberKind kind) const;
};

// Interfaces expose their description as `static const InterfaceDesc& Description()`.
template <class I>
const InterfaceDesc& DescriptionOf() {
    return I::Description();
}

// Stand-ins for the type-library-driven GetIDsOfNames and Invoke (DispGetIDsOfNames, DispInvoke).
// Names compare without regard to ASCII case; names after the first are parameter names of the
// member, whose DISPIDs are their positions.
HRESULT GetIdsOfNames(const InterfaceDesc& desc, const OLECHAR* const* names, uint32_t count, DISPID* ids);
// `object` is the interface pointer the description belongs to.
HRESULT InvokeMember(const InterfaceDesc& desc, IUnknown* object, DISPID member, uint16_t flags,
                     DispParams* params, VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError);

// ---- Building descriptions from member functions ----

namespace dispatch_detail {

template <class T>
struct Codec;

template <class T>
concept InterfaceType = std::is_base_of_v<IUnknown, T>;

// In-parameters.
template <>
struct Codec<BSTR> {
    static constexpr VARTYPE kType = VT_BSTR;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        BSTR Arg() { return v.bstrVal; }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, BSTR arg) {
        // A text that no frame can carry is refused before it is copied.
        if (size_t{BstrLength(arg)} * sizeof(char16_t) > wire::kMaxBodySize) return RPC_E_MESSAGE_TOO_LARGE;
        v = VARIANT::String(BstrView(arg));
        return arg != nullptr && v.bstrVal == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    static void Unpack(VARIANT&, BSTR, HRESULT) {}
};

template <>
struct Codec<int32_t> {
    static constexpr VARTYPE kType = VT_I4;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        int32_t Arg() { return v.lVal; }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, int32_t arg) {
        v = VARIANT::I4(arg);
        return S_OK;
    }
    static void Unpack(VARIANT&, int32_t, HRESULT) {}
};

template <class E>
    requires std::is_enum_v<E> && (sizeof(E) == sizeof(int32_t))
struct Codec<E> {
    static constexpr VARTYPE kType = VT_I4;
    static constexpr std::string_view kTypeName = kEnumTypeName<E>;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        E Arg() { return static_cast<E>(v.lVal); }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, E arg) {
        v = VARIANT::I4(static_cast<int32_t>(arg));
        return S_OK;
    }
    static void Unpack(VARIANT&, E, HRESULT) {}
};

template <>
struct Codec<uint32_t> {
    static constexpr VARTYPE kType = VT_UI4;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        uint32_t Arg() { return v.ulVal; }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, uint32_t arg) {
        v.Clear();
        v.vt = VT_UI4;
        v.ulVal = arg;
        return S_OK;
    }
    static void Unpack(VARIANT&, uint32_t, HRESULT) {}
};

// A GUID travels as its braced text (frames hold VARIANTs only).
template <>
struct Codec<const GUID&> {
    static constexpr VARTYPE kType = VT_CLSID;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        GUID value{};
        const GUID& Arg() {
            value = v.vt == VT_BSTR ? ParseGuid(AnsiFromBstr(v.bstrVal)).value_or(GUID{}) : GUID{};
            return value;
        }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, const GUID& arg) {
        v = VARIANT::String(FormatGuidUtf16(arg));
        return v.bstrVal == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    static void Unpack(VARIANT&, const GUID&, HRESULT) {}
};

// Interface pointers in: the callee borrows them for the call (it adds its own reference to keep one).
template <InterfaceType I>
struct Codec<I*> {
    static constexpr bool kIsDispatch = std::is_base_of_v<IDispatch, I>;
    static constexpr VARTYPE kType = kIsDispatch ? VT_DISPATCH : VT_UNKNOWN;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = &I::kIid;
    struct Slot {
        VARIANT& v;
        Ptr<I> held{};
        I* Arg() {
            IUnknown* unknown = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal)
                                : v.vt == VT_UNKNOWN ? v.punkVal
                                                     : nullptr;
            if (unknown == nullptr) return nullptr;
            if constexpr (std::is_same_v<I, IUnknown>) {
                return unknown;
            } else {
                unknown->QueryInterface(I::kIid, held.PutVoid());
                return held.Get();
            }
        }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, I* arg) {
        v.Clear();
        if (arg == nullptr) return S_OK;
        if constexpr (kIsDispatch) {
            v = VARIANT::Dispatch(arg);
        } else {
            v = VARIANT::Unknown(arg);
        }
        return S_OK;
    }
    static void Unpack(VARIANT&, I*, HRESULT) {}
};

template <>
struct Codec<VARIANT_BOOL> {
    static constexpr VARTYPE kType = VT_BOOL;
    static constexpr ParamDir kDir = ParamDir::kIn;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        VARIANT_BOOL Arg() { return v.boolVal; }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT& v, VARIANT_BOOL arg) {
        v = VARIANT::RawBool(arg);
        return S_OK;
    }
    static void Unpack(VARIANT&, VARIANT_BOOL, HRESULT) {}
};

// Out-parameters: the callee fills a local; a success moves it into the frame, a failure drops it.
// The caller's side writes the result back (null or 0 after a failure).
template <>
struct Codec<BSTR*> {
    static constexpr VARTYPE kType = VT_BSTR;
    static constexpr ParamDir kDir = ParamDir::kOut;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        BSTR value = nullptr;
        BSTR* Arg() { return &value; }
        void Commit(HRESULT hr) {
            if (Failed(hr)) {
                FreeBstr(value);
                return;
            }
            v = VARIANT::OwnedBstr(value);
        }
    };
    static HRESULT Pack(VARIANT&, BSTR* arg) { return arg == nullptr ? E_POINTER : S_OK; }
    static void Unpack(VARIANT& v, BSTR* arg, HRESULT hr) {
        *arg = nullptr;
        if (Succeeded(hr) && v.vt == VT_BSTR) {
            *arg = v.bstrVal;
            v.vt = VT_EMPTY;
            v.bstrVal = nullptr;
        }
    }
};

template <class T, VARTYPE Type, T VARIANT::*Field>
struct ValueOutCodec {
    static constexpr VARTYPE kType = Type;
    static constexpr ParamDir kDir = ParamDir::kOut;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        T value{};
        T* Arg() { return &value; }
        void Commit(HRESULT hr) {
            if (Failed(hr)) return;
            v.Clear();
            v.vt = Type;
            v.*Field = value;
        }
    };
    static HRESULT Pack(VARIANT&, T* arg) { return arg == nullptr ? E_POINTER : S_OK; }
    static void Unpack(VARIANT& v, T* arg, HRESULT hr) { *arg = Succeeded(hr) && v.vt == Type ? v.*Field : T{}; }
};

template <>
struct Codec<int32_t*> : ValueOutCodec<int32_t, VT_I4, &VARIANT::lVal> {};
template <>
struct Codec<uint32_t*> : ValueOutCodec<uint32_t, VT_UI4, &VARIANT::ulVal> {};

template <>
struct Codec<GUID*> {
    static constexpr VARTYPE kType = VT_CLSID;
    static constexpr ParamDir kDir = ParamDir::kOut;
    static constexpr const IID* kIid = nullptr;
    struct Slot {
        VARIANT& v;
        GUID value{};
        GUID* Arg() { return &value; }
        void Commit(HRESULT hr) {
            if (Succeeded(hr)) v = VARIANT::String(FormatGuidUtf16(value));
        }
    };
    static HRESULT Pack(VARIANT&, GUID* arg) { return arg == nullptr ? E_POINTER : S_OK; }
    static void Unpack(VARIANT& v, GUID* arg, HRESULT hr) {
        *arg = Succeeded(hr) && v.vt == VT_BSTR ? ParseGuid(AnsiFromBstr(v.bstrVal)).value_or(GUID{}) : GUID{};
    }
};
template <>
struct Codec<VARIANT_BOOL*> : ValueOutCodec<VARIANT_BOOL, VT_BOOL, &VARIANT::boolVal> {};

template <>
struct Codec<VARIANT*> {
    static constexpr VARTYPE kType = VT_VARIANT;
    static constexpr ParamDir kDir = ParamDir::kOut;
    static constexpr const IID* kIid = nullptr;
    // The callee writes straight into the frame (it clears what it replaces).
    struct Slot {
        VARIANT& v;
        VARIANT* Arg() { return &v; }
        void Commit(HRESULT) {}
    };
    static HRESULT Pack(VARIANT&, VARIANT* arg) { return arg == nullptr ? E_POINTER : S_OK; }
    static void Unpack(VARIANT& v, VARIANT* arg, HRESULT) { *arg = std::move(v); }
};

template <InterfaceType I>
struct Codec<I**> {
    static constexpr bool kIsDispatch = std::is_base_of_v<IDispatch, I>;
    static constexpr VARTYPE kType = kIsDispatch ? VT_DISPATCH : VT_UNKNOWN;
    static constexpr ParamDir kDir = ParamDir::kOut;
    static constexpr const IID* kIid = &I::kIid;
    struct Slot {
        VARIANT& v;
        I* value = nullptr;
        I** Arg() { return &value; }
        void Commit(HRESULT hr) {
            if (Failed(hr)) {
                if (value) value->Release();
                return;
            }
            v.Clear();
            v.vt = kType;
            if constexpr (kIsDispatch) {
                v.pdispVal = value;
            } else {
                v.punkVal = value;
            }
        }
    };
    static HRESULT Pack(VARIANT&, I** arg) { return arg == nullptr ? E_POINTER : S_OK; }
    static void Unpack(VARIANT& v, I** arg, HRESULT hr) {
        *arg = nullptr;
        IUnknown* held = v.vt == VT_DISPATCH ? static_cast<IUnknown*>(v.pdispVal) : v.vt == VT_UNKNOWN ? v.punkVal : nullptr;
        if (Succeeded(hr) && held != nullptr) held->QueryInterface(I::kIid, reinterpret_cast<void**>(arg));
        v.Clear();
    }
};

template <class T>
constexpr ParamDesc ParamOf(ParamDir dir) {
    std::string_view typeName;
    if constexpr (requires { Codec<T>::kTypeName; }) typeName = Codec<T>::kTypeName;
    return ParamDesc{{}, Codec<T>::kType, dir, Codec<T>::kIid, typeName};
}

}  // namespace dispatch_detail

template <auto M>
struct MethodTraits;

template <class I, class... A, HRESULT (I::*M)(A...)>
struct MethodTraits<M> {
    using Interface = I;
    static constexpr size_t kArity = sizeof...(A);
    static_assert(kArity <= kMaxParams, "too many parameters");

    static constexpr std::array<ParamDesc, kArity> Params() {
        return {dispatch_detail::ParamOf<A>(dispatch_detail::Codec<A>::kDir)...};
    }

    // The stub side: unpacks the frame, calls the member, packs the outs.
    static HRESULT Call(IUnknown* object, VARIANT* frame) {
        return CallWith(static_cast<I*>(object), frame, std::index_sequence_for<A...>{});
    }

    // The caller's side: packs the arguments, lets `send` carry the frame, writes the outs back.
    // A null out pointer gives E_POINTER before anything is sent.
    template <class Send>
    static HRESULT Forward(Send&& send, A... args) {
        return ForwardWith(std::forward<Send>(send), std::index_sequence_for<A...>{}, args...);
    }

private:
    template <size_t... N>
    static HRESULT CallWith(I* object, VARIANT* frame, std::index_sequence<N...>) {
        std::tuple<typename dispatch_detail::Codec<A>::Slot...> slots{typename dispatch_detail::Codec<A>::Slot{frame[N]}...};
        HRESULT hr = (object->*M)(std::get<N>(slots).Arg()...);
        (std::get<N>(slots).Commit(hr), ...);
        return hr;
    }

    template <class Send, size_t... N>
    static HRESULT ForwardWith(Send&& send, std::index_sequence<N...>, A... args) {
        std::array<VARIANT, kArity> frame;
        HRESULT hr = S_OK;
        ((hr = Succeeded(hr) ? dispatch_detail::Codec<A>::Pack(frame[N], args) : hr), ...);
        if (Failed(hr)) return hr;
        hr = send(std::span<VARIANT>(frame.data(), frame.size()));
        (dispatch_detail::Codec<A>::Unpack(frame[N], args, hr), ...);
        return hr;
    }
};

namespace dispatch_detail {
template <auto M>
constexpr MemberDesc Describe(DISPID dispid, MemberKind kind, std::string_view name, std::string_view help,
                              uint16_t flags, std::initializer_list<std::string_view> paramNames) {
    using Traits = MethodTraits<M>;
    MemberDesc member;
    member.dispid = dispid;
    member.kind = kind;
    member.name = name;
    member.help = help;
    member.flags = flags;
    member.paramCount = static_cast<uint8_t>(Traits::kArity);
    auto params = Traits::Params();
    for (size_t i = 0; i < Traits::kArity; ++i) member.params[i] = params[i];
    size_t i = 0;
    for (std::string_view paramName : paramNames)
        if (i < Traits::kArity) member.params[i++].name = paramName;
    if (kind == MemberKind::kPropertyGet && Traits::kArity > 0 && member.params[Traits::kArity - 1].dir == ParamDir::kOut)
        member.params[Traits::kArity - 1].dir = ParamDir::kOutRetval;
    member.call = &Traits::Call;
    return member;
}
}  // namespace dispatch_detail

// A property getter: its last parameter is the [out, retval] one, named "pVal" unless given.
template <auto M>
constexpr MemberDesc PropGet(DISPID dispid, std::string_view name, std::string_view help = {}, uint16_t flags = 0,
                             std::initializer_list<std::string_view> paramNames = {"pVal"}) {
    return dispatch_detail::Describe<M>(dispid, MemberKind::kPropertyGet, name, help, flags, paramNames);
}

// A property setter: one unnamed [in] parameter.
template <auto M>
constexpr MemberDesc PropPut(DISPID dispid, std::string_view name, std::string_view help = {}, uint16_t flags = 0) {
    static_assert(MethodTraits<M>::kArity == 1, "a property put takes one value");
    return dispatch_detail::Describe<M>(dispid, MemberKind::kPropertyPut, name, help, flags, {});
}

template <auto M>
constexpr MemberDesc Method(DISPID dispid, std::string_view name, std::string_view help = {}, uint16_t flags = 0,
                            std::initializer_list<std::string_view> paramNames = {}) {
    return dispatch_detail::Describe<M>(dispid, MemberKind::kMethod, name, help, flags, paramNames);
}

}  // namespace mcom
