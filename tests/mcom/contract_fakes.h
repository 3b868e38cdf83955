/*
 * Implements the contract's COM-style interfaces for tests. Zelvik is the server object: most of
 * its properties read and write name-keyed maps, its methods record their names in calls, and Fire
 * hands one event to the sinks of its events connection point. The two collections share
 * StringList for 1-based Item access, Count and a VARIANT enumerator. The login collection creates
 * an aggregated inner object in FinalConstruct and passes to it the requests its own map lacks,
 * while that inner object answers through the outer collection. EventSink records each event under
 * a mutex and lets a test choose the result, and DispatchOnlySink lacks the event interface.
 */
#pragma once
// Small implementations of the contract's interfaces over the stand-in, for the tests: the server
// object, the two collections (the login collection with its aggregated inner object) and an
// event sink.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mcom/connection_point.h"
#include "platform/mcom/enumerator.h"
#include "platform/mcom/object.h"
#include "platform/mcom/type_info.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace fakes {

using namespace mcom;

// The collection operations over a list of 8-bit strings, as both collections have them.
class StringList {
public:
    std::vector<std::string> items;

    HRESULT Count(int32_t* out) const {
        if (out == nullptr) return E_POINTER;
        *out = static_cast<int32_t>(items.size());
        return S_OK;
    }
    // Indexes are 1-based: 0 or a negative index gives E_INVALIDARG and one past the end gives
    // E_FAIL. With two items, 1 and 2 succeed and 3 fails.
    HRESULT Item(int32_t index, BSTR* out) const {
        if (out == nullptr) return E_POINTER;
        if (index <= 0) return E_INVALIDARG;
        if (static_cast<size_t>(index) > items.size()) return E_FAIL;
        *out = BstrFromAnsi(items[static_cast<size_t>(index) - 1]);
        // A null result from the conversion is reported as allocation failure.
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    // Copies the items into VARIANTs at call time, so changing items later does not alter an
    // enumerator already made.
    HRESULT NewEnum(IUnknown* holder, IUnknown** out) const {
        if (out == nullptr) return E_POINTER;
        std::vector<VARIANT> values;
        for (const std::string& item : items) values.push_back(VARIANT::StringFromAnsi(item));
        return CreateEnumVariant(std::move(values), holder, reinterpret_cast<IEnumVARIANT**>(out));
    }
};

class Centers : public ObjectRoot, public DispatchImpl<IZelvikCollection> {
public:
    StringList list;

    // Entry<IDispatch, IZelvikCollection> answers IDispatch through the IZelvikCollection base
    // that DispatchImpl provides.
    IUnknown* FindInterface(const IID& iid) override {
        return InterfaceMap<Entry<IZelvikCollection>, Entry<IDispatch, IZelvikCollection>>::Find(this, iid);
    }
    HRESULT get__NewEnum(IUnknown** out) override { return list.NewEnum(ControllingUnknown(), out); }
    HRESULT get_Item(int32_t index, BSTR* out) override { return list.Item(index, out); }
    HRESULT get_Count(int32_t* out) override { return list.Count(out); }
};

// Inner object of the login collection: forwards to the outer object's IZelvikCollection.
class AsCol : public ObjectRoot, public DispatchImpl<IAsasCollection> {
public:
    // Only IAsasCollection is in this map. The getters below reach IZelvikCollection through
    // QueryInterface on the outer object this was created with.
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<IAsasCollection>>::Find(this, iid); }
    HRESULT get_Count(int32_t* out) override {
        // Each call asks for the outer interface anew and releases it when outer leaves scope.
        Ptr<IZelvikCollection> outer;
        HRESULT hr = QueryInterface(IZelvikCollection::kIid, outer.PutVoid());
        return Failed(hr) ? hr : outer->get_Count(out);
    }
    // The text is wrapped in a VARIANT even on failure, so result frees it when out is null; hr
    // from the outer get_Item is passed through unchanged.
    HRESULT get_Item(int32_t index, VARIANT* out) override {
        Ptr<IZelvikCollection> outer;
        HRESULT hr = QueryInterface(IZelvikCollection::kIid, outer.PutVoid());
        if (Failed(hr)) return hr;
        BSTR text = nullptr;
        hr = outer->get_Item(index, &text);
        VARIANT result = VARIANT::OwnedBstr(text);
        if (out != nullptr) *out = std::move(result);
        return hr;
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        Ptr<IZelvikCollection> outer;
        HRESULT hr = QueryInterface(IZelvikCollection::kIid, outer.PutVoid());
        return Failed(hr) ? hr : outer->get__NewEnum(out);
    }
};

// The outer half of the aggregate. IAsasCollection is not in its own map, and get_asasLogins
// reaches it through QueryAggregates, which hands the request to inner_.
class Logins : public ObjectRoot, public DispatchImpl<IZelvikCollection> {
public:
    StringList list;

    IUnknown* FindInterface(const IID& iid) override {
        return InterfaceMap<Entry<IDispatch, IZelvikCollection>, Entry<IZelvikCollection>>::Find(this, iid);
    }
    HRESULT QueryAggregates(const IID& iid, void** out) override { return inner_->QueryInterface(iid, out); }
    // The inner AsCol gets this object's controlling unknown as its outer and is requested as
    // IUnknown, the only interface a COM aggregator may ask for at creation.
    HRESULT FinalConstruct() override {
        return CreateInstance<AsCol>(ControllingUnknown(), IUnknown::kIid, inner_.PutVoid());
    }
    HRESULT get__NewEnum(IUnknown** out) override { return list.NewEnum(ControllingUnknown(), out); }
    HRESULT get_Item(int32_t index, BSTR* out) override { return list.Item(index, out); }
    HRESULT get_Count(int32_t* out) override { return list.Count(out); }

private:
    // Holds the inner object's own IUnknown for as long as the collection lives.
    Ptr<IUnknown> inner_;
};

class Zelvik : public ObjectRoot,
               public DispatchImpl<IZelvik>,
               public ConnectionPointContainerImpl,
               public ProvideClassInfo2Impl<zelvik_contract::kCZelvik> {
public:
    // Registration order sets the enumeration order: events first, then propertyNotify.
    Zelvik() {
        AddConnectionPoint(events);
        AddConnectionPoint(propertyNotify);
    }
    IUnknown* FindInterface(const IID& iid) override {
        return InterfaceMap<Entry<IZelvik>, Entry<IDispatch, IZelvik>, Entry<IConnectionPointContainer>,
                            Entry<IProvideClassInfo2>, Entry<IProvideClassInfo, IProvideClassInfo2>>::Find(this, iid);
    }

    // One point for the event interface and one for property change notifications, both with this
    // object as their container.
    ConnectionPoint events{this, IID__IZelvikEvents};
    ConnectionPoint propertyNotify{this, IPropertyNotifySink::kIid};
    // Property storage keyed by name. Reading a name that was never set inserts and returns an
    // empty string or a zero flag.
    std::map<std::string, std::u16string> text;
    std::map<std::string, VARIANT_BOOL> flags;
    std::vector<std::string> calls;
    // Copied into every new collection that get_trustCenters or get_asasLogins builds.
    std::vector<std::string> centers{"Center A", "Center B"};
    std::vector<std::string> logins{"anna", "bert"};

    // Converts file and msg once, then passes the same two BSTRs to every sink that ForEachSink
    // calls. They are freed when Fire returns, and ForEachSink's combined result is returned.
    HRESULT Fire(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, const char16_t* file,
                 const char16_t* msg) {
        Bstr fileText = file ? Bstr(file) : Bstr();  // null stays a null BSTR
        Bstr msgText = msg ? Bstr(msg) : Bstr();
        return events.ForEachSink<_IZelvikEvents>([&](_IZelvikEvents* sink) {
            return sink->zelvikEvent(level, mclass, origin, code, fileText.Get(), msgText.Get());
        });
    }

    // A null BSTR from AllocBstr is reported as E_OUTOFMEMORY.
    HRESULT GetText(const char* name, BSTR* out) {
        if (out == nullptr) return E_POINTER;
        *out = AllocBstr(text[name]);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT PutText(const char* name, BSTR value) {
        // The view's characters are copied into the map, so the caller keeps ownership of value.
        text[name] = std::u16string(BstrView(value));
        return S_OK;
    }
    HRESULT GetFlag(const char* name, VARIANT_BOOL* out) {
        if (out == nullptr) return E_POINTER;
        *out = flags[name];
        return S_OK;
    }
    HRESULT PutFlag(const char* name, VARIANT_BOOL value) {
        flags[name] = value;
        return S_OK;
    }
    HRESULT Call(const char* name) {
        calls.push_back(name);
        return S_OK;
    }

    HRESULT get_zelvikVersion(BSTR* p) override { return GetText("zelvikVersion", p); }
    // Each call builds a new collection holding a copy of centers; the reference that
    // QueryInterface adds becomes the caller's.
    HRESULT get_trustCenters(IZelvikCollection** p) override {
        if (p == nullptr) return E_POINTER;
        Ptr<Object<Centers>> made;
        HRESULT hr = MakeObject<Centers>(&made);
        if (Failed(hr)) return hr;
        made->list.items = centers;
        return made->QueryInterface(IZelvikCollection::kIid, reinterpret_cast<void**>(p));
    }
    HRESULT get_trustCenter(BSTR* p) override { return GetText("trustCenter", p); }
    HRESULT put_trustCenter(BSTR v) override { return PutText("trustCenter", v); }
    HRESULT get_inputDirectory(BSTR* p) override { return GetText("inputDirectory", p); }
    HRESULT put_inputDirectory(BSTR v) override { return PutText("inputDirectory", v); }
    HRESULT get_workDirectory(BSTR* p) override { return GetText("workDirectory", p); }
    HRESULT put_workDirectory(BSTR v) override { return PutText("workDirectory", v); }
    HRESULT get_withPDF(VARIANT_BOOL* p) override { return GetFlag("withPDF", p); }
    HRESULT put_withPDF(VARIANT_BOOL v) override { return PutFlag("withPDF", v); }
    HRESULT get_withArchive(VARIANT_BOOL* p) override { return GetFlag("withArchive", p); }
    HRESULT put_withArchive(VARIANT_BOOL v) override { return PutFlag("withArchive", v); }
    HRESULT get_ean(BSTR* p) override { return GetText("ean", p); }
    HRESULT get_esr(BSTR* p) override {
        if (p == nullptr) return E_POINTER;
        // An empty or never-set esr returns S_FALSE before GetText runs, so *p keeps whatever the
        // caller put there.
        if (text["esr"].empty()) return S_FALSE;  // out parameter untouched
        return GetText("esr", p);
    }
    HRESULT get_esrPDF(BSTR* p) override { return GetText("esrPDF", p); }
    HRESULT get_tcTel(BSTR* p) override { return GetText("tcTel", p); }
    HRESULT get_session(BSTR* p) override { return GetText("session", p); }
    HRESULT get_asasVersion(BSTR* p) override { return GetText("asasVersion", p); }
    HRESULT get_asasLogins(IAsasCollection** p) override {
        if (p == nullptr) return E_POINTER;
        // Both an empty login list and a failed creation report CLASS_E_CLASSNOTAVAILABLE. The
        // IAsasCollection handed out comes from the aggregated inner object.
        if (logins.empty()) return CLASS_E_CLASSNOTAVAILABLE;
        Ptr<Object<Logins>> made;
        if (Failed(MakeObject<Logins>(&made))) return CLASS_E_CLASSNOTAVAILABLE;
        made->list.items = logins;
        return made->QueryInterface(IAsasCollection::kIid, reinterpret_cast<void**>(p));
    }
    HRESULT get_asasLogin(BSTR* p) override { return GetText("asasLogin", p); }
    HRESULT put_asasLogin(BSTR v) override { return PutText("asasLogin", v); }
    // activateGUI is the only property of this class left unimplemented, for reading and for
    // writing.
    HRESULT get_activateGUI(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT put_activateGUI(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_debug(VARIANT_BOOL* p) override { return GetFlag("debug", p); }
    HRESULT put_debug(VARIANT_BOOL v) override { return PutFlag("debug", v); }
    HRESULT Auto() override { return Call("Auto"); }
    HRESULT Read() override { return Call("Read"); }
    HRESULT Check() override { return Call("Check"); }
    HRESULT Anonymize() override { return Call("Anonymize"); }
    HRESULT Send() override { return Call("Send"); }
    HRESULT Cancel() override { return Call("Cancel"); }
    HRESULT get_outputDirectory(BSTR* p) override { return GetText("outputDirectory", p); }
    HRESULT put_outputDirectory(BSTR v) override { return PutText("outputDirectory", v); }
    HRESULT Write() override { return Call("Write"); }
    HRESULT get_dvLog(BSTR* p) override { return GetText("dvLog", p); }
    HRESULT get_autoUpdate(VARIANT_BOOL* p) override { return GetFlag("autoUpdate", p); }
    HRESULT put_autoUpdate(VARIANT_BOOL v) override { return PutFlag("autoUpdate", v); }
    HRESULT get_updateAvailable(VARIANT_BOOL* p) override { return GetFlag("updateAvailable", p); }
    HRESULT get_responseMessagesEnabled(VARIANT_BOOL* p) override { return GetFlag("responseMessagesEnabled", p); }
    HRESULT put_responseMessagesEnabled(VARIANT_BOOL v) override { return PutFlag("responseMessagesEnabled", v); }
    HRESULT get_zsrDownFilter(BSTR* p) override { return GetText("zsrDownFilter", p); }
    HRESULT put_zsrDownFilter(BSTR v) override { return PutText("zsrDownFilter", v); }
    HRESULT get_updateMsg(BSTR* p) override { return GetText("updateMsg", p); }
    HRESULT OpenSession() override { return Call("OpenSession"); }
    HRESULT CloseSession() override { return Call("CloseSession"); }
    HRESULT AutoOne(BSTR filename) override {
        // The file name is narrowed with LowBytesFromBstr, so a BSTR of u"a.xml" is recorded as
        // "AutoOne a.xml".
        calls.push_back("AutoOne " + LowBytesFromBstr(filename));
        return S_OK;
    }
};

// An event sink that records what it receives; `onEvent` may replace the result.
class EventSink : public ObjectRoot, public _IZelvikEvents {
public:
    struct Event {
        int32_t level, mclass, origin, code;
        std::u16string filename, msg;
    };
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<_IZelvikEvents>>::Find(this, iid); }
    // The event is recorded under the mutex before onEvent runs, so a handler that calls Unadvise
    // or blocks does so without holding the lock.
    HRESULT zelvikEvent(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR filename,
                        BSTR msg) override {
        {
            std::lock_guard lock(mutex);
            events.push_back({level, mclass, origin, code, std::u16string(BstrView(filename)),
                              std::u16string(BstrView(msg))});
        }
        return onEvent ? onEvent() : S_OK;
    }
    // A locked reader for tests whose other threads may still be delivering events.
    size_t Count() {
        std::lock_guard lock(mutex);
        return events.size();
    }

    std::mutex mutex;
    std::vector<Event> events;
    // Read on each event outside the lock; the tests assign it before Advise or after their firing
    // threads have finished.
    std::function<HRESULT()> onEvent;
};

// A sink that answers IDispatch only.
class DispatchOnlySink : public ObjectRoot, public DispatchImpl<IZelvikCollection> {
public:
    // The map holds IDispatch alone, so the query for _IZelvikEvents fails and Advise answers
    // CONNECT_E_CANNOTCONNECT.
    IUnknown* FindInterface(const IID& iid) override {
        return InterfaceMap<Entry<IDispatch, IZelvikCollection>>::Find(this, iid);
    }
    HRESULT get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
    HRESULT get_Item(int32_t, BSTR*) override { return E_NOTIMPL; }
    HRESULT get_Count(int32_t*) override { return E_NOTIMPL; }
};

}  // namespace fakes
