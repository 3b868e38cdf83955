#pragma once
// The two read-only string collections the server hands out: the trust-center names (CCenters)
// and the HIN Client's login names (zkCol, whose IAsasCollection is its aggregated asCol). Each
// holds a snapshot of its list, taken when it is made.
#include <string>
#include <vector>

#include "platform/mcom/dispatch.h"
#include "platform/mcom/object.h"
#include "platform/mcom/type_info.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace velnor::zelvik {

// The collection operations over an ordered list of 8-bit strings.
class StringCollection {
public:
    std::vector<std::string>& Items() { return items_; }
    const std::vector<std::string>& Items() const { return items_; }

    mcom::HRESULT Count(int32_t* pVal) const;
    // 1-based; 0 or below E_INVALIDARG, above the count E_FAIL.
    mcom::HRESULT Item(int32_t index, mcom::BSTR* pVal) const;
    // A new IEnumVARIANT over the list that keeps holder alive.
    mcom::HRESULT NewEnum(mcom::IUnknown* holder, mcom::IUnknown** ppUnk) const;

private:
    std::vector<std::string> items_;
};

// The names of the configured trust centers (labelNEW as Latin-1), in configuration order.
class CCenters : public mcom::ObjectRoot, public mcom::DispatchImpl<IZelvikCollection> {
public:
    mcom::IUnknown* FindInterface(const mcom::IID& iid) override;
    // Takes the list from the engine; E_FAIL when the engine cannot be started.
    mcom::HRESULT FinalConstruct() override;

    mcom::HRESULT get__NewEnum(mcom::IUnknown** ppUnk) override;
    mcom::HRESULT get_Item(int32_t Index, mcom::BSTR* pVal) override;
    mcom::HRESULT get_Count(int32_t* pVal) override;

private:
    StringCollection list_;
};

// The aggregated inner object of zkCol: IAsasCollection forwarded to the outer IZelvikCollection.
class asCol : public mcom::ObjectRoot, public mcom::DispatchImpl<IAsasCollection> {
public:
    mcom::IUnknown* FindInterface(const mcom::IID& iid) override;

    mcom::HRESULT get_Count(int32_t* pVal) override;
    mcom::HRESULT get_Item(int32_t idx, mcom::VARIANT* pVal) override;
    mcom::HRESULT get__NewEnum(mcom::IUnknown** pVal) override;

private:
    mcom::HRESULT Outer(mcom::Ptr<IZelvikCollection>* outer);
};

// The login names of a HIN Client, copied unchanged.
class zkCol : public mcom::ObjectRoot, public mcom::DispatchImpl<IZelvikCollection> {
public:
    explicit zkCol(std::vector<std::string> names);

    mcom::IUnknown* FindInterface(const mcom::IID& iid) override;
    mcom::HRESULT QueryAggregates(const mcom::IID& iid, void** out) override;
    // Makes the inner asCol with this object as its outer object.
    mcom::HRESULT FinalConstruct() override;
    void FinalRelease() override;

    mcom::HRESULT get__NewEnum(mcom::IUnknown** ppUnk) override;
    mcom::HRESULT get_Item(int32_t Index, mcom::BSTR* pVal) override;
    mcom::HRESULT get_Count(int32_t* pVal) override;

private:
    StringCollection list_;
    mcom::Ptr<mcom::IUnknown> inner_;
};

}  // namespace velnor::zelvik
