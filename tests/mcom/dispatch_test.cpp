// The contract's descriptions and late binding through them: GetIDsOfNames, Invoke, type
// information, and the frames that calls between processes will carry.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contract_fakes.h"

namespace mcom {
namespace {

using fakes::Zelvik;
using namespace zelvik_contract;

DISPID IdOf(IDispatch* dispatch, const char16_t* name) {
    const OLECHAR* names[] = {name};
    DISPID id = 12345;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << "name not found";
    return id;
}

// Takes args in declaration order and copies them reversed, because IDispatch::Invoke reads rgvarg
// from the last argument to the first. For example, {a, b} becomes rgvarg[0] = b and rgvarg[1] =
// a. The flags default to a property get, but callers also pass DISPATCH_METHOD here.
HRESULT InvokeGet(IDispatch* dispatch, DISPID id, VARIANT* result, std::vector<VARIANT> args = {},
                  uint16_t flags = DISPATCH_PROPERTYGET) {
    // The reversed copy must outlive the Invoke call, because params points into its buffer rather
    // than owning the values.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DispParams params{reversed.data(), nullptr, static_cast<uint32_t>(reversed.size()), 0};
    return dispatch->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr);
}

// Sends one value as a property put. Automation marks that value by naming it DISPID_PROPERTYPUT,
// so cNamedArgs is 1 and the only named id is that constant. A put returns nothing, so the result
// pointer is null.
HRESULT InvokePut(IDispatch* dispatch, DISPID id, VARIANT value) {
    // The named id lives on this function's stack and is only pointed to by params, which is used
    // before return.
    DISPID named = DISPID_PROPERTYPUT;
    DispParams params{&value, &named, 1, 1};
    return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

// Each test gets a new Zelvik object and its IDispatch. The test keeps the concrete object too, so
// it can read the text, flags and calls that Invoke left behind.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test on failure, so the test bodies can use object and
        // dispatch without null checks.
        ASSERT_EQ(MakeObject<Zelvik>(&object), S_OK);
        // The IDispatch is found through QueryInterface on the same object, so calls through
        // dispatch change the state that object exposes.
        ASSERT_EQ(object->QueryInterface(IDispatch::kIid, dispatch.PutVoid()), S_OK);
    }
    Ptr<Object<Zelvik>> object;
    Ptr<IDispatch> dispatch;
};

// The member table lists members in vtable order, and this test pins that order by DISPID.
TEST(Contract, IZelvikMembersInVtableOrder) {
    // The 46 entries count a property's get and put separately. For example, trustCenter takes two
    // entries with DISPID 3.
    ASSERT_EQ(kIZelvik.members.size(), 46u);
    // Seven base slots are IUnknown's three plus IDispatch's four, so IZelvik's own members come
    // after them.
    EXPECT_EQ(kIZelvik.BaseSlotCount(), 7u);
    // DISPIDs are not ascending in table order (22 follows 7, 23 follows 9, 24 follows 21), and
    // pairs repeat. Code that looks up members therefore has to match on DISPID and kind, not on
    // position.
    const std::vector<DISPID> expected = {1,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  22, 8,  9,  23,
                                          10, 11, 12, 13, 13, 14, 14, 15, 15, 16, 17, 18, 19, 20, 21, 24,
                                          24, 25, 26, 27, 27, 28, 29, 29, 30, 30, 31, 32, 33, 34};
    // The streamed index names the table slot that differs.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(kIZelvik.members[i].dispid, expected[i]) << i;
    for (const MemberDesc& member : kIZelvik.members) {
        // Each kind has a fixed parameter shape. A getter has one [out, retval] named pVal, a
        // setter has one unnamed [in], and a method has no [in] parameter unless it is AutoOne.
        switch (member.kind) {
        case MemberKind::kPropertyGet:
            ASSERT_EQ(member.paramCount, 1) << member.name;
            EXPECT_EQ(member.params[0].dir, ParamDir::kOutRetval) << member.name;
            EXPECT_EQ(member.params[0].name, "pVal");
            // Getter help strings all follow the pattern "property <name>".
            EXPECT_EQ(member.help, "property " + std::string(member.name));
            break;
        case MemberKind::kPropertyPut:
            ASSERT_EQ(member.paramCount, 1) << member.name;
            EXPECT_EQ(member.params[0].dir, ParamDir::kIn);
            EXPECT_TRUE(member.params[0].name.empty());
            break;
        case MemberKind::kMethod:
            // AutoOne is the only method that takes an input, so InCount is 1 for it and 0 for
            // every other method.
            EXPECT_EQ(member.InCount(), member.name == "AutoOne" ? 1u : 0u) << member.name;
            break;
        }
    }
    // Index 45 is the last of the 46 entries.
    const MemberDesc& autoOne = kIZelvik.members[45];
    EXPECT_EQ(autoOne.name, "AutoOne");
    EXPECT_EQ(autoOne.help, "method AutoOne, Process one file");
    EXPECT_EQ(autoOne.params[0].name, "filename");
    EXPECT_EQ(autoOne.params[0].type, VT_BSTR);
    // Find returns null when no member has that DISPID and kind, so the pointer is checked before
    // use here. The two lookups after it rely on the entries existing.
    const MemberDesc* centers = kIZelvik.Find(2, MemberKind::kPropertyGet);
    ASSERT_NE(centers, nullptr);
    EXPECT_EQ(centers->params[0].type, VT_DISPATCH);
    EXPECT_EQ(*centers->params[0].iid, IID_IZelvikCollection);
    // DISPID 12 (asasLogins) hands out the other collection interface, IAsasCollection.
    EXPECT_EQ(*kIZelvik.Find(12, MemberKind::kPropertyGet)->params[0].iid, IID_IAsasCollection);
    EXPECT_EQ(kIZelvik.Find(6, MemberKind::kPropertyPut)->params[0].type, VT_BOOL);
}

// Checks the shapes of the two collection interfaces, the event interface, and the library-level
// data.
TEST(Contract, CollectionsEventsEnumsAndLibrary) {
    ASSERT_EQ(kIZelvikCollection.members.size(), 3u);
    // The collection puts _NewEnum first, while IAsasCollection puts it last. Code must not assume
    // where the enumerator member sits in a table.
    EXPECT_EQ(kIZelvikCollection.members[0].dispid, DISPID_NEWENUM);
    EXPECT_EQ(kIZelvikCollection.members[0].params[0].name, "ppUnk");
    EXPECT_EQ(kIZelvikCollection.members[0].params[0].type, VT_UNKNOWN);
    EXPECT_EQ(kIZelvikCollection.members[1].name, "Item");
    EXPECT_EQ(kIZelvikCollection.members[1].params[0].name, "Index");
    EXPECT_EQ(kIZelvikCollection.members[1].params[1].type, VT_BSTR);
    EXPECT_EQ(kIZelvikCollection.members[2].name, "Count");
    // Neither collection table nor IZelvik's getters share help conventions. IZelvikCollection's
    // members carry empty help.
    for (const MemberDesc& member : kIZelvikCollection.members) EXPECT_TRUE(member.help.empty());
    ASSERT_EQ(kIAsasCollection.members.size(), 3u);
    EXPECT_EQ(kIAsasCollection.members[0].name, "Count");
    EXPECT_EQ(kIAsasCollection.members[1].params[0].name, "idx");
    EXPECT_EQ(kIAsasCollection.members[1].params[1].type, VT_VARIANT);
    EXPECT_EQ(kIAsasCollection.members[2].dispid, DISPID_NEWENUM);

    EXPECT_EQ(kIZelvikEvents.kind, InterfaceKind::kCustom);
    // The event interface counts only IUnknown's three base slots, matching its custom (non-dual)
    // kind.
    EXPECT_EQ(kIZelvikEvents.BaseSlotCount(), 3u);
    ASSERT_EQ(kIZelvikEvents.members.size(), 1u);
    const MemberDesc& event = kIZelvikEvents.members[0];
    EXPECT_EQ(event.dispid, 1);
    ASSERT_EQ(event.paramCount, 6);
    const VARTYPE types[] = {VT_I4, VT_I4, VT_I4, VT_I4, VT_BSTR, VT_BSTR};
    const char* names[] = {"level", "mclass", "origin", "code", "filename", "msg"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(event.params[i].type, types[i]);
        EXPECT_EQ(event.params[i].name, names[i]);
        EXPECT_EQ(event.params[i].dir, ParamDir::kIn);
    }

    EXPECT_EQ(kLibrary.name, "zelvik");
    EXPECT_EQ(FormatGuid(kLibrary.libid), "{3EB85427-82DF-42C9-B6FB-8495B0071009}");
    EXPECT_EQ(kLibrary.lcid, 0x409u);
    EXPECT_EQ(kLibrary.help, "zelvik 1.0 Type Library");
    // The application id is the same GUID as the library id.
    EXPECT_EQ(APPID_zelvik, LIBID_zelvik);
    // Only CZelvik has the creatable flag, so CCenters objects come only from members that return
    // them.
    EXPECT_EQ(kCZelvik.flags & kCoclassCreatable, kCoclassCreatable);
    EXPECT_EQ(kCCenters.flags & kCoclassCreatable, 0);
    EXPECT_EQ(kCZelvik.help, "Zelvik Class");
    EXPECT_EQ(kCCenters.help, "Centers Class");
    // DefaultSource gives the coclass's source interface, or null when the coclass has none.
    EXPECT_EQ(DefaultSource(kCZelvik), &kIZelvikEvents);
    EXPECT_EQ(DefaultSource(kCCenters), nullptr);
    ASSERT_EQ(kLibrary.enums.size(), 3u);
    EXPECT_EQ(kLibrary.enums[2].name, "tagMsgOrigin");
    EXPECT_EQ(kLibrary.enums[2].members.size(), 9u);
    EXPECT_EQ(kLibrary.enums[2].members[8].value, 8);
    // The named enum constants must equal the values stored in the library's enum tables.
    EXPECT_EQ(moPWriter, 8);
    EXPECT_EQ(mcCount, 3);
    EXPECT_EQ(mlFatal, 4);

    // Every identifier of the contract is distinct.
    std::set<GUID> ids = {LIBID_zelvik, CLSID_CZelvik, CLSID_CCenters, IID_IZelvik, IID_IZelvikCollection,
                          IID_IAsasCollection, IID__IZelvikEvents};
    // The set drops equal GUIDs, so its size is 7 only if all seven identifiers differ.
    EXPECT_EQ(ids.size(), 7u);
}

// One row of the contract's member tables, written out from the contract itself.
struct ContractRow {
    // The DISPID that GetIDsOfNames should return for the name.
    DISPID dispid;
    char kind;         // 'g' get, 'p' put, 'm' method
    // The member name as written in the contract. It is also uppercased below to test lookup that
    // ignores case.
    const char* name;
    char type;         // of the one parameter: 'S' BSTR, 'B' VARIANT_BOOL, 'C' IZelvikCollection,
                       // 'A' IAsasCollection, '-' none
    bool hidden;
    // The exact help string expected on the member.
    const char* help;
};

// Any character other than 'g' or 'p' becomes a method, so a mistyped kind in a row reads as a
// method.
MemberKind KindOf(char kind) {
    return kind == 'g' ? MemberKind::kPropertyGet : kind == 'p' ? MemberKind::kPropertyPut : MemberKind::kMethod;
}

// Walks the contract rows in vtable order. It compares each row with the member at the same index,
// then checks that late binding finds the row's DISPID by name.
TEST(Contract, IZelvikMatchesTheContractTableRowByRow) {
    const ContractRow rows[] = {
        {1, 'g', "zelvikVersion", 'S', false, "property zelvikVersion"},
        {2, 'g', "trustCenters", 'C', false, "property trustCenters"},
        {3, 'g', "trustCenter", 'S', false, "property trustCenter"},
        {3, 'p', "trustCenter", 'S', false, "property trustCenter"},
        {4, 'g', "inputDirectory", 'S', false, "property inputDirectory"},
        {4, 'p', "inputDirectory", 'S', false, "property inputDirectory"},
        {5, 'g', "workDirectory", 'S', false, "property workDirectory"},
        {5, 'p', "workDirectory", 'S', false, "property workDirectory"},
        {6, 'g', "withPDF", 'B', false, "property withPDF"},
        {6, 'p', "withPDF", 'B', false, "property withPDF"},
        {7, 'g', "withArchive", 'B', false, "property withArchive"},
        {7, 'p', "withArchive", 'B', false, "property withArchive"},
        {22, 'g', "ean", 'S', false, "property ean"},
        {8, 'g', "esr", 'S', false, "property esr"},
        {9, 'g', "esrPDF", 'S', false, "property esrPDF"},
        {23, 'g', "tcTel", 'S', false, "property tcTel"},
        {10, 'g', "session", 'S', false, "property session"},
        {11, 'g', "asasVersion", 'S', false, "property asasVersion"},
        {12, 'g', "asasLogins", 'A', false, "property asasLogins"},
        {13, 'g', "asasLogin", 'S', false, "property asasLogin"},
        {13, 'p', "asasLogin", 'S', false, "property asasLogin"},
        {14, 'g', "activateGUI", 'B', true, "property activateGUI"},
        {14, 'p', "activateGUI", 'B', true, "property activateGUI"},
        {15, 'g', "debug", 'B', false, "property debug"},
        {15, 'p', "debug", 'B', false, "property debug"},
        {16, 'm', "Auto", '-', false, "method Auto"},
        {17, 'm', "Read", '-', false, "method Read"},
        {18, 'm', "Check", '-', false, "method Check"},
        {19, 'm', "Anonymize", '-', false, "method Anonymize"},
        {20, 'm', "Send", '-', false, "method Send"},
        {21, 'm', "Cancel", '-', false, "method Cancel"},
        {24, 'g', "outputDirectory", 'S', false, "property outputDirectory"},
        {24, 'p', "outputDirectory", 'S', false, "property outputDirectory"},
        {25, 'm', "Write", '-', false, "method Write"},
        {26, 'g', "dvLog", 'S', false, "property dvLog"},
        {27, 'g', "autoUpdate", 'B', false, "property autoUpdate"},
        {27, 'p', "autoUpdate", 'B', false, "property autoUpdate"},
        {28, 'g', "updateAvailable", 'B', false, "property updateAvailable"},
        {29, 'g', "responseMessagesEnabled", 'B', false, "property responseMessagesEnabled"},
        {29, 'p', "responseMessagesEnabled", 'B', false, "property responseMessagesEnabled"},
        {30, 'g', "zsrDownFilter", 'S', false, "property zsrDownFilter"},
        {30, 'p', "zsrDownFilter", 'S', false, "property zsrDownFilter"},
        {31, 'g', "updateMsg", 'S', false, "property updateMsg"},
        {32, 'm', "OpenSession", '-', false, "method OpenSession"},
        {33, 'm', "CloseSession", '-', false, "method CloseSession"},
        {34, 'm', "AutoOne", 'S', false, "method AutoOne, Process one file"},
    };
    // This ASSERT stops the loop before it can index past the shorter of the two tables.
    ASSERT_EQ(kIZelvik.members.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const ContractRow& row = rows[i];
        const MemberDesc& member = kIZelvik.members[i];
        // SCOPED_TRACE attaches the index and name to every failure inside this iteration.
        SCOPED_TRACE(std::to_string(i) + " " + row.name);
        EXPECT_EQ(member.dispid, row.dispid);
        EXPECT_EQ(member.kind, KindOf(row.kind));
        EXPECT_EQ(member.name, row.name);
        EXPECT_EQ(member.help, row.help);
        EXPECT_EQ(member.IsHidden(), row.hidden);
        // None of IZelvik's members is restricted. Restriction appears only on IAsasCollection's
        // _NewEnum.
        EXPECT_FALSE(member.IsRestricted());
        // Methods with no parameter skip both the parameter checks and the name lookup below.
        if (row.type == '-') {
            EXPECT_EQ(member.paramCount, 0);
            continue;
        }
        ASSERT_EQ(member.paramCount, 1);
        const ParamDesc& param = member.params[0];
        // The one parameter: [out, retval] pVal of a getter, the unnamed [in] of a setter, the
        // named [in] of the method.
        EXPECT_EQ(param.dir, row.kind == 'g' ? ParamDir::kOutRetval : ParamDir::kIn);
        // The parameter name depends on the kind: pVal for a getter, empty for a setter, and
        // filename for the one method with a parameter.
        EXPECT_EQ(param.name, row.kind == 'g' ? "pVal" : row.kind == 'p' ? "" : "filename");
        // There is no default case. Rows marked '-' never get here, and 'S', 'B', 'C' and 'A' are
        // the only other markers in the table.
        switch (row.type) {
        case 'S': EXPECT_EQ(param.type, VT_BSTR); break;
        case 'B': EXPECT_EQ(param.type, VT_BOOL); break;
        case 'C':
        case 'A':
            EXPECT_EQ(param.type, VT_DISPATCH);
            ASSERT_NE(param.iid, nullptr);
            // The IID is compared as formatted text, so a different GUID object with the same
            // value still passes.
            EXPECT_EQ(FormatGuid(*param.iid), row.type == 'C' ? "{8CE4FC1F-BA07-4CF6-AF6B-FE1F9B527456}"
                                                              : "{C8A8842F-3054-11D3-823C-00A024104348}");
            break;
        }
        // Late binding finds the row's DISPID by its name, in any case.
        std::u16string wide(row.name, row.name + std::strlen(row.name));
        // This uppercases ASCII letters only, which covers every name in the table. For example,
        // "trustCenter" becomes "TRUSTCENTER".
        for (char16_t& c : wide)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        const OLECHAR* names[] = {wide.c_str()};
        DISPID id = 0;
        // This uses the free GetIdsOfNames on the descriptor itself, with no object, so the lookup
        // rule belongs to the table.
        EXPECT_EQ(GetIdsOfNames(kIZelvik, names, 1, &id), S_OK);
        EXPECT_EQ(id, row.dispid);
    }
}

// Checks the two collection interfaces and the event interface against tables written from the
// contract, including flags and the direction of each parameter.
TEST(Contract, CollectionsAndTheEventMatchTheContractTables) {
    struct Row {
        DISPID dispid;
        const char* name;
        std::vector<std::pair<const char*, VARTYPE>> params;  // in declaration order
        uint16_t flags;
        const char* help;
    };
    struct Interface {
        // A reference to the global descriptor, which outlives the local array.
        const InterfaceDesc& desc;
        const char* name;
        const char* iid;
        InterfaceKind kind;
        const char* help;
        // Rows in declaration order, compared by index with the descriptor's members.
        std::vector<Row> rows;
    };
    const Interface interfaces[] = {
        {kIZelvikCollection, "IZelvikCollection", "{8CE4FC1F-BA07-4CF6-AF6B-FE1F9B527456}", InterfaceKind::kDual,
         "IZelvikCollection Interface",
         {{DISPID_NEWENUM, "_NewEnum", {{"ppUnk", VT_UNKNOWN}}, 0, ""},
          {DISPID_VALUE, "Item", {{"Index", VT_I4}, {"pVal", VT_BSTR}}, 0, ""},
          {1, "Count", {{"pVal", VT_I4}}, 0, ""}}},
        {kIAsasCollection, "IAsasCollection", "{C8A8842F-3054-11D3-823C-00A024104348}", InterfaceKind::kDual,
         "IAsasCollection Interface",
         {{1, "Count", {{"pVal", VT_I4}}, 0, "property Count"},
          {DISPID_VALUE, "Item", {{"idx", VT_I4}, {"pVal", VT_VARIANT}}, 0, "property Item"},
          {DISPID_NEWENUM, "_NewEnum", {{"pVal", VT_UNKNOWN}}, kMemberRestricted, "property _NewEnum"}}},
        {kIZelvikEvents, "_IZelvikEvents", "{C941AF2D-3B68-3188-9432-861D91E393DB}", InterfaceKind::kCustom, "",
         {{1, "zelvikEvent",
           {{"level", VT_I4}, {"mclass", VT_I4}, {"origin", VT_I4}, {"code", VT_I4}, {"filename", VT_BSTR},
            {"msg", VT_BSTR}},
           0, ""}}},
    };
    for (const Interface& iface : interfaces) {
        SCOPED_TRACE(iface.name);
        EXPECT_EQ(iface.desc.name, iface.name);
        EXPECT_EQ(FormatGuid(iface.desc.iid), iface.iid);
        EXPECT_EQ(iface.desc.kind, iface.kind);
        // Every one of the three interfaces must carry the OLE automation flag.
        EXPECT_EQ(iface.desc.flags & kInterfaceOleAutomation, kInterfaceOleAutomation);
        EXPECT_EQ(iface.desc.help, iface.help);
        ASSERT_EQ(iface.desc.members.size(), iface.rows.size());
        for (size_t i = 0; i < iface.rows.size(); ++i) {
            const Row& row = iface.rows[i];
            const MemberDesc& member = iface.desc.members[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(member.dispid, row.dispid);
            EXPECT_EQ(member.name, row.name);
            // In these tables every member of a dual interface is a property get, and the custom
            // event interface has only methods.
            EXPECT_EQ(member.kind, iface.kind == InterfaceKind::kCustom ? MemberKind::kMethod : MemberKind::kPropertyGet);
            // Flags are compared whole, so the only restricted member allowed is IAsasCollection's
            // _NewEnum.
            EXPECT_EQ(member.flags, row.flags);
            EXPECT_EQ(member.help, row.help);
            ASSERT_EQ(member.paramCount, row.params.size());
            for (size_t p = 0; p < row.params.size(); ++p) {
                EXPECT_EQ(member.params[p].name, row.params[p].first);
                EXPECT_EQ(member.params[p].type, row.params[p].second);
                // In a dual member only the last parameter is [out, retval]. For example,
                // Item(Index, pVal) has Index as kIn and pVal as kOutRetval. Custom-interface
                // parameters are all kIn.
                bool retval = iface.kind == InterfaceKind::kDual && p + 1 == row.params.size();
                EXPECT_EQ(member.params[p].dir, retval ? ParamDir::kOutRetval : ParamDir::kIn);
            }
        }
    }
    // The event's level, class and origin are of the contract's enum types.
    const MemberDesc& event = kIZelvikEvents.members[0];
    // typeName is empty for plain types. The first three event parameters name the library's
    // enums.
    const char* enumTypes[] = {"tagMsgLevel", "tagMsgClass", "tagMsgOrigin", "", "", ""};
    for (size_t p = 0; p < 6; ++p) EXPECT_EQ(event.params[p].typeName, enumTypes[p]) << p;
    // The enums must sit in the library at indexes 0 to 2, in the same order as the event's first
    // three parameters.
    for (size_t e = 0; e < 3; ++e) EXPECT_EQ(kLibrary.enums[e].name, enumTypes[e]);
}

TEST(Contract, IdentifiersAndEnumsMatchTheContractTexts) {
    const std::pair<GUID, const char*> ids[] = {
        {LIBID_zelvik, "{3EB85427-82DF-42C9-B6FB-8495B0071009}"},
        {APPID_zelvik, "{3EB85427-82DF-42C9-B6FB-8495B0071009}"},
        {CLSID_CZelvik, "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"},
        {CLSID_CCenters, "{793A393C-0F66-46E9-AC3B-908B70DB5A2B}"},
        {IID_IZelvik, "{0B3B047B-B477-4DEF-8D0A-ECD7616DAD36}"},
        {IID_IZelvikCollection, "{8CE4FC1F-BA07-4CF6-AF6B-FE1F9B527456}"},
        {IID_IAsasCollection, "{C8A8842F-3054-11D3-823C-00A024104348}"},
        {IID__IZelvikEvents, "{C941AF2D-3B68-3188-9432-861D91E393DB}"},
        {LIBID_stdole2, "{00020430-0000-0000-C000-000000000046}"},
        {kCZelvik.clsid, "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"},
        {kCCenters.clsid, "{793A393C-0F66-46E9-AC3B-908B70DB5A2B}"},
        {kLibrary.imported.libid, "{00020430-0000-0000-C000-000000000046}"},
    };
    // Each identifier is compared through FormatGuid, so these texts also pin the format's case,
    // braces and dashes.
    for (const auto& [guid, text] : ids) EXPECT_EQ(FormatGuid(guid), text);
    EXPECT_EQ(kZelvikProgId, "zelvik.1");
    EXPECT_EQ(kZelvikVersionIndependentProgId, "zelvik");
    EXPECT_EQ(kZelvikFriendlyName, "CZelvik Object");
    EXPECT_EQ(kLibrary.major, 1);
    EXPECT_EQ(kLibrary.minor, 0);
    EXPECT_EQ(kLibrary.imported.file, "stdole2.tlb");
    EXPECT_EQ(kLibrary.imported.major, 2);
    EXPECT_EQ(kLibrary.imported.minor, 0);
    // CZelvik implements IZelvik as its default interface, and the event interface as its default
    // source.
    ASSERT_EQ(kCZelvik.interfaces.size(), 2u);
    EXPECT_EQ(kCZelvik.interfaces[0].iface, &kIZelvik);
    EXPECT_EQ(kCZelvik.interfaces[0].flags, kImplDefault);
    EXPECT_EQ(kCZelvik.interfaces[1].iface, &kIZelvikEvents);
    // The flags are combined with bitwise OR. Index 1 is the entry that ClassAndTypeInformation
    // reads back as the source through GetImplType.
    EXPECT_EQ(kCZelvik.interfaces[1].flags, kImplDefault | kImplSource);
    ASSERT_EQ(kCCenters.interfaces.size(), 1u);
    EXPECT_EQ(kCCenters.interfaces[0].iface, &kIZelvikCollection);
    EXPECT_EQ(kCCenters.interfaces[0].flags, kImplDefault);
    EXPECT_EQ(kCZelvik.name, "CZelvik");
    EXPECT_EQ(kCCenters.name, "CCenters");
    // Both coclasses carry version 1.0.
    for (const CoclassDesc* coclass : {&kCZelvik, &kCCenters}) {
        EXPECT_EQ(coclass->major, 1);
        EXPECT_EQ(coclass->minor, 0);
    }

    // Enum names and values in declaration order. The values run from 0 without gaps in each enum.
    const std::vector<std::pair<const char*, std::vector<std::pair<const char*, int32_t>>>> enums = {
        {"tagMsgLevel", {{"mlDebug", 0}, {"mlInfo", 1}, {"mlWarning", 2}, {"mlError", 3}, {"mlFatal", 4}}},
        {"tagMsgClass", {{"mcSystem", 0}, {"mcAsas", 1}, {"mcModule", 2}, {"mcCount", 3}}},
        {"tagMsgOrigin",
         {{"moPReader", 0}, {"moPChecker", 1}, {"moPAnonymizer", 2}, {"moPEncrypter", 3}, {"moPSender", 4},
          {"moDVReceiver", 5}, {"moDVChecker", 6}, {"moPDownloader", 7}, {"moPWriter", 8}}},
    };
    // The ASSERTs on sizes stop indexing before it can run past a shorter library table.
    ASSERT_EQ(kLibrary.enums.size(), enums.size());
    for (size_t e = 0; e < enums.size(); ++e) {
        EXPECT_EQ(kLibrary.enums[e].name, enums[e].first);
        ASSERT_EQ(kLibrary.enums[e].members.size(), enums[e].second.size());
        for (size_t m = 0; m < enums[e].second.size(); ++m) {
            EXPECT_EQ(kLibrary.enums[e].members[m].name, enums[e].second[m].first);
            EXPECT_EQ(kLibrary.enums[e].members[m].value, enums[e].second[m].second);
        }
    }
}

// Collects the hidden members of IZelvik and checks that restriction appears only where the
// contract puts it.
TEST(Contract, HiddenAndRestrictedMembers) {
    std::vector<std::pair<std::string_view, MemberKind>> hidden;
    for (const MemberDesc& member : kIZelvik.members) {
        EXPECT_FALSE(member.IsRestricted()) << member.name;
        if (member.IsHidden()) {
            hidden.emplace_back(member.name, member.kind);
            // Every hidden member must have DISPID 14. Together with the count of two and the name
            // check, that leaves exactly activateGUI's get and put.
            EXPECT_EQ(member.dispid, 14);
        }
    }
    EXPECT_EQ(hidden.size(), 2u);
    for (const auto& [name, kind] : hidden) EXPECT_EQ(name, "activateGUI");
    // Find is dereferenced directly, so these members must exist in their tables.
    EXPECT_TRUE(kIAsasCollection.Find(DISPID_NEWENUM, MemberKind::kPropertyGet)->IsRestricted());
    EXPECT_FALSE(kIZelvikCollection.Find(DISPID_NEWENUM, MemberKind::kPropertyGet)->IsRestricted());
    EXPECT_FALSE(kIAsasCollection.Find(DISPID_VALUE, MemberKind::kPropertyGet)->IsRestricted());
}

// GetIDsOfNames goes through the object's IDispatch. Each name resolves no matter how it is cased.
TEST_F(DispatchTest, NamesResolveWithoutRegardToCase) {
    EXPECT_EQ(IdOf(dispatch.Get(), u"trustCenter"), 3);
    EXPECT_EQ(IdOf(dispatch.Get(), u"TRUSTCENTER"), 3);
    EXPECT_EQ(IdOf(dispatch.Get(), u"activateGUI"), 14);
    EXPECT_EQ(IdOf(dispatch.Get(), u"ean"), 22);
    EXPECT_EQ(IdOf(dispatch.Get(), u"autoone"), 34);

    // A parameter name after the member name resolves to that parameter's position. FileName gets
    // 0 because it is AutoOne's first parameter, and its case is ignored too.
    const OLECHAR* withParam[] = {u"AutoOne", u"FileName"};
    DISPID ids[2];
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, withParam, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 34);
    EXPECT_EQ(ids[1], 0);

    const OLECHAR* unknown[] = {u"trustCentre"};
    // An unknown name fails with DISP_E_UNKNOWNNAME, and its slot is set to DISPID_UNKNOWN.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    const OLECHAR* badParam[] = {u"AutoOne", u"path"};
    // The member is still resolved when only a parameter name is unknown. Its id is written, and
    // only the unknown slot gets DISPID_UNKNOWN.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, badParam, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], 34);
    EXPECT_EQ(ids[1], DISPID_UNKNOWN);
    // Any riid other than IID_NULL is refused, even the IID of the interface itself.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_IZelvik, withParam, 1, 0, ids), DISP_E_UNKNOWNINTERFACE);
}

// Round-trips a string property through Invoke and checks the stored value between the put and the
// get.
TEST_F(DispatchTest, PropertyPutAndGetThroughInvoke) {
    DISPID id = IdOf(dispatch.Get(), u"trustCenter");
    // The non-ASCII character must reach the object's text map unchanged.
    ASSERT_EQ(InvokePut(dispatch.Get(), id, VARIANT::String(u"Center \u00C4")), S_OK);
    EXPECT_EQ(object->text["trustCenter"], u"Center \u00C4");
    VARIANT result;
    ASSERT_EQ(InvokeGet(dispatch.Get(), id, &result), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(BstrView(result.bstrVal), u"Center \u00C4");
    // Values are coerced to the parameter's type.
    ASSERT_EQ(InvokePut(dispatch.Get(), id, VARIANT::I4(5)), S_OK);
    // The integer 5 is converted to the BSTR "5" before the object sees it.
    EXPECT_EQ(object->text["trustCenter"], u"5");
    // The put needs no named argument from clients that leave it out.
    VARIANT value = VARIANT::String(u"x");
    // This is a plain positional argument with cNamedArgs 0, unlike InvokePut, which names it
    // DISPID_PROPERTYPUT.
    DispParams unnamed{&value, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr), S_OK);
}

// Checks which boolean values pass through to the object as they are, and which are converted to
// VARIANT_TRUE.
TEST_F(DispatchTest, BooleansReachTheObjectUnchanged) {
    DISPID id = IdOf(dispatch.Get(), u"withArchive");
    ASSERT_EQ(InvokePut(dispatch.Get(), id, VARIANT::RawBool(1)), S_OK);
    EXPECT_EQ(object->flags["withArchive"], 1);  // not VARIANT_TRUE: the object reads it as false
    EXPECT_FALSE(IsVariantTrue(object->flags["withArchive"]));
    ASSERT_EQ(InvokePut(dispatch.Get(), id, VARIANT::I4(1)), S_OK);  // a number becomes a boolean
    EXPECT_EQ(object->flags["withArchive"], VARIANT_TRUE);
    VARIANT result;
    // The getter returns the stored VARIANT_TRUE as a VT_BOOL result.
    ASSERT_EQ(InvokeGet(dispatch.Get(), id, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
}

// Calls methods by DISPID, checks that S_FALSE passes through, and checks how a failing member is
// reported.
TEST_F(DispatchTest, MethodsAndResults) {
    // DISPID 16 is Auto, a method with no arguments, so there is no result pointer.
    EXPECT_EQ(InvokeGet(dispatch.Get(), 16, nullptr, {}, DISPATCH_METHOD), S_OK);
    // The 99 preset would show if Invoke wrote an argument index on a call that succeeds.
    uint32_t argError = 99;
    VARIANT name = VARIANT::String(u"r\u0141.xml");
    DispParams params{&name, nullptr, 1, 0};
    EXPECT_EQ(dispatch->Invoke(34, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argError), S_OK);
    // The object records calls in the order they arrive, and Auto comes before AutoOne.
    EXPECT_EQ(object->calls, (std::vector<std::string>{"Auto", "AutoOne rA.xml"}));

    // S_FALSE passes through; the result stays empty.
    VARIANT result;
    // DISPID 8 is esr. Its text is still empty, so the getter answers S_FALSE, and Invoke returns
    // that code instead of S_OK.
    EXPECT_EQ(InvokeGet(dispatch.Get(), 8, &result), S_FALSE);
    // Setting the text directly on the object makes the same getter succeed.
    object->text["esr"] = u"01";
    EXPECT_EQ(InvokeGet(dispatch.Get(), 8, &result), S_OK);
    EXPECT_EQ(BstrView(result.bstrVal), u"01");

    // A failing member: DISP_E_EXCEPTION with its result.
    ExcepInfo info;
    DispParams none;
    // DISPID 14 is activateGUI. Its getter fails with E_NOTIMPL, and Invoke wraps that in
    // DISP_E_EXCEPTION. It puts the member's code in scode and the interface name in source.
    EXPECT_EQ(dispatch->Invoke(14, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, &info, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, E_NOTIMPL);
    EXPECT_EQ(BstrView(info.source), u"IZelvik");
    EXPECT_EQ(result.vt, VT_EMPTY);
}

// Each call fails before it reaches the object. The final check shows that none of them was
// recorded.
TEST_F(DispatchTest, InvokeRefusesWhatDoesNotFit) {
    VARIANT result;
    DispParams none;
    // DISPID 99 is not in the table.
    EXPECT_EQ(dispatch->Invoke(99, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(InvokePut(dispatch.Get(), 1, VARIANT::String(u"x")), DISP_E_MEMBERNOTFOUND);  // read-only
    EXPECT_EQ(InvokeGet(dispatch.Get(), 16, &result), DISP_E_MEMBERNOTFOUND);  // a method is not a property
    // AutoOne needs its filename, so a call with no arguments fails the count check.
    EXPECT_EQ(InvokeGet(dispatch.Get(), 34, nullptr, {}, DISPATCH_METHOD), DISP_E_BADPARAMCOUNT);
    // trustCenter's getter takes no input, so one argument is one too many.
    EXPECT_EQ(InvokeGet(dispatch.Get(), 3, &result, {VARIANT::I4(1)}), DISP_E_BADPARAMCOUNT);
    // A null DISPPARAMS is refused with E_POINTER, rather than being treated as no arguments.
    EXPECT_EQ(dispatch->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(dispatch->Invoke(3, IID_IZelvik, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);

    // A VT_NULL value cannot be converted to AutoOne's BSTR parameter.
    VARIANT args[] = {VARIANT::Null()};
    DispParams nullArg{args, nullptr, 1, 0};
    uint32_t argError = 99;
    EXPECT_EQ(dispatch->Invoke(34, IID_NULL, 0, DISPATCH_METHOD, &nullArg, nullptr, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    // argError is set to 0, the rgvarg index of the value that failed. There is only one argument
    // here.
    EXPECT_EQ(argError, 0u);
    DISPID named = 0;
    // The same null value, this time named by parameter id 0. The failure still points at rgvarg
    // index 0.
    DispParams namedArg{args, &named, 1, 1};
    argError = 99;
    EXPECT_EQ(dispatch->Invoke(34, IID_NULL, 0, DISPATCH_METHOD, &namedArg, nullptr, nullptr, &argError),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    // Neither type-mismatch call ran AutoOne, so the object has no recorded calls.
    EXPECT_TRUE(object->calls.empty());
}

// Passes arguments by the parameter ids that GetIDsOfNames returns, then checks each way a named
// argument can be refused.
TEST_F(DispatchTest, NamedArgumentsNameTheParametersGetIdsOfNamesGives) {
    const OLECHAR* names[] = {u"AutoOne", u"FILENAME"};
    DISPID ids[2] = {};
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
    EXPECT_EQ(ids[0], 34);
    VARIANT value = VARIANT::String(u"named.xml");
    // ids[1] holds the id of FILENAME and is used directly as the named-argument array.
    DispParams params{&value, &ids[1], 1, 1};
    EXPECT_EQ(dispatch->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(object->calls, (std::vector<std::string>{"AutoOne named.xml"}));

    // A getter with an index, by name.
    Ptr<IZelvikCollection> centers;
    // The collection is taken through the object's own getter, then queried for its IDispatch.
    ASSERT_EQ(object->get_trustCenters(centers.Put()), S_OK);
    Ptr<IDispatch> collection;
    ASSERT_EQ(centers.As(&collection), S_OK);
    const OLECHAR* itemNames[] = {u"Item", u"Index"};
    DISPID itemIds[2] = {};
    ASSERT_EQ(collection->GetIDsOfNames(IID_NULL, itemNames, 2, 0, itemIds), S_OK);
    // Indexes are 1-based. Index 2 gives the second center, while index 1 gives the first, as the
    // collection test shows.
    VARIANT index = VARIANT::I4(2);
    DispParams byName{&index, &itemIds[1], 1, 1};
    VARIANT item;
    ASSERT_EQ(collection->Invoke(itemIds[0], IID_NULL, 0, DISPATCH_PROPERTYGET, &byName, &item, nullptr, nullptr),
              S_OK);
    // AnsiFromBstr turns the result into narrow text for the comparison.
    EXPECT_EQ(AnsiFromBstr(item.bstrVal), "Center B");

    struct Case {
        const char* what;
        uint16_t flags;
        DISPID member;
        std::vector<DISPID> named;
        uint32_t argCount;
        HRESULT expected;
        uint32_t argError;
    };
    // argError is 0 for a named id the member does not have, and stays at the 99 preset for count
    // and put errors. Only PARAMNOTFOUND points at an argument. AutoOne's only parameter has id 0,
    // so ids 1 and -7 and DISPID_PROPERTYPUT all miss. Naming a getter's [out, retval] counts as
    // one argument too many. Repeating id 0 is refused whether the values match the names or not.
    // A put that names 0 instead of DISPID_PROPERTYPUT is DISP_E_NONAMEDARGS.
    const Case cases[] = {
        {"no such parameter", DISPATCH_METHOD, 34, {1}, 1, DISP_E_PARAMNOTFOUND, 0},
        {"negative id", DISPATCH_METHOD, 34, {-7}, 1, DISP_E_PARAMNOTFOUND, 0},
        {"put id on a method", DISPATCH_METHOD, 34, {DISPID_PROPERTYPUT}, 1, DISP_E_PARAMNOTFOUND, 0},
        {"the out parameter", DISPATCH_PROPERTYGET, 3, {0}, 1, DISP_E_BADPARAMCOUNT, 99},
        {"more names than values", DISPATCH_METHOD, 34, {0, 0}, 1, DISP_E_BADPARAMCOUNT, 99},
        {"one parameter twice", DISPATCH_METHOD, 34, {0, 0}, 2, DISP_E_BADPARAMCOUNT, 99},
        {"put under a parameter's id", DISPATCH_PROPERTYPUT, 4, {0}, 1, DISP_E_NONAMEDARGS, 99},
    };
    for (const Case& c : cases) {
        std::vector<VARIANT> values;
        // Each case sends as many string values as argCount, while the named array comes from
        // c.named. This lets the counts differ on purpose.
        for (uint32_t i = 0; i < c.argCount; ++i) values.push_back(VARIANT::String(u"v"));
        DispParams bad{values.data(), c.named.data(), c.argCount, static_cast<uint32_t>(c.named.size())};
        uint32_t argError = 99;
        EXPECT_EQ(dispatch->Invoke(c.member, IID_NULL, 0, c.flags, &bad, nullptr, nullptr, &argError), c.expected)
            << c.what;
        EXPECT_EQ(argError, c.argError) << c.what;
    }
    // Only the valid named call earlier in this test reached the object.
    EXPECT_EQ(object->calls.size(), 1u);
}

// Indexing either collection through its default member, and enumerating it the late-bound way
// (DISPID_NEWENUM, then IEnumVARIANT::Next one item at a time).
TEST_F(DispatchTest, CollectionsByDefaultMemberAndEnumeration) {
    // Both collections are fetched late-bound, by name and then by property get. Each comes back
    // as VT_DISPATCH.
    VARIANT centers;
    ASSERT_EQ(InvokeGet(dispatch.Get(), IdOf(dispatch.Get(), u"trustCenters"), &centers), S_OK);
    ASSERT_EQ(centers.vt, VT_DISPATCH);
    VARIANT logins;
    ASSERT_EQ(InvokeGet(dispatch.Get(), IdOf(dispatch.Get(), u"asasLogins"), &logins), S_OK);
    ASSERT_EQ(logins.vt, VT_DISPATCH);

    struct Case {
        IDispatch* collection;
        std::vector<std::u16string> names;
    };
    // Each case pairs a collection with its items in enumeration order. The same checks run on
    // both interfaces.
    for (const Case& c : {Case{centers.pdispVal, {u"Center A", u"Center B"}}, Case{logins.pdispVal, {u"anna", u"bert"}}}) {
        // Both collections map Item to DISPID_VALUE, Count to 1 and _NewEnum to DISPID_NEWENUM.
        // This holds even though their member tables are in different orders.
        EXPECT_EQ(IdOf(c.collection, u"Item"), DISPID_VALUE);
        EXPECT_EQ(IdOf(c.collection, u"Count"), 1);
        EXPECT_EQ(IdOf(c.collection, u"_NewEnum"), DISPID_NEWENUM);
        VARIANT item;
        // The call is flagged both method and property get, and Item still answers. Index 1 gives
        // the first name.
        ASSERT_EQ(InvokeGet(c.collection, DISPID_VALUE, &item, {VARIANT::I4(1)}, DISPATCH_METHOD | DISPATCH_PROPERTYGET),
                  S_OK);
        ASSERT_EQ(item.vt, VT_BSTR);
        EXPECT_EQ(BstrView(item.bstrVal), c.names[0]);
        ExcepInfo info;
        VARIANT beyond = VARIANT::I4(3);
        DispParams params{&beyond, nullptr, 1, 0};
        // Index 3 is past the two items. The collection fails with E_FAIL, and Invoke reports it
        // as DISP_E_EXCEPTION.
        EXPECT_EQ(c.collection->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &params, &item, &info, nullptr),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(info.scode, E_FAIL);
        VARIANT zero = VARIANT::String(u"0");  // text coerced to the index
        DispParams zeroParams{&zero, nullptr, 1, 0};
        EXPECT_EQ(c.collection->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_PROPERTYGET, &zeroParams, &item, &info, nullptr),
                  DISP_E_EXCEPTION);
        // Index 0 fails with E_INVALIDARG instead of E_FAIL, so below-range and above-range
        // indexes report different codes.
        EXPECT_EQ(info.scode, E_INVALIDARG);

        VARIANT enumerator;
        // _NewEnum is fetched as a property get, and returns an IUnknown that must answer
        // IEnumVARIANT.
        ASSERT_EQ(InvokeGet(c.collection, DISPID_NEWENUM, &enumerator), S_OK);
        ASSERT_EQ(enumerator.vt, VT_UNKNOWN);
        Ptr<IEnumVARIANT> items;
        ASSERT_EQ(enumerator.punkVal->QueryInterface(IEnumVARIANT::kIid, items.PutVoid()), S_OK);
        std::vector<std::u16string> seen;
        VARIANT next;
        // Next is asked for one item at a time. The loop ends at the first result other than S_OK,
        // which for an exhausted enumerator is S_FALSE.
        while (items->Next(1, &next, nullptr) == S_OK) {
            ASSERT_EQ(next.vt, VT_BSTR);
            seen.emplace_back(BstrView(next.bstrVal));
        }
        EXPECT_EQ(seen, c.names);
    }
}

// The login collection is one object that answers both collection interfaces. It shares the count
// and the IDispatch.
TEST_F(DispatchTest, LoginCollectionAnswersBothInterfacesAsOneObject) {
    Ptr<IAsasCollection> logins;
    ASSERT_EQ(object->get_asasLogins(logins.Put()), S_OK);
    Ptr<IZelvikCollection> own;
    ASSERT_EQ(logins.As(&own), S_OK);
    // SameObject compares the two pointers' identities, so both interfaces must come from one
    // object and not from two objects that happen to share data.
    EXPECT_TRUE(SameObject(logins.Get(), own.Get()));
    int32_t viaInner = 0;
    int32_t viaOuter = 0;
    ASSERT_EQ(logins->get_Count(&viaInner), S_OK);
    ASSERT_EQ(own->get_Count(&viaOuter), S_OK);
    EXPECT_EQ(viaInner, 2);
    EXPECT_EQ(viaInner, viaOuter);
    VARIANT item = VARIANT::I4(9);
    // Index 5 is past the two logins. The out VARIANT is overwritten even on failure, so the
    // earlier I4 is gone.
    EXPECT_EQ(logins->get_Item(5, &item), E_FAIL);
    EXPECT_EQ(item.vt, VT_BSTR);  // a VARIANT without a string
    EXPECT_EQ(item.bstrVal, nullptr);
    EXPECT_EQ(logins->get_Item(1, nullptr), S_OK);  // the underlying result, nothing written

    // The IDispatch of the object is its own collection's: Invoke of Count works either way.
    Ptr<IDispatch> dispatchOfLogins;
    ASSERT_EQ(logins.As(&dispatchOfLogins), S_OK);
    VARIANT count;
    // DISPID 1 is Count in both collection tables, so this Invoke gives 2 whichever table the
    // IDispatch dispatches through.
    ASSERT_EQ(InvokeGet(dispatchOfLogins.Get(), 1, &count), S_OK);
    EXPECT_EQ(count.lVal, 2);
    // The restricted _NewEnum of IAsasCollection still works by vtable.
    Ptr<IUnknown> enumerator;
    EXPECT_EQ(logins->get__NewEnum(enumerator.Put()), S_OK);
}

// Checks the class info and type info that the object reports: its default source, its coclass
// description and its dispatch member table.
TEST_F(DispatchTest, ClassAndTypeInformation) {
    Ptr<IProvideClassInfo2> info;
    ASSERT_EQ(object->QueryInterface(IProvideClassInfo2::kIid, info.PutVoid()), S_OK);
    Ptr<IProvideClassInfo> plain;
    ASSERT_EQ(object->QueryInterface(IProvideClassInfo::kIid, plain.PutVoid()), S_OK);
    // IProvideClassInfo2 derives from IProvideClassInfo, so converting to the base must give the
    // same pointer that QueryInterface returned.
    EXPECT_EQ(static_cast<IProvideClassInfo*>(info.Get()), plain.Get());
    GUID guid;
    ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &guid), S_OK);
    EXPECT_EQ(guid, IID__IZelvikEvents);
    // Only the default-source GUID kind is accepted. The other kinds tried here (2 and 0) are
    // refused with E_INVALIDARG.
    EXPECT_EQ(info->GetGUID(2, &guid), E_INVALIDARG);
    EXPECT_EQ(info->GetGUID(0, &guid), E_INVALIDARG);

    Ptr<ITypeInfo> coclass;
    ASSERT_EQ(plain->GetClassInfo(coclass.Put()), S_OK);
    TypeKind kind;
    ASSERT_EQ(coclass->GetKind(&kind), S_OK);
    EXPECT_EQ(kind, TypeKind::kCoclass);
    ASSERT_EQ(coclass->GetGuid(&guid), S_OK);
    EXPECT_EQ(guid, CLSID_CZelvik);
    Bstr name;
    Bstr help;
    ASSERT_EQ(coclass->GetDocumentation(name.Put(), help.Put()), S_OK);
    EXPECT_EQ(name.View(), u"CZelvik");
    EXPECT_EQ(help.View(), u"Zelvik Class");
    uint32_t count = 0;
    ASSERT_EQ(coclass->GetImplTypeCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    Ptr<ITypeInfo> source;
    uint16_t flags = 0;
    // Implementation index 1 is the event interface, in the same order as kCZelvik.interfaces, and
    // its flags mark it as the default source.
    ASSERT_EQ(coclass->GetImplType(1, source.Put(), &flags), S_OK);
    EXPECT_EQ(flags, kImplDefault | kImplSource);
    ASSERT_EQ(source->GetKind(&kind), S_OK);
    EXPECT_EQ(kind, TypeKind::kInterface);
    // LocalInterface leads from the type info back to the descriptor it was built from.
    EXPECT_EQ(source->LocalInterface(), &kIZelvikEvents);
    // Index 2 is past the two implemented interfaces.
    EXPECT_EQ(coclass->GetImplType(2, source.Put(), &flags), TYPE_E_ELEMENTNOTFOUND);

    uint32_t typeInfoCount = 0;
    ASSERT_EQ(dispatch->GetTypeInfoCount(&typeInfoCount), S_OK);
    EXPECT_EQ(typeInfoCount, 1u);
    Ptr<ITypeInfo> iface;
    ASSERT_EQ(dispatch->GetTypeInfo(0, 0, iface.Put()), S_OK);
    // The object has one type info, so only index 0 is valid.
    EXPECT_EQ(dispatch->GetTypeInfo(1, 0, source.Put()), DISP_E_BADINDEX);
    ASSERT_EQ(iface->GetKind(&kind), S_OK);
    // The IDispatch's type info is of dispatch kind, not the interface kind that the coclass lists
    // for its source.
    EXPECT_EQ(kind, TypeKind::kDispatch);
    ASSERT_EQ(iface->GetMemberCount(&count), S_OK);
    EXPECT_EQ(count, 46u);
    DISPID dispid = 0;
    MemberKind memberKind;
    // Member index 21 is activateGUI's getter in vtable order. Its flags are exactly
    // kMemberHidden.
    ASSERT_EQ(iface->GetMember(21, &dispid, &memberKind, &flags, name.Put()), S_OK);
    EXPECT_EQ(dispid, 14);
    EXPECT_EQ(memberKind, MemberKind::kPropertyGet);
    EXPECT_EQ(flags, kMemberHidden);
    EXPECT_EQ(name.View(), u"activateGUI");
}

// A call carried as a frame: the caller's side packs it, the object's side runs the member from
// the table; this is the path calls between processes take, with the frame serialised between.
TEST_F(DispatchTest, FramesCarryCallsBothWays) {
    Ptr<IZelvik> zelvik;
    ASSERT_EQ(object->QueryInterface(IZelvik::kIid, zelvik.PutVoid()), S_OK);
    // sendTo builds the object's side of a frame call. It checks the frame size against the
    // member's paramCount, then runs the member's call on the target.
    auto sendTo = [&](const InterfaceDesc& desc, IUnknown* target, int index) {
        // desc is captured by reference, and the descriptors it refers to are globals. target is a
        // raw pointer kept alive by the Ptr in this test.
        return [&desc, target, index](std::span<VARIANT> frame) {
            EXPECT_EQ(frame.size(), desc.members[static_cast<size_t>(index)].paramCount);
            return desc.members[static_cast<size_t>(index)].call(target, frame.data());
        };
    };
    // IndexOf gives a member's position in the table. The get and put of trustCenter share DISPID
    // 3 and sit in different entries.
    int putIndex = kIZelvik.IndexOf(3, MemberKind::kPropertyPut);
    int getIndex = kIZelvik.IndexOf(3, MemberKind::kPropertyGet);
    Bstr value(u"Center B");
    // Forward packs the typed arguments into a frame and hands it to the sender. The put and the
    // get below must round-trip the string.
    ASSERT_EQ(MethodTraits<&IZelvik::put_trustCenter>::Forward(sendTo(kIZelvik, zelvik.Get(), putIndex), value.Get()),
              S_OK);
    Bstr back;
    ASSERT_EQ(MethodTraits<&IZelvik::get_trustCenter>::Forward(sendTo(kIZelvik, zelvik.Get(), getIndex), back.Put()),
              S_OK);
    EXPECT_EQ(back.View(), u"Center B");

    // An interface pointer comes back counted and answering its interface.
    Ptr<IZelvikCollection> centers;
    int centersIndex = kIZelvik.IndexOf(2, MemberKind::kPropertyGet);
    // The interface pointer unpacked from the frame must be usable at once. Its Count of 2 shows
    // it reached the centers collection.
    ASSERT_EQ(MethodTraits<&IZelvik::get_trustCenters>::Forward(sendTo(kIZelvik, zelvik.Get(), centersIndex),
                                                                centers.Put()),
              S_OK);
    int32_t count = 0;
    ASSERT_EQ(centers->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);

    // A failure comes back with the out parameter cleared; a null out pointer never leaves.
    BSTR item = reinterpret_cast<BSTR>(1);
    int itemIndex = kIZelvikCollection.IndexOf(DISPID_VALUE, MemberKind::kPropertyGet);
    // Index 7 is past the two centers, so the collection answers E_FAIL.
    EXPECT_EQ(MethodTraits<&IZelvikCollection::get_Item>::Forward(sendTo(kIZelvikCollection, centers.Get(), itemIndex),
                                                                  7, &item),
              E_FAIL);
    EXPECT_EQ(item, nullptr);
    bool sent = false;
    // With a null out pointer, Forward returns E_POINTER before the sender is called, so sent
    // stays false.
    EXPECT_EQ(MethodTraits<&IZelvikCollection::get_Count>::Forward(
                  [&](std::span<VARIANT>) {
                      sent = true;
                      return S_OK;
                  },
                  nullptr),
              E_POINTER);
    EXPECT_FALSE(sent);

    // The event travels the same way; its enums as 32-bit values.
    Ptr<Object<fakes::EventSink>> sink;
    // An event sink records each event it receives, so the values unpacked from the frame can be
    // checked field by field.
    ASSERT_EQ(MakeObject<fakes::EventSink>(&sink), S_OK);
    Ptr<_IZelvikEvents> events;
    ASSERT_EQ(sink->QueryInterface(_IZelvikEvents::kIid, events.PutVoid()), S_OK);
    Bstr file(u"a.xml");
    Bstr msg(u"\u00E4");
    // The enum constants travel as 32-bit integers. mlFatal, mcCount and moPWriter arrive as 4, 3
    // and 8, and the negative code -5 keeps its sign.
    ASSERT_EQ(MethodTraits<&_IZelvikEvents::zelvikEvent>::Forward(sendTo(kIZelvikEvents, events.Get(), 0), mlFatal,
                                                                  mcCount, moPWriter, -5, file.Get(), msg.Get()),
              S_OK);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].level, 4);
    EXPECT_EQ(sink->events[0].mclass, 3);
    EXPECT_EQ(sink->events[0].origin, 8);
    EXPECT_EQ(sink->events[0].code, -5);
    EXPECT_EQ(sink->events[0].filename, u"a.xml");
    EXPECT_EQ(sink->events[0].msg, u"\u00E4");
}

}  // namespace
}  // namespace mcom
