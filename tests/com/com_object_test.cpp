// CZelvik in process over the real engine: every property through the vtable and through
// IDispatch, the trust-center choice, the collections, requests and the request token, events
// to the newest object still alive, and settings shared by every object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_config.h"
#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/zelvik_com_impl.h"
#include "src/win32/zelvik/zelvik_module.h"
#include "step_semaphore.h"
#include "tests/com/engine_environment.h"
#include "tests/mcom/contract_fakes.h"
#include "zelvik.h"
#include "zelvik_factory.h"
#include "zelvik_logger.h"

namespace {

using namespace mcom;
using velnor::zelvik::CZelvik;

class ComObjectTest : public ::testing::Test {
protected:
    // The engine environment is shared by all tests. The engine is fetched from the factory only
    // after a CZelvik has been made.
    void SetUp() override {
        EngineEnvironment::Get();
        object_ = Create();
        ASSERT_TRUE(object_);
        engine_ = velnor::zelvik::ZelvikFactory().GetInstance();
        ASSERT_TRUE(engine_) << "the engine did not start";
    }

    static Ptr<IZelvik> Create() {
        Ptr<IZelvik> object;
        EXPECT_EQ(CreateInstance<CZelvik>(nullptr, IZelvik::kIid, object.PutVoid()), S_OK);
        return object;
    }

    // Late-bound get and put, the way scripts call.
    static HRESULT LateGet(IZelvik* object, const char16_t* name, VARIANT* value) {
        DISPID id = 0;
        const OLECHAR* names[] = {name};
        HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (Failed(hr)) return hr;
        DispParams none;
        ExcepInfo info;
        uint32_t argError = 0;
        hr = object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, &info, &argError);
        return hr == DISP_E_EXCEPTION ? info.scode : hr;  // a member's failure, as scripts see it
    }
    static HRESULT LatePut(IZelvik* object, const char16_t* name, VARIANT value) {
        DISPID id = 0;
        const OLECHAR* names[] = {name};
        // Fails early when the name is unknown, before any Invoke.
        HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (Failed(hr)) return hr;
        DISPID put = DISPID_PROPERTYPUT;
        DispParams params;
        params.args = &value;
        params.argCount = 1;
        // A property put must name its argument DISPID_PROPERTYPUT; the single value is the new
        // setting.
        params.namedArgs = &put;
        params.namedArgCount = 1;
        ExcepInfo info;
        uint32_t argError = 0;
        hr = object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &info, &argError);
        return hr == DISP_E_EXCEPTION ? info.scode : hr;
    }

    static std::u16string Text(HRESULT (IZelvik::*getter)(BSTR*), IZelvik* object) {
        Bstr text;
        // A getter that does not return S_OK fails the test, but its text is still returned.
        EXPECT_EQ((object->*getter)(text.Put()), S_OK);
        return std::u16string(text.View());
    }

    // Waits until no request holds the token, then leaves it free.
    void WaitForIdle() {
        auto semaphore = engine_->GetStepSemaphore();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!semaphore->IsGreen()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the request never ended";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        semaphore->SetGreen();
    }

    Ptr<IZelvik> object_;
    std::shared_ptr<velnor::zelvik::Zelvik> engine_;
};

// Each row puts a value early-bound, then a different one late-bound. Directories gain a trailing
// "/" ("/in-a" reads "/in-a/"), the filter loses spaces and tabs ("  7601* " reads "7601*"), and
// an empty login stays empty.
TEST_F(ComObjectTest, TextPropertiesEarlyAndLateBound) {
    const std::string home = EngineEnvironment::Get().Home();
    struct Case {
        HRESULT (IZelvik::*put)(BSTR);
        HRESULT (IZelvik::*get)(BSTR*);
        const char16_t* name;
        std::string value, want, lateValue, lateWant;
    };
    const Case cases[] = {
        {&IZelvik::put_inputDirectory, &IZelvik::get_inputDirectory, u"inputDirectory", home + "/in-a",
         home + "/in-a/", home + "/in-b/", home + "/in-b/"},
        {&IZelvik::put_outputDirectory, &IZelvik::get_outputDirectory, u"outputDirectory", home + "/out-a/",
         home + "/out-a/", home + "/out-b", home + "/out-b/"},
        {&IZelvik::put_workDirectory, &IZelvik::get_workDirectory, u"workDirectory", home + "/work-a",
         home + "/work-a/", home + "/work-b", home + "/work-b/"},
        {&IZelvik::put_asasLogin, &IZelvik::get_asasLogin, u"asasLogin", "dr.m\xFCller", "dr.m\xFCller", "", ""},
        {&IZelvik::put_zsrDownFilter, &IZelvik::get_zsrDownFilter, u"zsrDownFilter", "  7601* ", "7601*", "\t*\t",
         "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bstr value = Bstr::FromAnsi(c.value);
        ASSERT_EQ((object_.Get()->*c.put)(value.Get()), S_OK);
        EXPECT_EQ(Text(c.get, object_.Get()), Bstr::FromAnsi(c.want).View());
        ASSERT_EQ(LatePut(object_.Get(), c.name, VARIANT::StringFromAnsi(c.lateValue)), S_OK);
        VARIANT read;
        ASSERT_EQ(LateGet(object_.Get(), c.name, &read), S_OK);
        ASSERT_EQ(read.vt, VT_BSTR);
        EXPECT_EQ(AnsiFromBstr(read.bstrVal), c.lateWant);
        EXPECT_EQ(Text(c.get, object_.Get()), Bstr::FromAnsi(c.lateWant).View());
    }
    // Settings are saved in the settings file.
    const std::string ini = testsupport::ReadFileBytes(EngineEnvironment::Get().IniPath());
    // The file holds the last put, the late-bound "/work-b/".
    EXPECT_NE(ini.find("workDir=" + home + "/work-b/"), std::string::npos) << ini;
    // A null BSTR is the empty text.
    EXPECT_EQ(object_->put_asasLogin(nullptr), S_OK);
    EXPECT_EQ(Text(&IZelvik::get_asasLogin, object_.Get()), u"");
    // Back to the environment's tree for the other tests.
    ASSERT_EQ(object_->put_workDirectory(Bstr::FromAnsi(EngineEnvironment::Get().Work()).Get()), S_OK);
    ASSERT_EQ(object_->put_inputDirectory(Bstr::FromAnsi(EngineEnvironment::Get().Input()).Get()), S_OK);
}

// A text the settings file cannot hold ('#' starts a comment there, a line break ends the line)
// is refused; the setting and the file stay as they were.
TEST_F(ComObjectTest, TextPropertiesTheSettingsFileCannotHoldAreRefused) {
    const std::string home = EngineEnvironment::Get().Home();
    struct Case {
        HRESULT (IZelvik::*put)(BSTR);
        HRESULT (IZelvik::*get)(BSTR*);
        std::string value;
    };
    const Case cases[] = {
        {&IZelvik::put_workDirectory, &IZelvik::get_workDirectory, home + "/w#1"},
        {&IZelvik::put_inputDirectory, &IZelvik::get_inputDirectory, home + "/in#"},
        {&IZelvik::put_outputDirectory, &IZelvik::get_outputDirectory, home + "/out\r\nx=1"},
        {&IZelvik::put_asasLogin, &IZelvik::get_asasLogin, "x#y"},
        {&IZelvik::put_asasLogin, &IZelvik::get_asasLogin, "x\ny"},
        {&IZelvik::put_zsrDownFilter, &IZelvik::get_zsrDownFilter, "Z1 # Z2"},
    };
    // The file is read before any put, so the end can check that no refused value touched it.
    const std::string ini = testsupport::ReadFileBytes(EngineEnvironment::Get().IniPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::u16string before(Text(c.get, object_.Get()));
        // Each refusal leaves the getter's previous text unchanged.
        EXPECT_EQ((object_.Get()->*c.put)(Bstr::FromAnsi(c.value).Get()), E_INVALIDARG);
        EXPECT_EQ(Text(c.get, object_.Get()), before);
    }
    EXPECT_EQ(testsupport::ReadFileBytes(EngineEnvironment::Get().IniPath()), ini);
}

TEST_F(ComObjectTest, BooleansOnlyTrueIsTrueEarlyBoundButScriptsNumbersCount) {
    struct Case {
        HRESULT (IZelvik::*put)(VARIANT_BOOL);
        HRESULT (IZelvik::*get)(VARIANT_BOOL*);
        const char16_t* name;
    };
    const Case cases[] = {
        {&IZelvik::put_withArchive, &IZelvik::get_withArchive, u"withArchive"},
        {&IZelvik::put_debug, &IZelvik::get_debug, u"debug"},
        {&IZelvik::put_autoUpdate, &IZelvik::get_autoUpdate, u"autoUpdate"},
        {&IZelvik::put_responseMessagesEnabled, &IZelvik::get_responseMessagesEnabled, u"responseMessagesEnabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::u16string(c.name).size());
        // Starts at 7, so a getter that wrote nothing would be noticed.
        VARIANT_BOOL value = 7;
        ASSERT_EQ((object_.Get()->*c.put)(VARIANT_TRUE), S_OK);
        ASSERT_EQ((object_.Get()->*c.get)(&value), S_OK);
        EXPECT_EQ(value, VARIANT_TRUE);
        // Early-bound, only VARIANT_TRUE switches on. 1 is not VARIANT_TRUE and reads back as off.
        ASSERT_EQ((object_.Get()->*c.put)(1), S_OK);  // not VARIANT_TRUE: off
        ASSERT_EQ((object_.Get()->*c.get)(&value), S_OK);
        EXPECT_EQ(value, VARIANT_FALSE);
        // A script's 1 is converted to a boolean by the call, so it switches on.
        ASSERT_EQ(LatePut(object_.Get(), c.name, VARIANT::I4(1)), S_OK);
        ASSERT_EQ((object_.Get()->*c.get)(&value), S_OK);
        EXPECT_EQ(value, VARIANT_TRUE);
        // A VT_BOOL holding 1 arrives unconverted and counts as off, unlike the VT_I4 1 above.
        ASSERT_EQ(LatePut(object_.Get(), c.name, VARIANT::RawBool(1)), S_OK);
        ASSERT_EQ((object_.Get()->*c.get)(&value), S_OK);
        EXPECT_EQ(value, VARIANT_FALSE);
        EXPECT_EQ((object_.Get()->*c.get)(nullptr), E_POINTER);
    }
    // Debug is switched off again because every object shares the engine's settings.
    ASSERT_EQ(object_->put_debug(VARIANT_FALSE), S_OK);
    // withPDF is always off.
    VARIANT_BOOL pdf = 7;
    // The put succeeds but changes nothing.
    EXPECT_EQ(object_->put_withPDF(VARIANT_TRUE), S_OK);
    EXPECT_EQ(object_->get_withPDF(&pdf), S_OK);
    EXPECT_EQ(pdf, VARIANT_FALSE);
}

TEST_F(ComObjectTest, ReadOnlyPropertiesAndTheHiddenOne) {
    // Built from the product version format: "Zelvik Dorvan V 4.2.25".
    EXPECT_EQ(Text(&IZelvik::get_zelvikVersion, object_.Get()), u"Zelvik Dorvan V 4.2.25");
    EXPECT_EQ(Text(&IZelvik::get_esrPDF, object_.Get()), u"99");
    EXPECT_EQ(Text(&IZelvik::get_updateMsg, object_.Get()), u"");
    VARIANT_BOOL flag = 7;
    EXPECT_EQ(object_->get_updateAvailable(&flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    // activateGUI answers E_NOTIMPL for get, put, and the late-bound get.
    EXPECT_EQ(object_->get_activateGUI(&flag), E_NOTIMPL);
    EXPECT_EQ(object_->put_activateGUI(VARIANT_TRUE), E_NOTIMPL);
    VARIANT hidden;
    EXPECT_EQ(LateGet(object_.Get(), u"activateGUI", &hidden), E_NOTIMPL);
    // No HIN Client in this process: neither version nor logins.
    Bstr version;
    // Both HIN Client members fail with CLASS_E_CLASSNOTAVAILABLE, and the logins pointer stays
    // null.
    EXPECT_EQ(object_->get_asasVersion(version.Put()), CLASS_E_CLASSNOTAVAILABLE);
    Ptr<IAsasCollection> logins;
    EXPECT_EQ(object_->get_asasLogins(logins.Put()), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_FALSE(logins);

    using Getter = HRESULT (IZelvik::*)(BSTR*);
    // Every text getter refuses a null out pointer with E_POINTER.
    for (Getter getter : {&IZelvik::get_zelvikVersion, &IZelvik::get_trustCenter, &IZelvik::get_inputDirectory,
                          &IZelvik::get_workDirectory, &IZelvik::get_outputDirectory, &IZelvik::get_ean,
                          &IZelvik::get_esr, &IZelvik::get_esrPDF, &IZelvik::get_tcTel, &IZelvik::get_session,
                          &IZelvik::get_asasVersion, &IZelvik::get_asasLogin, &IZelvik::get_dvLog,
                          &IZelvik::get_zsrDownFilter, &IZelvik::get_updateMsg})
        EXPECT_EQ((object_.Get()->*getter)(nullptr), E_POINTER);
    EXPECT_EQ(object_->get_trustCenters(nullptr), E_POINTER);
    EXPECT_EQ(object_->get_asasLogins(nullptr), E_POINTER);
}

TEST_F(ComObjectTest, TrustCenterChoiceAndItsTexts) {
    struct Case {
        std::u16string put;
        std::u16string name, ean, tel;
        HRESULT esrResult;
        std::u16string esr;
    };
    // The rows run in order on one object, each starting from the previous choice. A name that
    // selects nothing leaves the earlier center, as rows 2 and 5 show. Where get_esr gives
    // S_FALSE, the out slot must stay untouched.
    const Case cases[] = {
        // "Beta" is center 1's labelNEW and center 2's label: the earlier center wins.
        {u"Beta", u"Beta", u"7601000000011", u"+41 61 000 00 01", S_OK, u"01-11111-1"},
        {u"no such center", u"Beta", u"7601000000011", u"+41 61 000 00 01", S_OK, u"01-11111-1"},
        {u"Gamma S\u00FCd", u"Gamma S\u00FCd", u"7601000000028", u"+41 21 000 00 02", S_FALSE, u"untouched"},
        {u"gamma", u"Delta", u"7601000000035", u"+41 91 000 00 03", S_FALSE, u"untouched"},
        {u"", u"Delta", u"7601000000035", u"+41 91 000 00 03", S_FALSE, u"untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.put.begin(), c.put.end()));
        EXPECT_EQ(object_->put_trustCenter(Bstr(c.put).Get()), S_OK);
        EXPECT_EQ(Text(&IZelvik::get_trustCenter, object_.Get()), c.name);
        EXPECT_EQ(Text(&IZelvik::get_ean, object_.Get()), c.ean);
        EXPECT_EQ(Text(&IZelvik::get_tcTel, object_.Get()), c.tel);
        // The slot starts as a string owned by esr. On S_FALSE the pointer must be the same one,
        // still freed by esr. On S_OK the new string is freed by hand.
        Bstr esr(u"untouched");
        BSTR before = esr.Get();
        BSTR slot = before;
        EXPECT_EQ(object_->get_esr(&slot), c.esrResult);
        if (c.esrResult == S_FALSE) {
            EXPECT_EQ(slot, before);
        } else {
            EXPECT_EQ(BstrView(slot), c.esr);
            FreeBstr(slot);
        }
    }
    // The choice is saved as the center's id.
    EXPECT_NE(testsupport::ReadFileBytes(EngineEnvironment::Get().IniPath()).find("trustCenterID=3"),
              std::string::npos);
    // Late bound, DISPID 3 both ways.
    ASSERT_EQ(LatePut(object_.Get(), u"trustCenter", VARIANT::String(u"alpha")), S_OK);
    VARIANT name;
    ASSERT_EQ(LateGet(object_.Get(), u"trustCenter", &name), S_OK);
    EXPECT_EQ(BstrView(name.bstrVal), u"Beta");
    // dvLog follows the center chosen by the late-bound put.
    EXPECT_EQ(Text(&IZelvik::get_dvLog, object_.Get()), u"https://alpha.example.invalid/log");
}

// The centers are indexed 1 to 3 like the logins: 0 is invalid and 4 is past the end.
TEST_F(ComObjectTest, TrustCenterCollection) {
    Ptr<IZelvikCollection> centers;
    ASSERT_EQ(object_->get_trustCenters(centers.Put()), S_OK);
    int32_t count = 0;
    ASSERT_EQ(centers->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    struct Case {
        int32_t index;
        HRESULT want;
        std::u16string text;
    };
    for (const Case& c : {Case{0, E_INVALIDARG, u""}, Case{1, S_OK, u"Beta"}, Case{2, S_OK, u"Gamma S\u00FCd"},
                          Case{3, S_OK, u"Delta"}, Case{4, E_FAIL, u""}}) {
        Bstr text;
        EXPECT_EQ(centers->get_Item(c.index, text.Put()), c.want) << c.index;
        EXPECT_EQ(text.View(), c.text) << c.index;
    }
    Ptr<IUnknown> unknown;
    ASSERT_EQ(centers->get__NewEnum(unknown.Put()), S_OK);
    Ptr<IEnumVARIANT> enumerator;
    ASSERT_EQ(unknown.As(&enumerator), S_OK);
    VARIANT items[4];
    uint32_t fetched = 0;
    // Asking for 4 of 3 items gives S_FALSE with all 3 fetched.
    EXPECT_EQ(enumerator->Next(4, items, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(BstrView(items[1].bstrVal), u"Gamma S\u00FCd");
    Ptr<IDispatch> dispatch;
    EXPECT_EQ(centers.As(&dispatch), S_OK);
    Ptr<IAsasCollection> notThere;
    // Unlike the login collection, this one does not offer IAsasCollection.
    EXPECT_EQ(centers.As(&notThere), E_NOINTERFACE);
}

// The object must offer connection points for its event interface and for IPropertyNotifySink.
// Only GUIDKIND_DEFAULT_SOURCE_DISP_IID is accepted as a GUID kind, so 2 fails.
TEST_F(ComObjectTest, ObjectInterfacesAndClassInfo) {
    Ptr<IConnectionPointContainer> container;
    ASSERT_EQ(object_.As(&container), S_OK);
    Ptr<IConnectionPoint> events, notify;
    EXPECT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, events.Put()), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(IPropertyNotifySink::kIid, notify.Put()), S_OK);
    Ptr<IProvideClassInfo2> info;
    ASSERT_EQ(object_.As(&info), S_OK);
    GUID source{};
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_EQ(source, IID__IZelvikEvents);
    EXPECT_EQ(info->GetGUID(2, &source), E_INVALIDARG);
    Ptr<IProvideClassInfo> plainInfo;
    EXPECT_EQ(object_.As(&plainInfo), S_OK);
    // A sink that offers only IDispatch cannot connect.
    Ptr<Object<fakes::DispatchOnlySink>> dispatchOnly;
    ASSERT_EQ(MakeObject<fakes::DispatchOnlySink>(&dispatchOnly), S_OK);
    uint32_t cookie = 0;
    // The sink offers only IDispatch, not the event interface, so Advise refuses it.
    EXPECT_EQ(events->Advise(dispatchOnly->Identity(), &cookie), CONNECT_E_CANNOTCONNECT);
}

TEST_F(ComObjectTest, AggregatedObjectAnswersThroughItsOuter) {
    Ptr<Object<fakes::EventSink>> outer;  // any object serves as the controlling unknown
    ASSERT_EQ(MakeObject<fakes::EventSink>(&outer), S_OK);
    Ptr<IUnknown> inner;
    // When an outer object is given, the inner object is created and asked for IUnknown.
    ASSERT_EQ(CreateInstance<CZelvik>(outer->Identity(), IUnknown::kIid, inner.PutVoid()), S_OK);
    Ptr<IZelvik> zelvik;
    ASSERT_EQ(inner.As(&zelvik), S_OK);
    // Queries through the inner object's interfaces are the outer object's: its identity, and
    // not the inner interfaces it does not know.
    Ptr<IUnknown> identity;
    ASSERT_EQ(zelvik.As(&identity), S_OK);
    EXPECT_EQ(identity.Get(), outer->Identity());
    Ptr<IConnectionPointContainer> container;
    // The outer object knows no connection point container, so the query fails even though CZelvik
    // has one.
    EXPECT_EQ(zelvik.As(&container), E_NOINTERFACE);
    // Calls on the aggregated object still reach CZelvik's own code.
    EXPECT_EQ(Text(&IZelvik::get_esrPDF, zelvik.Get()), u"99");
}

namespace {

// A new sink of the given kind, advised on the object's event connection point.
template <class Sink = fakes::EventSink>
Ptr<Object<Sink>> AdviseSink(const Ptr<IZelvik>& object) {
    Ptr<Object<Sink>> sink;
    EXPECT_EQ(MakeObject<Sink>(&sink), S_OK);
    Ptr<IConnectionPointContainer> container;
    Ptr<IConnectionPoint> point;
    uint32_t cookie = 0;
    EXPECT_EQ(object.As(&container), S_OK);
    EXPECT_EQ(container->FindConnectionPoint(IID__IZelvikEvents, point.Put()), S_OK);
    EXPECT_EQ(point->Advise(sink->Identity(), &cookie), S_OK);
    return sink;
}

}  // namespace

// After every step each sink's event count is checked against the messages aimed at it. In "a
// middle object goes", C receives after B is released; once C goes, messages reach A, skipping the
// released B.
TEST_F(ComObjectTest, EventsReachTheNewestObjectStillAliveAndReturnToTheOneBefore) {
    // Steps: "+X" a client makes X and advises a sink; "-X" it releases X; ">X" a message
    // arrives at X alone (">" at none of them).
    struct Case {
        const char* name;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"back in creation order", {"+A", "+B", "+C", ">C", "-C", ">B", "-B", ">A", "-A", ">"}},
        {"a middle object goes", {"+A", "+B", "+C", "-B", ">C", "-C", ">A"}},
        {"the oldest goes while a newer lives", {"+A", "+B", "-A", ">B", "-B", ">"}},
        {"a reader comes and goes twice", {"+A", ">A", "+B", "-B", ">A", "+C", "-C", ">A"}},
    };
    auto logger = engine_->GetLogger();
    ASSERT_TRUE(logger);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<char, Ptr<IZelvik>> objects;
        std::map<char, Ptr<Object<fakes::EventSink>>> sinks;
        std::map<char, size_t> expected;
        for (const std::string& step : c.steps) {
            SCOPED_TRACE(step);
            // A bare ">" has no name, so no count rises and no sink may receive.
            const char name = step.size() > 1 ? step[1] : 0;
            switch (step[0]) {
            case '+':
                objects[name] = Create();
                sinks[name] = AdviseSink(objects[name]);
                break;
            case '-': objects[name].Reset(); break;
            case '>':
                // Level 1, class 2, origin 4 and code 12 go straight into the logger. The text
                // holds UTF-8 bytes for U+00FC.
                logger->Log(1, 2, 4, 12, "a.xml", "Nachricht f\xC3\xBCr " + step);
                if (name) ++expected[name];
                break;
            }
            for (const auto& [key, sink] : sinks) EXPECT_EQ(sink->Count(), expected[key]) << key;
        }
    }
    // The text and the fields cross as they are.
    Ptr<IZelvik> object = Create();
    auto sink = AdviseSink(object);
    logger->Log(1, 2, 4, 12, "a.xml", "Nachricht f\xC3\xBCr alle");
    ASSERT_EQ(sink->Count(), 1u);
    EXPECT_EQ(sink->events[0].msg, u"Nachricht f\u00FCr alle");
    // Origin 4 arrives as moPSender, and the UTF-8 text arrives as UTF-16 with U+00FC.
    EXPECT_EQ(sink->events[0].origin, moPSender);
}

// Each churn thread makes up to 60 objects and stops early once the worker has raised all 1500
// messages.
TEST_F(ComObjectTest, ObjectsMadeAndReleasedWhileMessagesAreRaisedGiveTheEventsBack) {
    // A worker raises engine messages while two threads make objects, advise a sink and release
    // them again (under ThreadSanitizer too); the first object stays and then receives again.
    Ptr<IZelvik> first = Create();
    auto firstSink = AdviseSink(first);
    auto logger = engine_->GetLogger();
    ASSERT_TRUE(logger);
    constexpr int kMessages = 1500, kObjectsPerThread = 60;
    std::atomic<bool> stop{false};
    auto churn = [&] {
        for (int i = 0; i < kObjectsPerThread && !stop; ++i) {
            Ptr<IZelvik> object = Create();
            auto sink = AdviseSink(object);
            std::this_thread::yield();
            object.Reset();
        }
    };
    std::thread worker([&] {
        for (int i = 0; i < kMessages; ++i) logger->Log(1, 2, 4, 12, "a.xml", "Nachricht");
        stop = true;
    });
    std::thread one(churn), two(churn);
    one.join();
    two.join();
    worker.join();
    // Only the final difference is checked, because the churn makes earlier counts vary. After the
    // churn, first is again the newest live object and must get exactly one more event.
    const size_t before = firstSink->Count();
    logger->Log(1, 2, 4, 13, "b.xml", "danach");
    EXPECT_EQ(firstSink->Count(), before + 1);
}

// The setting put through one object is read through the other. responseMessagesEnabled is
// switched off again for later tests.
TEST_F(ComObjectTest, SettingsPutThroughOneObjectAreSeenByAnother) {
    Ptr<IZelvik> other = Create();
    ASSERT_EQ(object_->put_asasLogin(Bstr(u"shared.login").Get()), S_OK);
    EXPECT_EQ(Text(&IZelvik::get_asasLogin, other.Get()), u"shared.login");
    ASSERT_EQ(other->put_responseMessagesEnabled(VARIANT_TRUE), S_OK);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    ASSERT_EQ(object_->get_responseMessagesEnabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    ASSERT_EQ(other->put_responseMessagesEnabled(VARIANT_FALSE), S_OK);
}

TEST_F(ComObjectTest, RequestWhileTheTokenIsHeldIsBusyAndStartsNothing) {
    WaitForIdle();
    auto semaphore = engine_->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());  // another request holds it
    // Set beforehand: if a request started, it would clear this flag, as Auto does below.
    velnor::zelvik::CancelRequested = true;
    using Method = HRESULT (IZelvik::*)();
    for (Method method : {&IZelvik::Auto, &IZelvik::Read, &IZelvik::Check, &IZelvik::Anonymize, &IZelvik::Send,
                          &IZelvik::Write})
        EXPECT_EQ((object_.Get()->*method)(), HRESULT(0x800700AA));
    EXPECT_EQ(object_->AutoOne(Bstr(u"x.xml").Get()), HRESULT(0x800700AA));
    EXPECT_TRUE(velnor::zelvik::CancelRequested);  // nothing changed
    // Token and flag are restored for the tests that follow.
    semaphore->SetGreen();
    velnor::zelvik::CancelRequested = false;
}

TEST_F(ComObjectTest, RequestsSetTheModeFlagsAndReleaseTheTokenOnce) {
    WaitForIdle();
    // A character above U+00FF has no byte of the name: the file is missing, whatever its low
    // byte would name ("\u0161" would be "a").
    struct NameCase {
        const char16_t* name;
        std::string singleFile;
        bool held;
    };
    const NameCase names[] = {
        {u"\u0161.xml", "?.xml", false},
        {u"\u0100.xml", "?.xml", false},
        {u"\u012F.xml", "?.xml", false},
        {u"a\u0142\u00E9.xml", "a?\xE9.xml", false},
        {u"\u00E4.xml", "\xE4.xml", true},
        {u"a.xml", "a.xml", true},
    };
    for (const NameCase& c : names) {
        SCOPED_TRACE(c.singleFile);
        WaitForIdle();
        ASSERT_EQ(object_->AutoOne(Bstr(c.name).Get()), S_OK);
        EXPECT_TRUE(velnor::zelvik::SingleFileMode);
        EXPECT_TRUE(velnor::zelvik::PipelineMode);
        EXPECT_EQ(velnor::zelvik::GetSingleFileName(), c.singleFile);
        EXPECT_EQ(velnor::zelvik::SingleFileNameHeld(), c.held);
    }
    WaitForIdle();
    velnor::zelvik::CancelRequested = true;
    // Auto clears a pending cancel, sets pipeline mode and leaves single-file mode off.
    ASSERT_EQ(object_->Auto(), S_OK);
    EXPECT_FALSE(velnor::zelvik::CancelRequested);
    EXPECT_FALSE(velnor::zelvik::SingleFileMode);
    EXPECT_TRUE(velnor::zelvik::PipelineMode);
    WaitForIdle();
    // Write runs outside the pipeline, so pipeline mode is cleared.
    ASSERT_EQ(object_->Write(), S_OK);
    EXPECT_FALSE(velnor::zelvik::PipelineMode);
    EXPECT_FALSE(velnor::zelvik::SingleFileMode);
    WaitForIdle();
    // Cancel with no request running sets the flag; the next request clears it.
    EXPECT_EQ(object_->Cancel(), S_OK);
    EXPECT_TRUE(velnor::zelvik::CancelRequested);
    EXPECT_EQ(object_->OpenSession(), S_OK);
    // Both session calls succeed without a worker, and the pending cancel is reset here by hand.
    EXPECT_EQ(object_->CloseSession(), S_OK);
    velnor::zelvik::CancelRequested = false;
}

// The worker of Read has already ended. Releasing the object must neither request a cancel nor
// wait, bounded at 30 seconds.
TEST_F(ComObjectTest, ReleasingAnObjectWhoseWorkerEndedLongAgoDoesNotWaitOrCancel) {
    WaitForIdle();
    Ptr<IZelvik> other = Create();
    ASSERT_EQ(other->Read(), S_OK);
    WaitForIdle();
    velnor::zelvik::CancelRequested = false;
    auto start = std::chrono::steady_clock::now();
    other.Reset();
    EXPECT_FALSE(velnor::zelvik::CancelRequested);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace

namespace {

// A sink whose first event blocks its caller (the request's worker) until Open().
class GateSink : public fakes::EventSink {
public:
    // Records the event before blocking, so Count includes the event that holds the worker.
    HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR filename,
                        BSTR msg) override {
        fakes::EventSink::zelvikEvent(level, mclass, origin, code, filename, msg);
        std::unique_lock lock(gate_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return S_OK;
    }
    bool WaitEntered() {
        std::unique_lock lock(gate_);
        // The predicate makes wait_for return false after 60 seconds, so the test fails instead of
        // hanging.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(gate_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

}  // namespace

// While the pipeline waits in its first event, a second Auto and a Read from the fixture's object
// are both busy.
TEST_F(ComObjectTest, SecondAutoWhileAPipelineRunsIsBusyAndAcceptedAfterItEnded) {
    WaitForIdle();
    Ptr<IZelvik> object = Create();  // the newest object gets the events
    auto gate = AdviseSink<GateSink>(object);
    ASSERT_EQ(object->Auto(), S_OK);
    ASSERT_TRUE(gate->WaitEntered());  // the pipeline is running, held in its first event
    EXPECT_EQ(object->Auto(), HRESULT(0x800700AA));
    EXPECT_EQ(object_->Read(), HRESULT(0x800700AA));  // from another object alike
    gate->Open();
    WaitForIdle();
    // The pipeline ran its four steps: each ended with its summary (code 1 of class mcModule).
    std::vector<int32_t> ends;
    {
        // Locked because the worker may still be appending events.
        std::lock_guard lock(gate->mutex);
        for (const auto& event : gate->events)
            if (event.mclass == mcModule && event.code == 1) ends.push_back(event.origin);
    }
    // Reader, checker, anonymizer and sender each end once, in that order; the writer is not part
    // of Auto.
    EXPECT_EQ(ends, (std::vector<int32_t>{moPReader, moPChecker, moPAnonymizer, moPSender}));
    // After the token is free again, a new Auto is accepted.
    ASSERT_EQ(object->Auto(), S_OK);
    WaitForIdle();
}

TEST_F(ComObjectTest, ReleasingAnObjectWhileItsSingleStepRunsCancelsItWithoutBlockingTheRelease) {
    WaitForIdle();
    // The program log is shared by all tests and grows, so lines are counted before and after
    // instead of searched for.
    const std::string programLog = velnor::zelvik::ZelvikLogger::ProgramLogFile();
    auto count = [&](const std::string& text) {
        std::string log = testsupport::ReadFileBytes(programLog);
        size_t n = 0;
        // Advances one character past each match, so overlapping occurrences count too.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const size_t waitingBefore = count("[CZelvik::~CZelvik][waiting for running thread]");
    const size_t finishedBefore = count("[CZelvik::~CZelvik][thread finished shutdown now]");
    Ptr<IZelvik> object = Create();
    auto gate = AdviseSink<GateSink>(object);
    velnor::zelvik::CancelRequested = false;
    ASSERT_EQ(object->Read(), S_OK);
    ASSERT_TRUE(gate->WaitEntered());
    // The release returns although the worker is held: the wait for it runs elsewhere.
    object.Reset();
    // Releasing the object asks the running step to stop, while the token stays held until its
    // worker ends.
    EXPECT_TRUE(velnor::zelvik::CancelRequested);  // the running step is asked to stop
    EXPECT_EQ(count("[CZelvik::~CZelvik][waiting for running thread]"), waitingBefore + 1);
    EXPECT_EQ(count("[CZelvik::~CZelvik][thread finished shutdown now]"), finishedBefore);
    EXPECT_FALSE(engine_->GetStepSemaphore()->IsGreen()) << "the request token went before its worker ended";
    const size_t before = gate->Count();
    gate->Open();
    WaitForIdle();
    // The "finished" line appears only after the held worker ends, so it is polled for up to 60
    // seconds.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count("[CZelvik::~CZelvik][thread finished shutdown now]") == finishedBefore &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count("[CZelvik::~CZelvik][thread finished shutdown now]"), finishedBefore + 1);
    // The events raised after the release never reach the released object's sink.
    EXPECT_EQ(gate->Count(), before);  // nothing reached the sink of the object that went
    velnor::zelvik::CancelRequested = false;
}

namespace {

// An engine event sink outside COM (it holds no module lock) whose first message blocks the
// request's worker until Open().
class PlainGate : public velnor::zelvik::IZelvikSystemLogger {
public:
    // Blocks every message until Open, not just the first. After Open, every message passes at
    // once.
    void Log(velnor::zelvik::LogMessage) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool WaitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false, open_ = false;
};

// The server's idle end while a pass runs: the client calls Auto and releases its object at once;
// the pass is held in its first message, longer than several idle times.
TEST_F(ComObjectTest, ServerDoesNotEndWhileAPassRunsWhoseObjectWasReleased) {
    WaitForIdle();
    Ptr<IZelvik> object = Create();
    auto gate = std::make_shared<PlainGate>();
    // Messages now go to the gate directly, without any COM object. Both objects are then
    // released, so only the pass is left to keep the server.
    engine_->GetLogger()->SetEventSink(gate);
    velnor::zelvik::CancelRequested = false;
    ASSERT_EQ(object->Auto(), S_OK);
    ASSERT_TRUE(gate->WaitEntered());
    object.Reset();
    object_.Reset();

    constexpr auto kIdle = std::chrono::milliseconds(100);
    // A private module with a 100 ms idle time runs its server on its own thread.
    velnor::zelvik::zelvikLib module(velnor::zelvik::zelvikLib::Timing{kIdle, std::chrono::milliseconds(0)});
    ASSERT_FALSE(module.Failed());
    std::atomic<bool> passEnded{false}, serverEnded{false}, endedBeforeThePass{false};
    std::thread server([&] {
        module.RunServer();
        // Records whether the server returned before the test had marked the pass as ended.
        endedBeforeThePass = !passEnded;
        serverEnded = true;
    });
    // Several idle times without any object: only the pass keeps the server.
    std::this_thread::sleep_for(kIdle * 5);
    EXPECT_FALSE(serverEnded) << "the server ended in the middle of the pass";
    gate->Open();
    WaitForIdle();  // the pass released the token after its last step
    passEnded = true;
    server.join();  // and the server ends after the idle time
    EXPECT_FALSE(endedBeforeThePass);
    // Once the server has ended, no module lock may remain.
    EXPECT_EQ(ModuleLockCount(), 0);
    // The shared logger is given no sink again, so later messages do not reach the gate.
    engine_->GetLogger()->SetEventSink(nullptr);
}

}  // namespace
