/*
 * Implements GetIDsOfNames and Invoke from an interface's member table. Names match without regard
 * to ASCII case. Invoke picks a member by DISPID and call flags, maps Automation's reversed
 * positional arguments and its named arguments onto parameter positions, and converts each value
 * into a frame of the parameter's type. It then runs the member's call thunk on that frame and
 * hands back the [out, retval] slot as the result; a failing member becomes DISP_E_EXCEPTION with
 * its HRESULT in ExcepInfo.
 */
#include "platform/mcom/dispatch.h"

#include <vector>

namespace mcom {

namespace {

// Only A–Z are folded, and a wide character above 0xFF never equals a byte. For example, u"Item"
// matches "ITEM", but u"Items" against "Item" fails at i = 4, where the narrow name has run out.
bool NameEquals(const OLECHAR* wide, std::string_view name) {
    if (wide == nullptr) return false;
    size_t i = 0;
    for (; wide[i] != u'\0'; ++i) {
        if (i >= name.size()) return false;
        char16_t a = wide[i];
        char b = name[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != static_cast<unsigned char>(b)) return false;
    }
    return i == name.size();
}

// A put flag can only reach a setter. Otherwise a method of that DISPID is preferred, then a
// getter; flags with none of these bits find nothing.
const MemberDesc* ChooseMember(const InterfaceDesc& desc, DISPID dispid, uint16_t flags) {
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) return desc.Find(dispid, MemberKind::kPropertyPut);
    if (flags & DISPATCH_METHOD)
        if (const MemberDesc* member = desc.Find(dispid, MemberKind::kMethod)) return member;
    // Automation clients call a getter with an index as a method as well (obj.Item(1)).
    if (flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) return desc.Find(dispid, MemberKind::kPropertyGet);
    return nullptr;
}

}  // namespace

void ExcepInfo::Clear() {
    FreeBstr(source);
    FreeBstr(description);
    source = nullptr;
    description = nullptr;
    code = 0;
    scode = S_OK;
}

uint32_t MemberDesc::InCount() const {
    uint32_t count = 0;
    for (const ParamDesc& param : Params())
        if (param.dir == ParamDir::kIn) ++count;
    return count;
}

int MemberDesc::RetvalIndex() const {
    for (size_t i = 0; i < paramCount; ++i)
        if (params[i].dir == ParamDir::kOutRetval) return static_cast<int>(i);
    return -1;
}

const MemberDesc* InterfaceDesc::Find(DISPID dispid, MemberKind kind) const {
    int index = IndexOf(dispid, kind);
    return index < 0 ? nullptr : &members[static_cast<size_t>(index)];
}

int InterfaceDesc::IndexOf(DISPID dispid, MemberKind kind) const {
    for (size_t i = 0; i < members.size(); ++i)
        if (members[i].dispid == dispid && members[i].kind == kind) return static_cast<int>(i);
    return -1;
}

HRESULT GetIdsOfNames(const InterfaceDesc& desc, const OLECHAR* const* names, uint32_t count, DISPID* ids) {
    // With no names there is nothing to fill, so null arrays are accepted here.
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // Members with one name (a getter and its setter) share the DISPID; the first with a matching
    // parameter list answers the parameter names.
    std::vector<const MemberDesc*> matches;
    for (const MemberDesc& member : desc.members)
        if (NameEquals(names[0], member.name)) matches.push_back(&member);
    // If the member name is unknown, every ID stays DISPID_UNKNOWN.
    if (matches.empty()) return DISP_E_UNKNOWNNAME;
    ids[0] = matches.front()->dispid;
    HRESULT hr = S_OK;
    // Each later name is searched in the parameters of every matching member, and the first hit
    // stops the search. A parameter's DISPID is its index among all parameters, out ones included.
    // An unknown name leaves DISPID_UNKNOWN and makes the whole call fail, while the IDs that were
    // found stay filled.
    for (uint32_t i = 1; i < count; ++i) {
        for (const MemberDesc* member : matches) {
            auto params = member->Params();
            for (size_t p = 0; p < params.size() && ids[i] == DISPID_UNKNOWN; ++p)
                if (!params[p].name.empty() && NameEquals(names[i], params[p].name)) ids[i] = static_cast<DISPID>(p);
        }
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT InvokeMember(const InterfaceDesc& desc, IUnknown* object, DISPID dispid, uint16_t flags, DispParams* params,
                     VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError) {
    if (params == nullptr || object == nullptr) return E_POINTER;
    if (params->argCount > 0 && params->args == nullptr) return E_POINTER;
    // The result is emptied before any check can fail.
    if (result != nullptr) result->Clear();
    const MemberDesc* member = ChooseMember(desc, dispid, flags);
    if (member == nullptr) return DISP_E_MEMBERNOTFOUND;

    // Named arguments: the value of a property put goes under DISPID_PROPERTYPUT; those of methods
    // and getters name their parameters by the DISPIDs GetIDsOfNames hands out (their positions).
    bool isPut = member->kind == MemberKind::kPropertyPut;
    if (params->namedArgCount > 0) {
        if (params->namedArgs == nullptr) return E_POINTER;
        if (params->namedArgCount > params->argCount) return DISP_E_BADPARAMCOUNT;
        // A put takes its one value only as a single argument named DISPID_PROPERTYPUT.
        if (isPut && (params->namedArgCount != 1 || params->namedArgs[0] != DISPID_PROPERTYPUT))
            return DISP_E_NONAMEDARGS;
    }
    // No parameter is optional: the argument count must equal the in-parameter count exactly.
    if (params->argCount != member->InCount()) return DISP_E_BADPARAMCOUNT;

    // Where each in-parameter's value is in args: positional ones from the end (the first
    // parameter last), named ones in the order of namedArgs.
    auto memberParams = member->Params();
    std::array<int, kMaxParams> source;
    source.fill(-1);
    // For a put, the DISPID_PROPERTYPUT argument is treated as positional.
    const uint32_t named = isPut ? 0 : params->namedArgCount;
    const uint32_t positional = params->argCount - named;
    uint32_t inIndex = 0;
    for (size_t i = 0; i < memberParams.size(); ++i) {
        if (memberParams[i].dir != ParamDir::kIn) continue;
        // Example: in-parameters p0, p1, p2 with argCount 3 and one named argument give positional
        // 2. Then p0 reads args[2] and p1 reads args[1], while p2 comes from namedArgs, whose
        // entry j sits at args[j].
        if (isPut || inIndex < positional) source[i] = static_cast<int>(params->argCount - 1 - inIndex);
        ++inIndex;
    }
    for (uint32_t j = 0; j < named; ++j) {
        DISPID id = params->namedArgs[j];
        // A named DISPID must be an in-parameter's index that is not filled yet. With the counts
        // checked above, this leaves every in-parameter with exactly one source. On failure,
        // argError names the namedArgs entry.
        if (id < 0 || static_cast<size_t>(id) >= memberParams.size() ||
            memberParams[static_cast<size_t>(id)].dir != ParamDir::kIn || source[static_cast<size_t>(id)] >= 0) {
            if (argError) *argError = j;
            return DISP_E_PARAMNOTFOUND;
        }
        source[static_cast<size_t>(id)] = static_cast<int>(j);
    }

    std::array<VARIANT, kMaxParams> frame;
    for (size_t i = 0; i < memberParams.size(); ++i) {
        const ParamDesc& param = memberParams[i];
        if (param.dir != ParamDir::kIn) continue;
        uint32_t position = static_cast<uint32_t>(source[i]);
        const VARIANT& value = params->args[position];
        HRESULT hr = S_OK;
        // VT_VARIANT parameters take the value as it is. Other conversion failures, except
        // overflow and out-of-memory, are reported as a type mismatch at the argument's position
        // in args.
        if (param.type == VT_VARIANT) {
            frame[i] = value;
        } else {
            hr = ChangeType(frame[i], value, param.type);
        }
        if (Failed(hr)) {
            if (argError) *argError = position;
            return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
        }
    }

    HRESULT hr = member->call(object, frame.data());
    if (Failed(hr)) {
        if (excepInfo != nullptr) {
            excepInfo->Clear();
            // The interface's name is widened byte by byte into the error's source.
            excepInfo->source = AllocBstr(std::u16string(desc.name.begin(), desc.name.end()));
            excepInfo->scode = hr;
        }
        return DISP_E_EXCEPTION;
    }
    int retval = member->RetvalIndex();
    // Only the retval slot is handed back; a member without one leaves the result empty.
    if (result != nullptr && retval >= 0) *result = std::move(frame[static_cast<size_t>(retval)]);
    return hr;
}

}  // namespace mcom
