#pragma once
// Stand-in for IUnknown and a counted interface pointer.
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/mcom/guid.h"
#include "platform/mcom/hresult.h"

namespace mcom {

// Every interface declares its identifier as `static constexpr IID kIid`.
class IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{00000000-0000-0000-C000-000000000046}");
    // Sets *out to a counted pointer to the interface and returns S_OK, or sets it to null and
    // returns E_NOINTERFACE; a null out gives E_POINTER.
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

template <class I>
constexpr const IID& IidOf() {
    return I::kIid;
}

// Holds one reference to an interface (or object); releases it when it goes.
template <class T>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    // Takes a new reference.
    explicit Ptr(T* raw) : raw_(raw) {
        if (raw_) raw_->AddRef();
    }
    Ptr(const Ptr& other) : Ptr(other.raw_) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ptr(const Ptr<U>& other) : Ptr(static_cast<T*>(other.Get())) {}
    Ptr(Ptr&& other) noexcept : raw_(other.Detach()) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~Ptr() { Reset(); }

    // Adopts a reference the caller already owns.
    static Ptr Attach(T* raw) {
        Ptr result;
        result.raw_ = raw;
        return result;
    }
    T* Detach() noexcept {
        T* raw = raw_;
        raw_ = nullptr;
        return raw;
    }
    void Reset() {
        if (T* raw = Detach()) raw->Release();
    }
    // Releases what it holds and gives the slot to fill, for an out parameter.
    T** Put() {
        Reset();
        return &raw_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

    T* Get() const { return raw_; }
    T* operator->() const { return raw_; }
    T& operator*() const { return *raw_; }
    explicit operator bool() const { return raw_ != nullptr; }

    // QueryInterface for another interface.
    template <class U>
    HRESULT As(Ptr<U>* out) const {
        if (out == nullptr) return E_POINTER;
        out->Reset();
        if (raw_ == nullptr) return E_POINTER;
        return raw_->QueryInterface(IidOf<U>(), out->PutVoid());
    }
    HRESULT CopyTo(T** out) const {
        if (out == nullptr) return E_POINTER;
        *out = raw_;
        if (raw_) raw_->AddRef();
        return S_OK;
    }

private:
    T* raw_ = nullptr;
};

// Two pointers name one object when their IUnknowns are the same pointer.
bool SameObject(IUnknown* a, IUnknown* b);

}  // namespace mcom
