/*
 * Declares the contract as C++: GUID constants, ProgID strings, the event enums, and abstract
 * interfaces whose virtual members fix the vtable slots. Constexpr description tables in
 * zelvik_contract follow, from which mcom presents dispatch and type information. Member tables
 * pair each accessor with its DISPID, name and help text. Interface descriptions group those
 * tables, coclass descriptions list the interfaces each class implements or sources, and kLibrary
 * ties coclasses, interfaces and enums together. Each interface's Description() returns its table
 * entry and is defined at the end, once the tables exist. Inserting a member anywhere but at the
 * end of an interface moves every later vtable slot for clients built against it.
 */
#pragma once
// The COM contract of the zelvik server, shared by the server, the desktop program and the tests:
// the type library, the classes and their ProgIDs, the interfaces with their member order (clients
// bind to the vtables as well as through IDispatch) and DISPIDs, the enums of the event, and every
// identifier.
#include <cstdint>
#include <string_view>

#include "platform/mcom/dispatch.h"
#include "platform/mcom/type_info.h"

// ---- Identifiers ----

inline constexpr mcom::GUID LIBID_zelvik = mcom::MakeGuid("{3EB85427-82DF-42C9-B6FB-8495B0071009}");
// The server's AppID is the library's identifier.
inline constexpr mcom::GUID APPID_zelvik = LIBID_zelvik;
inline constexpr mcom::CLSID CLSID_CZelvik = mcom::MakeGuid("{A40A4257-972B-4D62-80EB-ABA22D9283CD}");
inline constexpr mcom::CLSID CLSID_CCenters = mcom::MakeGuid("{793A393C-0F66-46E9-AC3B-908B70DB5A2B}");
inline constexpr mcom::IID IID_IZelvik = mcom::MakeGuid("{0B3B047B-B477-4DEF-8D0A-ECD7616DAD36}");
inline constexpr mcom::IID IID_IZelvikCollection = mcom::MakeGuid("{8CE4FC1F-BA07-4CF6-AF6B-FE1F9B527456}");
inline constexpr mcom::IID IID_IAsasCollection = mcom::MakeGuid("{C8A8842F-3054-11D3-823C-00A024104348}");
inline constexpr mcom::IID IID__IZelvikEvents = mcom::MakeGuid("{C941AF2D-3B68-3188-9432-861D91E393DB}");
// The standard OLE Automation library, which kLibrary imports as stdole2.tlb, version 2.0.
inline constexpr mcom::GUID LIBID_stdole2 = mcom::MakeGuid("{00020430-0000-0000-C000-000000000046}");

// The version-dependent ProgID; the next two give the version-independent ProgID and the display
// name of the class.
inline constexpr std::string_view kZelvikProgId = "zelvik.1";
inline constexpr std::string_view kZelvikVersionIndependentProgId = "zelvik";
inline constexpr std::string_view kZelvikFriendlyName = "CZelvik Object";

// ---- Enums of the event (32-bit signed) ----

enum tagMsgLevel : int32_t { mlDebug = 0, mlInfo = 1, mlWarning = 2, mlError = 3, mlFatal = 4 };
// mcCount is listed in kMsgClassMembers like the other values, so clients see it as an ordinary
// member of the enum.
enum tagMsgClass : int32_t { mcSystem = 0, mcAsas = 1, mcModule = 2, mcCount = 3 };
// Values run from 0 to 8 without gaps; kMsgOriginMembers lists the same names and values.
enum tagMsgOrigin : int32_t {
    moPReader = 0,
    moPChecker = 1,
    moPAnonymizer = 2,
    moPEncrypter = 3,
    moPSender = 4,
    moDVReceiver = 5,
    moDVChecker = 6,
    moPDownloader = 7,
    moPWriter = 8,
};

// Names the three enums for mcom, using the same names as the kEnums entries.
template <>
inline constexpr std::string_view mcom::kEnumTypeName<tagMsgLevel> = "tagMsgLevel";
template <>
inline constexpr std::string_view mcom::kEnumTypeName<tagMsgClass> = "tagMsgClass";
template <>
inline constexpr std::string_view mcom::kEnumTypeName<tagMsgOrigin> = "tagMsgOrigin";

// ---- Interfaces (members in vtable order) ----

class IZelvikCollection : public mcom::IDispatch {
public:
    static constexpr mcom::IID kIid = IID_IZelvikCollection;
    static const mcom::InterfaceDesc& Description();

    // This collection orders _NewEnum, Item, Count while IAsasCollection orders Count, Item,
    // _NewEnum, so their vtables are not interchangeable even where the members match.
    virtual mcom::HRESULT get__NewEnum(mcom::IUnknown** ppUnk) = 0;
    virtual mcom::HRESULT get_Item(int32_t Index, mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_Count(int32_t* pVal) = 0;

protected:
    // Protected and non-virtual here and on each interface below: no object is deleted through an
    // interface pointer, and lifetime goes through IUnknown reference counts.
    ~IZelvikCollection() = default;
};

class IAsasCollection : public mcom::IDispatch {
public:
    static constexpr mcom::IID kIid = IID_IAsasCollection;
    static const mcom::InterfaceDesc& Description();

    virtual mcom::HRESULT get_Count(int32_t* pVal) = 0;
    // Item returns a VARIANT here, while IZelvikCollection's Item returns a BSTR.
    virtual mcom::HRESULT get_Item(int32_t idx, mcom::VARIANT* pVal) = 0;
    virtual mcom::HRESULT get__NewEnum(mcom::IUnknown** pVal) = 0;

protected:
    ~IAsasCollection() = default;
};

class IZelvik : public mcom::IDispatch {
public:
    static constexpr mcom::IID kIid = IID_IZelvik;
    static const mcom::InterfaceDesc& Description();

    // Properties and methods interleave in slot order: Auto to Cancel follow the debug pair, Write
    // sits between the outputDirectory pair and dvLog, and AutoOne takes the last slot; CZelvik
    // may declare its overrides in any order.
    virtual mcom::HRESULT get_zelvikVersion(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_trustCenters(IZelvikCollection** pVal) = 0;
    virtual mcom::HRESULT get_trustCenter(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_trustCenter(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT get_inputDirectory(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_inputDirectory(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT get_workDirectory(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_workDirectory(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT get_withPDF(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_withPDF(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT get_withArchive(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_withArchive(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT get_ean(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_esr(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_esrPDF(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_tcTel(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_session(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_asasVersion(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_asasLogins(IAsasCollection** pVal) = 0;
    virtual mcom::HRESULT get_asasLogin(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_asasLogin(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT get_activateGUI(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_activateGUI(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT get_debug(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_debug(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT Auto() = 0;
    virtual mcom::HRESULT Read() = 0;
    virtual mcom::HRESULT Check() = 0;
    virtual mcom::HRESULT Anonymize() = 0;
    virtual mcom::HRESULT Send() = 0;
    virtual mcom::HRESULT Cancel() = 0;
    virtual mcom::HRESULT get_outputDirectory(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_outputDirectory(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT Write() = 0;
    virtual mcom::HRESULT get_dvLog(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT get_autoUpdate(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_autoUpdate(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT get_updateAvailable(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT get_responseMessagesEnabled(mcom::VARIANT_BOOL* pVal) = 0;
    virtual mcom::HRESULT put_responseMessagesEnabled(mcom::VARIANT_BOOL newVal) = 0;
    virtual mcom::HRESULT get_zsrDownFilter(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT put_zsrDownFilter(mcom::BSTR newVal) = 0;
    virtual mcom::HRESULT get_updateMsg(mcom::BSTR* pVal) = 0;
    virtual mcom::HRESULT OpenSession() = 0;
    virtual mcom::HRESULT CloseSession() = 0;
    virtual mcom::HRESULT AutoOne(mcom::BSTR filename) = 0;

protected:
    ~IZelvik() = default;
};

// The event interface: IUnknown-based (not a dispinterface), so a sink that offers only
// IDispatch cannot connect.
class _IZelvikEvents : public mcom::IUnknown {
public:
    static constexpr mcom::IID kIid = IID__IZelvikEvents;
    static const mcom::InterfaceDesc& Description();

    virtual mcom::HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                                      mcom::BSTR filename, mcom::BSTR msg) = 0;

protected:
    ~_IZelvikEvents() = default;
};

// ---- Descriptions ----

namespace zelvik_contract {

using mcom::DISPID_NEWENUM;
using mcom::DISPID_VALUE;
using mcom::kMemberHidden;
using mcom::kMemberRestricted;
using mcom::Method;
using mcom::PropGet;
using mcom::PropPut;

// Listed in vtable order, but DISPIDs follow their own numbering: get_ean is the thirteenth member
// of IZelvik yet has DISPID 22, and tcTel has 23 between esrPDF (9) and session (10). Each put
// shares its get's DISPID, as a property's two accessors do. activateGUI carries kMemberHidden,
// and AutoOne alone names its parameter.
inline constexpr mcom::MemberDesc kIZelvikMembers[] = {
    PropGet<&IZelvik::get_zelvikVersion>(1, "zelvikVersion", "property zelvikVersion"),
    PropGet<&IZelvik::get_trustCenters>(2, "trustCenters", "property trustCenters"),
    PropGet<&IZelvik::get_trustCenter>(3, "trustCenter", "property trustCenter"),
    PropPut<&IZelvik::put_trustCenter>(3, "trustCenter", "property trustCenter"),
    PropGet<&IZelvik::get_inputDirectory>(4, "inputDirectory", "property inputDirectory"),
    PropPut<&IZelvik::put_inputDirectory>(4, "inputDirectory", "property inputDirectory"),
    PropGet<&IZelvik::get_workDirectory>(5, "workDirectory", "property workDirectory"),
    PropPut<&IZelvik::put_workDirectory>(5, "workDirectory", "property workDirectory"),
    PropGet<&IZelvik::get_withPDF>(6, "withPDF", "property withPDF"),
    PropPut<&IZelvik::put_withPDF>(6, "withPDF", "property withPDF"),
    PropGet<&IZelvik::get_withArchive>(7, "withArchive", "property withArchive"),
    PropPut<&IZelvik::put_withArchive>(7, "withArchive", "property withArchive"),
    PropGet<&IZelvik::get_ean>(22, "ean", "property ean"),
    PropGet<&IZelvik::get_esr>(8, "esr", "property esr"),
    PropGet<&IZelvik::get_esrPDF>(9, "esrPDF", "property esrPDF"),
    PropGet<&IZelvik::get_tcTel>(23, "tcTel", "property tcTel"),
    PropGet<&IZelvik::get_session>(10, "session", "property session"),
    PropGet<&IZelvik::get_asasVersion>(11, "asasVersion", "property asasVersion"),
    PropGet<&IZelvik::get_asasLogins>(12, "asasLogins", "property asasLogins"),
    PropGet<&IZelvik::get_asasLogin>(13, "asasLogin", "property asasLogin"),
    PropPut<&IZelvik::put_asasLogin>(13, "asasLogin", "property asasLogin"),
    PropGet<&IZelvik::get_activateGUI>(14, "activateGUI", "property activateGUI", kMemberHidden),
    PropPut<&IZelvik::put_activateGUI>(14, "activateGUI", "property activateGUI", kMemberHidden),
    PropGet<&IZelvik::get_debug>(15, "debug", "property debug"),
    PropPut<&IZelvik::put_debug>(15, "debug", "property debug"),
    Method<&IZelvik::Auto>(16, "Auto", "method Auto"),
    Method<&IZelvik::Read>(17, "Read", "method Read"),
    Method<&IZelvik::Check>(18, "Check", "method Check"),
    Method<&IZelvik::Anonymize>(19, "Anonymize", "method Anonymize"),
    Method<&IZelvik::Send>(20, "Send", "method Send"),
    Method<&IZelvik::Cancel>(21, "Cancel", "method Cancel"),
    PropGet<&IZelvik::get_outputDirectory>(24, "outputDirectory", "property outputDirectory"),
    PropPut<&IZelvik::put_outputDirectory>(24, "outputDirectory", "property outputDirectory"),
    Method<&IZelvik::Write>(25, "Write", "method Write"),
    PropGet<&IZelvik::get_dvLog>(26, "dvLog", "property dvLog"),
    PropGet<&IZelvik::get_autoUpdate>(27, "autoUpdate", "property autoUpdate"),
    PropPut<&IZelvik::put_autoUpdate>(27, "autoUpdate", "property autoUpdate"),
    PropGet<&IZelvik::get_updateAvailable>(28, "updateAvailable", "property updateAvailable"),
    PropGet<&IZelvik::get_responseMessagesEnabled>(29, "responseMessagesEnabled", "property responseMessagesEnabled"),
    PropPut<&IZelvik::put_responseMessagesEnabled>(29, "responseMessagesEnabled", "property responseMessagesEnabled"),
    PropGet<&IZelvik::get_zsrDownFilter>(30, "zsrDownFilter", "property zsrDownFilter"),
    PropPut<&IZelvik::put_zsrDownFilter>(30, "zsrDownFilter", "property zsrDownFilter"),
    PropGet<&IZelvik::get_updateMsg>(31, "updateMsg", "property updateMsg"),
    Method<&IZelvik::OpenSession>(32, "OpenSession", "method OpenSession"),
    Method<&IZelvik::CloseSession>(33, "CloseSession", "method CloseSession"),
    Method<&IZelvik::AutoOne>(34, "AutoOne", "method AutoOne, Process one file", 0, {"filename"}),
};

// DISPID_VALUE makes Item the default member, and DISPID_NEWENUM marks _NewEnum as the enumerator
// automation clients use for For Each; these entries carry no help text.
inline constexpr mcom::MemberDesc kIZelvikCollectionMembers[] = {
    PropGet<&IZelvikCollection::get__NewEnum>(DISPID_NEWENUM, "_NewEnum", {}, 0, {"ppUnk"}),
    PropGet<&IZelvikCollection::get_Item>(DISPID_VALUE, "Item", {}, 0, {"Index", "pVal"}),
    PropGet<&IZelvikCollection::get_Count>(1, "Count"),
};

// The same two standard DISPIDs, but here _NewEnum is flagged kMemberRestricted, unlike in
// kIZelvikCollectionMembers.
inline constexpr mcom::MemberDesc kIAsasCollectionMembers[] = {
    PropGet<&IAsasCollection::get_Count>(1, "Count", "property Count"),
    PropGet<&IAsasCollection::get_Item>(DISPID_VALUE, "Item", "property Item", 0, {"idx", "pVal"}),
    PropGet<&IAsasCollection::get__NewEnum>(DISPID_NEWENUM, "_NewEnum", "property _NewEnum", kMemberRestricted),
};

// One method with DISPID 1 and the six parameter names of zelvikEvent.
inline constexpr mcom::MemberDesc kIZelvikEventsMembers[] = {
    Method<&_IZelvikEvents::zelvikEvent>(1, "zelvikEvent", {}, 0,
                                         {"level", "mclass", "origin", "code", "filename", "msg"}),
};

// IZelvik and both collections are dual interfaces with the OLE Automation flag and a help string.
inline constexpr mcom::InterfaceDesc kIZelvik{
    "IZelvik", IID_IZelvik, mcom::InterfaceKind::kDual, mcom::kInterfaceOleAutomation, "IZelvik Interface",
    kIZelvikMembers};
inline constexpr mcom::InterfaceDesc kIZelvikCollection{
    "IZelvikCollection", IID_IZelvikCollection, mcom::InterfaceKind::kDual, mcom::kInterfaceOleAutomation,
    "IZelvikCollection Interface", kIZelvikCollectionMembers};
inline constexpr mcom::InterfaceDesc kIAsasCollection{
    "IAsasCollection", IID_IAsasCollection, mcom::InterfaceKind::kDual, mcom::kInterfaceOleAutomation,
    "IAsasCollection Interface", kIAsasCollectionMembers};
// kCustom, unlike the three dual interfaces, to match _IZelvikEvents deriving from IUnknown; it
// has no help text.
inline constexpr mcom::InterfaceDesc kIZelvikEvents{
    "_IZelvikEvents", IID__IZelvikEvents, mcom::InterfaceKind::kCustom, mcom::kInterfaceOleAutomation, {},
    kIZelvikEventsMembers};

// IZelvik is CZelvik's default interface and _IZelvikEvents its default source, the outgoing
// interface clients connect to through the connection point container.
inline constexpr mcom::ImplTypeDesc kCZelvikInterfaces[] = {
    {&kIZelvik, mcom::kImplDefault},
    {&kIZelvikEvents, mcom::kImplDefault | mcom::kImplSource},
};
// CCenters implements only IZelvikCollection.
inline constexpr mcom::ImplTypeDesc kCCentersInterfaces[] = {
    {&kIZelvikCollection, mcom::kImplDefault},
};

// Only kCZelvik carries kCoclassCreatable; both coclasses are version 1.0.
inline constexpr mcom::CoclassDesc kCZelvik{
    "CZelvik", CLSID_CZelvik, mcom::kCoclassCreatable, 1, 0, "Zelvik Class", kCZelvikInterfaces};
// With flags 0 CCenters is not creatable by clients; the server makes it itself in
// get_trustCenters.
inline constexpr mcom::CoclassDesc kCCenters{"CCenters", CLSID_CCenters, 0, 1, 0, "Centers Class", kCCentersInterfaces};
inline constexpr mcom::CoclassDesc kCoclasses[] = {kCZelvik, kCCenters};

// IAsasCollection is described here although no coclass lists it; get_asasLogins creates its
// collection for that interface.
inline constexpr const mcom::InterfaceDesc* kInterfaces[] = {&kIZelvik, &kIZelvikCollection, &kIAsasCollection,
                                                             &kIZelvikEvents};

// Name and value pairs for each enum; kEnums below groups them under the names kEnumTypeName
// gives.
inline constexpr mcom::EnumMemberDesc kMsgLevelMembers[] = {
    {"mlDebug", mlDebug}, {"mlInfo", mlInfo}, {"mlWarning", mlWarning}, {"mlError", mlError}, {"mlFatal", mlFatal}};
inline constexpr mcom::EnumMemberDesc kMsgClassMembers[] = {
    {"mcSystem", mcSystem}, {"mcAsas", mcAsas}, {"mcModule", mcModule}, {"mcCount", mcCount}};
inline constexpr mcom::EnumMemberDesc kMsgOriginMembers[] = {
    {"moPReader", moPReader},         {"moPChecker", moPChecker},     {"moPAnonymizer", moPAnonymizer},
    {"moPEncrypter", moPEncrypter},   {"moPSender", moPSender},       {"moDVReceiver", moDVReceiver},
    {"moDVChecker", moDVChecker},     {"moPDownloader", moPDownloader}, {"moPWriter", moPWriter}};
inline constexpr mcom::EnumDesc kEnums[] = {
    {"tagMsgLevel", kMsgLevelMembers}, {"tagMsgClass", kMsgClassMembers}, {"tagMsgOrigin", kMsgOriginMembers}};

// Library version 1.0, importing stdole2.tlb at version 2.0 under LIBID_stdole2.
inline constexpr mcom::LibraryDesc kLibrary{
    "zelvik",  LIBID_zelvik, 1, 0, 0x409, "zelvik 1.0 Type Library", {"stdole2.tlb", LIBID_stdole2, 2, 0},
    kCoclasses, kInterfaces, kEnums};

}  // namespace zelvik_contract

// Defined after zelvik_contract because the tables take member pointers of the completed
// interfaces, and those tables must exist before these functions can return them.
inline const mcom::InterfaceDesc& IZelvik::Description() { return zelvik_contract::kIZelvik; }
inline const mcom::InterfaceDesc& IZelvikCollection::Description() { return zelvik_contract::kIZelvikCollection; }
inline const mcom::InterfaceDesc& IAsasCollection::Description() { return zelvik_contract::kIAsasCollection; }
inline const mcom::InterfaceDesc& _IZelvikEvents::Description() { return zelvik_contract::kIZelvikEvents; }

// Calls of these interfaces between processes.
#include "src/win32/zelvik/zelvik_proxies.h"
