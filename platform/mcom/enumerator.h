#pragma once
// Stand-in for IEnumVARIANT and the class library's enumerator over a copied list.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/mcom/object.h"
#include "platform/mcom/variant.h"

namespace mcom {

class IEnumVARIANT : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{00020404-0000-0000-C000-000000000046}");
    // Copies up to `count` items into items[0..]; S_OK when all came, S_FALSE when fewer did.
    // `fetched` may be null only when count is 1.
    virtual HRESULT Next(uint32_t count, VARIANT* items, uint32_t* fetched) = 0;
    // S_FALSE when fewer than `count` items were left (the position is then at the end).
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    // A new enumerator at the same position, moving on its own.
    virtual HRESULT Clone(IEnumVARIANT** out) = 0;

protected:
    ~IEnumVARIANT() = default;
};

// Copy rules for the item types of enumerators: VARIANTs copy deeply, interfaces are counted.
template <class Item>
struct EnumCopy {
    static void Copy(Item& dest, const Item& src) { dest = src; }
    static void Clear(Item&) {}
};

template <class I>
struct EnumCopy<I*> {
    static void Copy(I*& dest, I* const& src) {
        dest = src;
        if (src) src->AddRef();
    }
    static void Clear(I*& item) {
        if (item) item->Release();
        item = nullptr;
    }
};

// An enumerator over a list shared by all its clones; each has its own position. `Holder` keeps
// the list's owner (a collection) alive while an enumerator exists.
template <class EnumInterface, class Item, class Stored = Item>
class EnumeratorImpl : public ObjectRoot, public EnumInterface {
public:
    using List = std::vector<Stored>;

    EnumeratorImpl(std::shared_ptr<const List> items, Ptr<IUnknown> holder, size_t position = 0)
        : items_(std::move(items)), holder_(std::move(holder)), position_(position) {}

    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<EnumInterface>>::Find(this, iid); }

    HRESULT Next(uint32_t count, Item* out, uint32_t* fetched) override {
        if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
        std::lock_guard lock(mutex_);
        size_t available = items_->size() - position_;
        size_t n = std::min<size_t>(count, available);
        for (size_t i = 0; i < n; ++i) {
            const Stored& stored = (*items_)[position_ + i];
            if constexpr (std::is_same_v<Item, Stored>) {
                EnumCopy<Item>::Copy(out[i], stored);
            } else {
                Item raw = stored.Get();
                EnumCopy<Item>::Copy(out[i], raw);
            }
        }
        position_ += n;
        if (fetched) *fetched = static_cast<uint32_t>(n);
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(uint32_t count) override {
        std::lock_guard lock(mutex_);
        size_t available = items_->size() - position_;
        if (count > available) {
            position_ = items_->size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    HRESULT Reset() override {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(EnumInterface** out) override {
        if (out == nullptr) return E_POINTER;
        size_t position;
        {
            std::lock_guard lock(mutex_);
            position = position_;
        }
        return CreateInstance<EnumeratorImpl>(nullptr, EnumInterface::kIid, reinterpret_cast<void**>(out), items_,
                                              holder_, position);
    }

private:
    std::shared_ptr<const List> items_;
    Ptr<IUnknown> holder_;
    std::mutex mutex_;
    size_t position_;
};

// A new IEnumVARIANT over a copy of items, holding a reference to holder (may be null).
HRESULT CreateEnumVariant(std::vector<VARIANT> items, IUnknown* holder, IEnumVARIANT** out);

}  // namespace mcom
