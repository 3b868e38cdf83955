#pragma once
// Reading a server collection the late-bound way: IDispatch, the enumerator behind DISPID_NEWENUM,
// one item at a time, each changed to text.
#include <string>
#include <vector>

#include "platform/mcom/unknown.h"

namespace zelvikui {

struct CollectionItems {
    std::vector<std::u16string> items;  // as far as the enumeration came
    mcom::HRESULT result = mcom::S_OK;  // the first failure, S_OK when the enumeration ended
};

CollectionItems ReadCollection(mcom::IUnknown* collection);

}  // namespace zelvikui
