/*
 * Moves the VARIANT list into a shared read-only vector and creates an enumerator over it at
 * position 0, keeping holder referenced.
 */
#include "platform/mcom/enumerator.h"

namespace mcom {

HRESULT CreateEnumVariant(std::vector<VARIANT> items, IUnknown* holder, IEnumVARIANT** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        auto shared = std::make_shared<const std::vector<VARIANT>>(std::move(items));
        return CreateInstance<EnumeratorImpl<IEnumVARIANT, VARIANT>>(nullptr, IEnumVARIANT::kIid,
                                                                     reinterpret_cast<void**>(out), shared,
                                                                     Ptr<IUnknown>(holder));
    } catch (const std::bad_alloc&) {
        // Both make_shared and CreateInstance may throw here, and either failure is reported as a
        // result code.
        return E_OUTOFMEMORY;
    }
}

}  // namespace mcom
