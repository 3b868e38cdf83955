#pragma once
// Calls between processes (the stand-in for COM's marshalling, proxies and stubs).
//
// A Connection joins two processes over a Unix domain socket; either end may call objects of
// the other. Handing an interface pointer to the peer exports its object on that connection
// (one counted reference per hand-over); the peer sees a proxy, one ProxyObject per remote
// object (so identity holds), with one interface proxy per interface asked for. Interface
// proxies and stubs are driven by the interfaces' descriptions, registered once per process
// with RegisterInterface; a proxy class only lists its members:
//
//     class IFooProxy final : public mcom::remoting::InterfaceProxy<IFoo> {
//     public:
//         using InterfaceProxy::InterfaceProxy;
//         HRESULT get_Name(BSTR* p) override { return Forward<&IFoo::get_Name>(p); }
//     };
//     mcom::RegisterInterface(IFoo::Description(), &mcom::remoting::MakeProxy<IFooProxy>);
//
// IDispatch travels as its own messages (GetIDsOfNames, Invoke), so late binding needs no
// description on the caller's side. When a connection closes, every reference it held is
// released and calls on its proxies fail with RPC_E_SERVER_UNAVAILABLE.
//
// A call whose values (or whose results) would exceed the frame limit fails alone with
// RPC_E_MESSAGE_TOO_LARGE; an exception escaping a served member fails the call with
// RPC_E_SERVERFAULT; a call that finds no free thread, or whose connection already runs
// kMaxCallsPerConnection calls, fails with RPC_E_SERVERCALL_RETRYLATER. The connection stays in
// each case.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/mcom/dispatch.h"
#include "platform/mcom/type_info.h"

namespace mcom {

namespace remoting {
class ProxyObject;
}

// Makes the proxy of one interface for a remote object; the result is the interface pointer,
// owned by the ProxyObject (not counted).
using ProxyMaker = IUnknown* (*)(remoting::ProxyObject& owner);

// Registers the description (for stubs) and the proxy maker (may be null) of an interface.
void RegisterInterface(const InterfaceDesc& desc, ProxyMaker maker);

struct RegisteredInterface {
    const InterfaceDesc* desc = nullptr;
    ProxyMaker maker = nullptr;
};
// The registration of iid, or nullptr.
const RegisteredInterface* FindRegisteredInterface(const IID& iid);

// An object answering this receives every call from other processes as it comes, whatever the
// interface (a generic event sink): the frame holds the caller's in-parameters.
class IRawCallSink : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{6E1B7F3C-2D44-4C0B-9F0E-0B5F3E7A9C11}");
    virtual HRESULT OnCall(const IID& iid, uint16_t member, std::span<VARIANT> frame) = 0;

protected:
    ~IRawCallSink() = default;
};

namespace remoting {

class Connection;

// Our own answer to QueryInterface of a proxy object (never asked of the peer).
inline constexpr IID kProxyObjectIid = MakeGuid("{0D1E8A54-96C2-4B7A-8E61-3F2C5A9B7D20}");

class InterfaceProxyBase {
public:
    explicit InterfaceProxyBase(ProxyObject& owner) : owner_(owner) {}
    virtual ~InterfaceProxyBase() = default;
    InterfaceProxyBase(const InterfaceProxyBase&) = delete;
    InterfaceProxyBase& operator=(const InterfaceProxyBase&) = delete;

protected:
    ProxyObject& Owner() const { return owner_; }
    HRESULT CallRemote(const InterfaceDesc& desc, int member, std::span<VARIANT> frame);
    HRESULT RemoteGetIdsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count, DISPID* ids);
    HRESULT RemoteInvoke(const IID& iid, DISPID member, uint16_t flags, DispParams* params, VARIANT* result,
                         ExcepInfo* excepInfo, uint32_t* argError);

private:
    ProxyObject& owner_;
};

// The identity of a remote object in this process.
class ProxyObject final : public IUnknown {
public:
    ProxyObject(std::shared_ptr<Connection> connection, uint64_t object);
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    Connection& Link() const { return *connection_; }
    uint64_t RemoteObject() const { return object_; }

private:
    friend class Connection;
    ~ProxyObject();
    bool TryAddRef();
    // The interface proxy for iid (counted), asking the peer first unless `known`.
    HRESULT Interface(const IID& iid, bool known, void** out);

    std::shared_ptr<Connection> connection_;
    uint64_t object_;
    std::atomic<uint32_t> refs_{1};
    uint32_t receivedRefs_ = 1;  // guarded by the connection's import lock
    std::mutex mutex_;
    struct Held {
        IID iid;
        IUnknown* pointer;  // the interface, as the maker gave it
        std::unique_ptr<InterfaceProxyBase> proxy;
    };
    std::vector<Held> interfaces_;
};

// The description an interface proxy uses: I::Description() unless specialised.
template <class I>
struct ProxyDescription {
    static const InterfaceDesc& Get() { return I::Description(); }
};

template <class I>
class InterfaceProxyCommon : public I, public InterfaceProxyBase {
public:
    using Interface = I;
    explicit InterfaceProxyCommon(ProxyObject& owner) : InterfaceProxyBase(owner) {}
    HRESULT QueryInterface(const IID& iid, void** out) override { return Owner().QueryInterface(iid, out); }
    uint32_t AddRef() override { return Owner().AddRef(); }
    uint32_t Release() override { return Owner().Release(); }

protected:
    // Sends the member M with the arguments and writes the results back.
    template <auto M, class... A>
    HRESULT Forward(A... args) {
        static const int index = IndexOf(&MethodTraits<M>::Call);
        if (index < 0) return E_NOTIMPL;
        return MethodTraits<M>::Forward(
            [&](std::span<VARIANT> frame) { return CallRemote(ProxyDescription<I>::Get(), index, frame); }, args...);
    }

private:
    static int IndexOf(CallThunk thunk) {
        const InterfaceDesc& desc = ProxyDescription<I>::Get();
        for (size_t i = 0; i < desc.members.size(); ++i)
            if (desc.members[i].call == thunk) return static_cast<int>(i);
        return -1;
    }
};

template <class I, bool Dual = std::is_base_of_v<IDispatch, I>>
class InterfaceProxy : public InterfaceProxyCommon<I> {
public:
    using InterfaceProxyCommon<I>::InterfaceProxyCommon;
};

// Dual interfaces: IDispatch through the peer's IDispatch part of the same interface.
template <class I>
class InterfaceProxy<I, true> : public InterfaceProxyCommon<I> {
public:
    using InterfaceProxyCommon<I>::InterfaceProxyCommon;
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;  // type information does not cross processes
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count, LCID, DISPID* ids) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return this->RemoteGetIdsOfNames(I::kIid, names, count, ids);
    }
    HRESULT Invoke(DISPID member, const IID& iid, LCID, uint16_t flags, DispParams* params, VARIANT* result,
                   ExcepInfo* excepInfo, uint32_t* argError) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return this->RemoteInvoke(I::kIid, member, flags, params, result, excepInfo, argError);
    }
};

template <class P>
IUnknown* MakeProxy(ProxyObject& owner) {
    auto* proxy = new P(owner);
    return static_cast<IUnknown*>(static_cast<typename P::Interface*>(proxy));
}

// Connections of a process, at most.
inline constexpr size_t kMaxConnections = 64;
// A frame whose first bytes came must be whole within this time, or its connection is closed.
inline constexpr std::chrono::milliseconds kFrameDeadline{20000};
// Sets that time for the frames begun from now on (tests).
void SetFrameDeadline(std::chrono::milliseconds deadline);
// A frame sent without a caller's limit (a reply, a release) must have gone within this time, or
// its connection is closed.
inline constexpr std::chrono::milliseconds kSendDeadline{20000};
// The calls of one connection that run at once, at most: a share of the process's call places.
inline constexpr size_t kMaxCallsPerConnection = 32;

// One end of a connection. Made by the local server (accepted sockets) and by activation.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Answers a peer's request for a new object (only servers have one).
    using CreateHandler = std::function<HRESULT(const CLSID& clsid, const IID& iid, void** out)>;

    // Takes over the connected socket and starts reading from it: on the thread of the caller's
    // single-threaded apartment (in its event loop and its waits), else on reader threads of its
    // own. Null, with the socket closed, when kMaxConnections are open or it cannot be watched.
    // A socket a server accepted (onCreate given) beyond the bound takes the place of the oldest
    // accepted connection through which no object, request or call goes, if there is one.
    static std::shared_ptr<Connection> Start(int fd, CreateHandler onCreate = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsOpen() const;
    // Ends the connection: pending calls fail, every exported reference is released.
    void Close();

    // Requests of this end.
    HRESULT CreateObject(const CLSID& clsid, const IID& iid, void** out);
    HRESULT Call(uint64_t object, const InterfaceDesc& desc, int member, std::span<VARIANT> frame);
    HRESULT QueryRemote(uint64_t object, const IID& iid);
    HRESULT GetIdsOfNames(uint64_t object, const IID& iid, const OLECHAR* const* names, uint32_t count, DISPID* ids);
    HRESULT Invoke(uint64_t object, const IID& iid, DISPID member, uint16_t flags, DispParams* params,
                   VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError);

    // Objects of this process the peer holds references to (for tests and diagnostics).
    size_t ExportedObjectCount();
    // The bytes received so far and the size of the buffer that holds those not yet handled
    // (for tests and diagnostics).
    struct ReceiveFigures {
        size_t received = 0;
        size_t buffer = 0;
    };
    ReceiveFigures Received() const;

    struct State;

private:
    friend class ProxyObject;
    friend struct ConnectionAccess;
    Connection(int fd, CreateHandler onCreate);
    void ProxyReleased(ProxyObject* proxy);
    // Closes the oldest accepted connection that holds nothing; false when there is none.
    static bool MakeRoomForAccepted();

    std::unique_ptr<State> state_;
};

}  // namespace remoting
}  // namespace mcom
