#pragma once
// Stand-in for the class library's object machinery: reference counting safe across threads,
// QueryInterface through an interface map, aggregation, creation with a final construction step.
//
// An implementation class derives from ObjectRoot and from its interfaces, leaves the three
// IUnknown members to the wrapper that creates it (Object or AggregatedObject) and lists what it
// answers:
//
//     class Thing : public mcom::ObjectRoot, public IFoo, public IBar {
//     public:
//         mcom::IUnknown* FindInterface(const mcom::IID& iid) override {
//             return mcom::InterfaceMap<mcom::Entry<IFoo>, mcom::Entry<IBar>>::Find(this, iid);
//         }
//         ...
//     };
//
// The first entry gives the object's identity (its IUnknown).
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "platform/mcom/module.h"
#include "platform/mcom/unknown.h"

namespace mcom {

class ObjectRoot {
public:
    // Set `static constexpr bool kLocksModule = false;` in a class whose objects must not keep a
    // server alive (class objects), `kAggregatable = false` in one that refuses an outer object.
    static constexpr bool kLocksModule = true;
    static constexpr bool kAggregatable = true;

    ObjectRoot() = default;
    ObjectRoot(const ObjectRoot&) = delete;
    ObjectRoot& operator=(const ObjectRoot&) = delete;
    virtual ~ObjectRoot() = default;

    // The interface for iid without a new reference, or nullptr; IUnknown gives the identity.
    virtual IUnknown* FindInterface(const IID& iid) = 0;
    // Interfaces that inner (aggregated) objects answer, asked when the map has none: typically
    // `return inner->QueryInterface(iid, out);` on the inner object's own IUnknown.
    virtual HRESULT QueryAggregates(const IID& iid, void** out) {
        (void)iid;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Runs once after construction, with the object counted (it may hand itself out).
    virtual HRESULT FinalConstruct() { return S_OK; }
    // Runs once when the last reference goes, before destruction.
    virtual void FinalRelease() {}

    // The IUnknown that controls the object's lifetime: the outer object's when aggregated.
    IUnknown* ControllingUnknown() const { return controlling_; }
    bool IsAggregated() const { return aggregated_; }

protected:
    // QueryInterface through the map, adding a reference through the found interface.
    HRESULT InternalQueryInterface(const IID& iid, void** out);
    uint32_t InternalAddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t InternalRelease() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    void SetControllingUnknown(IUnknown* controlling, bool aggregated) {
        controlling_ = controlling;
        aggregated_ = aggregated;
    }
    // Lets the final release run with a count that later AddRef/Release pairs cannot bring to 0.
    void HoldForFinalRelease() { refs_.store(1, std::memory_order_relaxed); }

private:
    template <class>
    friend class AggregatedObject;
    std::atomic<uint32_t> refs_{0};
    IUnknown* controlling_ = nullptr;
    bool aggregated_ = false;
};

template <class I, class Via = I>
struct Entry {
    using Interface = I;
    using Path = Via;
};

template <class First, class... Rest>
struct InterfaceMap {
    template <class Self>
    static IUnknown* Find(Self* self, const IID& iid) {
        if (iid == IUnknown::kIid) return Cast<First>(self);
        IUnknown* found = Match<First>(self, iid);
        ((found = found ? found : Match<Rest>(self, iid)), ...);
        return found;
    }

private:
    template <class E, class Self>
    static IUnknown* Cast(Self* self) {
        return static_cast<IUnknown*>(static_cast<typename E::Interface*>(static_cast<typename E::Path*>(self)));
    }
    template <class E, class Self>
    static IUnknown* Match(Self* self, const IID& iid) {
        return iid == E::Interface::kIid ? Cast<E>(self) : nullptr;
    }
};

// A plain (not aggregated) object.
template <class Impl>
class Object final : public Impl {
public:
    template <class... Args>
    explicit Object(Args&&... args) : Impl(std::forward<Args>(args)...) {
        this->SetControllingUnknown(this->FindInterface(IUnknown::kIid), false);
        if constexpr (Impl::kLocksModule) LockModule();
    }
    ~Object() override {
        if constexpr (Impl::kLocksModule) UnlockModule();
    }

    HRESULT QueryInterface(const IID& iid, void** out) override { return this->InternalQueryInterface(iid, out); }
    uint32_t AddRef() override { return this->InternalAddRef(); }
    uint32_t Release() override {
        uint32_t count = this->InternalRelease();
        if (count == 0) {
            this->HoldForFinalRelease();
            this->FinalRelease();
            delete this;
        }
        return count;
    }
    IUnknown* Identity() { return this->ControllingUnknown(); }
};

// An object inside an outer one: its interfaces answer QueryInterface, AddRef and Release through
// the outer object; only its own IUnknown (this class, which the outer object keeps) does not.
template <class Impl>
class AggregatedObject final : public IUnknown {
public:
    template <class... Args>
    explicit AggregatedObject(IUnknown* outer, Args&&... args) : inner_(std::forward<Args>(args)...) {
        inner_.SetControllingUnknown(outer, true);
        if constexpr (Impl::kLocksModule) LockModule();
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IUnknown::kIid) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner_.InternalQueryInterface(iid, out);
    }
    uint32_t AddRef() override { return inner_.InternalAddRef(); }
    uint32_t Release() override {
        uint32_t count = inner_.InternalRelease();
        if (count == 0) {
            inner_.HoldForFinalRelease();
            inner_.FinalRelease();
            delete this;
        }
        return count;
    }
    HRESULT FinalConstruct() { return inner_.FinalConstruct(); }
    Impl& Inner() { return inner_; }

private:
    class Delegating final : public Impl {
    public:
        template <class... Args>
        explicit Delegating(Args&&... args) : Impl(std::forward<Args>(args)...) {}
        HRESULT QueryInterface(const IID& iid, void** out) override {
            return this->ControllingUnknown()->QueryInterface(iid, out);
        }
        uint32_t AddRef() override { return this->ControllingUnknown()->AddRef(); }
        uint32_t Release() override { return this->ControllingUnknown()->Release(); }
        using Impl::HoldForFinalRelease;
        using Impl::InternalAddRef;
        using Impl::InternalQueryInterface;
        using Impl::InternalRelease;
        using Impl::SetControllingUnknown;
    };

    ~AggregatedObject() {
        if constexpr (Impl::kLocksModule) UnlockModule();
    }

    Delegating inner_;
};

namespace object_detail {
// Runs the final construction with the object counted and hands out iid; on failure the object
// goes again. `unknown` is the IUnknown that counts the new object.
template <class T>
HRESULT Finish(T* object, IUnknown* unknown, const IID& iid, void** out) {
    unknown->AddRef();
    HRESULT hr = object->FinalConstruct();
    if (Succeeded(hr)) hr = unknown->QueryInterface(iid, out);
    unknown->Release();
    return hr;
}
}  // namespace object_detail

// Stand-in for the class library's creator: a new object, aggregated when `outer` is given (then
// iid must be IUnknown), answering iid. Constructors that throw give E_OUTOFMEMORY or E_FAIL.
template <class Impl, class... Args>
HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        if (outer != nullptr) {
            if constexpr (!Impl::kAggregatable) {
                return CLASS_E_NOAGGREGATION;
            } else {
                if (iid != IUnknown::kIid) return CLASS_E_NOAGGREGATION;
                auto* object = new AggregatedObject<Impl>(outer, std::forward<Args>(args)...);
                return object_detail::Finish(object, object, iid, out);
            }
        }
        auto* object = new Object<Impl>(std::forward<Args>(args)...);
        return object_detail::Finish(object, object->Identity(), iid, out);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// A new plain object, held by its concrete type (for the code that made it).
template <class Impl, class... Args>
HRESULT MakeObject(Ptr<Object<Impl>>* out, Args&&... args) {
    if (out == nullptr) return E_POINTER;
    out->Reset();
    try {
        auto held = Ptr<Object<Impl>>(new Object<Impl>(std::forward<Args>(args)...));
        HRESULT hr = held->FinalConstruct();
        if (Failed(hr)) return hr;
        *out = std::move(held);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace mcom
