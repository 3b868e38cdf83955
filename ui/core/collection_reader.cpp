/*
 * Turns a server collection into a list of texts. It asks the object for IDispatch, reads the
 * enumerator through the DISPID_NEWENUM property and queries that for IEnumVARIANT. It then pulls
 * one item at a time and converts each to a BSTR. A failing step stops the read and leaves its
 * HRESULT in the result, with the items gathered so far.
 */
#include "ui/core/collection_reader.h"

#include "platform/mcom/dispatch.h"
#include "platform/mcom/enumerator.h"
#include "platform/mcom/variant.h"

namespace zelvikui {

using namespace mcom;

CollectionItems ReadCollection(IUnknown* collection) {
    CollectionItems out;
    if (collection == nullptr) {
        out.result = E_POINTER;
        return out;
    }
    Ptr<IDispatch> dispatch;
    out.result = collection->QueryInterface(IDispatch::kIid, dispatch.PutVoid());
    if (Failed(out.result) || !dispatch) {
        if (!Failed(out.result)) out.result = E_NOINTERFACE;
        return out;
    }
    DispParams none;
    VARIANT result;
    out.result = dispatch->Invoke(DISPID_NEWENUM, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
    if (Failed(out.result)) return out;
    // The property must give an object pointer; a VT_DISPATCH value is read through punkVal as
    // well, since both share that slot of the VARIANT.
    if ((result.vt != VT_UNKNOWN && result.vt != VT_DISPATCH) || result.punkVal == nullptr) {
        out.result = E_UNEXPECTED;
        return out;
    }
    Ptr<IEnumVARIANT> items;
    out.result = result.punkVal->QueryInterface(IEnumVARIANT::kIid, items.PutVoid());
    if (Failed(out.result) || !items) {
        if (!Failed(out.result)) out.result = E_NOINTERFACE;
        return out;
    }
    for (;;) {
        VARIANT item;
        uint32_t fetched = 0;
        // Any result other than S_OK, S_FALSE at the end included, ends the loop and counts as the
        // end of the enumeration.
        if (items->Next(1, &item, &fetched) != S_OK) break;
        VARIANT text;
        out.result = ChangeType(text, item, VT_BSTR);
        if (Failed(out.result)) return out;
        out.items.emplace_back(BstrView(text.bstrVal));
    }
    out.result = S_OK;
    return out;
}

}  // namespace zelvikui
