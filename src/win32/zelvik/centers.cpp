/*
 * COM collections of 8-bit strings: StringCollection holds a 1-based list and answers Count, Item
 * and NewEnum, and each collection object forwards its three properties to its own
 * StringCollection. CCenters fills its list once in FinalConstruct from the engine's trust-center
 * labels, converted to Latin-1. zkCol is given its names at construction and in FinalConstruct
 * creates an aggregated asCol, whose IAsasCollection calls are answered by querying the
 * controlling unknown for IZelvikCollection and calling back into zkCol. Later configuration
 * changes do not reach an object already made.
 */
#include "src/win32/zelvik/centers.h"

#include <exception>

#include "common/utf8_string.h"
#include "client_config.h"
#include "config.h"
#include "log/log.h"
#include "platform/mcom/enumerator.h"
#include "zelvik.h"
#include "zelvik_factory.h"

namespace velnor::zelvik {

using namespace mcom;

HRESULT StringCollection::Count(int32_t* pVal) const {
    if (pVal == nullptr) return E_POINTER;
    *pVal = static_cast<int32_t>(items_.size());
    return S_OK;
}

HRESULT StringCollection::Item(int32_t index, BSTR* pVal) const {
    if (pVal == nullptr) return E_POINTER;
    // Example with three items: index 1 gives items_[0], 3 gives items_[2], 4 gives E_FAIL and 0
    // gives E_INVALIDARG.
    if (index <= 0) return E_INVALIDARG;
    if (static_cast<size_t>(index) > items_.size()) return E_FAIL;
    *pVal = BstrFromAnsi(items_[static_cast<size_t>(index) - 1]);
    // A null result from the conversion is reported as E_OUTOFMEMORY.
    return *pVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT StringCollection::NewEnum(IUnknown* holder, IUnknown** ppUnk) const {
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    try {
        // All VARIANTs are built before the enumerator exists, so an allocation failure part way
        // returns E_OUTOFMEMORY with *ppUnk still null.
        std::vector<VARIANT> values;
        values.reserve(items_.size());
        for (const std::string& item : items_) values.push_back(VARIANT::StringFromAnsi(item));
        IEnumVARIANT* enumerator = nullptr;
        HRESULT hr = CreateEnumVariant(std::move(values), holder, &enumerator);
        // *ppUnk is set only on success, so a failure leaves the caller holding null.
        if (Succeeded(hr)) *ppUnk = enumerator;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- CCenters ----

IUnknown* CCenters::FindInterface(const IID& iid) {
    return InterfaceMap<Entry<IZelvikCollection>, Entry<IDispatch, IZelvikCollection>>::Find(this, iid);
}

HRESULT CCenters::FinalConstruct() {
    VLOG_DEBUG << "CCenters::CCenters enter";
    try {
        std::shared_ptr<Zelvik> engine = ZelvikFactory().GetInstance();
        std::shared_ptr<ClientConfig> config = engine ? engine->GetClientConfig() : nullptr;
        if (!config) {
            // The server stays up: a client that asks too early gets an error, not a dead server.
            VLOG_ERROR << "CCenters::CCenters: no engine";
            return E_FAIL;
        }
        auto centers = config->GetTrustCenters();
        VLOG_DEBUG << "CCenters::CCenters: list size=" << centers.size();
        for (const auto& center : centers) {
            // Null centers are skipped, so the count can be lower than the list size logged above;
            // each label is converted with the kAuto setting to Latin-1.
            if (center) list_.Items().push_back(common::Utf8String(center->GetLabelNEW(), common::Utf8String::kAuto).ToLatin1());
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        VLOG_ERROR << "CCenters::CCenters: " << e.what();
        return E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

// ControllingUnknown is passed so the enumerator holds the object clients see, also when it is
// aggregated.
HRESULT CCenters::get__NewEnum(IUnknown** ppUnk) { return list_.NewEnum(ControllingUnknown(), ppUnk); }
HRESULT CCenters::get_Item(int32_t Index, BSTR* pVal) { return list_.Item(Index, pVal); }
HRESULT CCenters::get_Count(int32_t* pVal) { return list_.Count(pVal); }

// ---- asCol ----

IUnknown* asCol::FindInterface(const IID& iid) { return InterfaceMap<Entry<IAsasCollection>>::Find(this, iid); }

// asCol has no list of its own: it asks its controlling unknown, the zkCol that created it, for
// IZelvikCollection and so reaches zkCol's list.
HRESULT asCol::Outer(Ptr<IZelvikCollection>* outer) {
    return ControllingUnknown()->QueryInterface(IZelvikCollection::kIid, outer->PutVoid());
}

HRESULT asCol::get_Count(int32_t* pVal) {
    Ptr<IZelvikCollection> outer;
    HRESULT hr = Outer(&outer);
    return Failed(hr) ? hr : outer->get_Count(pVal);
}

HRESULT asCol::get_Item(int32_t idx, VARIANT* pVal) {
    Ptr<IZelvikCollection> outer;
    HRESULT hr = Outer(&outer);
    if (Failed(hr)) return hr;
    BSTR text = nullptr;
    hr = outer->get_Item(idx, &text);
    // The returned BSTR is wrapped even on failure, so the VARIANT owns it and releases it when
    // pVal is null; the old value of *pVal is cleared before being overwritten.
    VARIANT result = VARIANT::OwnedBstr(text);
    if (pVal != nullptr) {
        pVal->Clear();
        *pVal = std::move(result);
    }
    return hr;
}

HRESULT asCol::get__NewEnum(IUnknown** pVal) {
    Ptr<IZelvikCollection> outer;
    HRESULT hr = Outer(&outer);
    return Failed(hr) ? hr : outer->get__NewEnum(pVal);
}

// ---- zkCol ----

zkCol::zkCol(std::vector<std::string> names) { list_.Items() = std::move(names); }

IUnknown* zkCol::FindInterface(const IID& iid) {
    return InterfaceMap<Entry<IDispatch, IZelvikCollection>, Entry<IZelvikCollection>>::Find(this, iid);
}

// The inner asCol answers here, which is how IAsasCollection is reached through zkCol; without an
// inner object, before FinalConstruct succeeds or after FinalRelease, *out is null and the result
// is E_NOINTERFACE.
HRESULT zkCol::QueryAggregates(const IID& iid, void** out) {
    if (!inner_) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    return inner_->QueryInterface(iid, out);
}

HRESULT zkCol::FinalConstruct() {
    return CreateInstance<asCol>(ControllingUnknown(), IUnknown::kIid, inner_.PutVoid());
}

// Releasing the inner object here, while zkCol is still whole, lets asCol go before the outer
// object it calls into.
void zkCol::FinalRelease() { inner_.Reset(); }

HRESULT zkCol::get__NewEnum(IUnknown** ppUnk) { return list_.NewEnum(ControllingUnknown(), ppUnk); }
HRESULT zkCol::get_Item(int32_t Index, BSTR* pVal) { return list_.Item(Index, pVal); }
HRESULT zkCol::get_Count(int32_t* pVal) { return list_.Count(pVal); }

}  // namespace velnor::zelvik
