#pragma once
// The runtime's own interfaces that cross processes: their descriptions and proxies
// (IConnectionPointContainer, IConnectionPoint, IProvideClassInfo, IProvideClassInfo2,
// IEnumVARIANT). Members that take arrays or type information stay in their process: their
// proxies answer E_NOTIMPL (EnumConnectionPoints, EnumConnections, GetClassInfo). IEnumVARIANT's
// Next crosses one item per round trip.
#include <span>

#include "platform/mcom/connection_point.h"
#include "platform/mcom/enumerator.h"
#include "platform/mcom/remoting.h"
#include "platform/mcom/type_info.h"

namespace mcom::remoting {

// Registered with every process's interface registry from the start.
std::span<const RegisteredInterface> StandardInterfaces();

const InterfaceDesc& ConnectionPointContainerDescription();
const InterfaceDesc& ConnectionPointDescription();
const InterfaceDesc& ProvideClassInfoDescription();
const InterfaceDesc& ProvideClassInfo2Description();
const InterfaceDesc& EnumVariantDescription();

template <>
struct ProxyDescription<IConnectionPointContainer> {
    static const InterfaceDesc& Get() { return ConnectionPointContainerDescription(); }
};
template <>
struct ProxyDescription<IConnectionPoint> {
    static const InterfaceDesc& Get() { return ConnectionPointDescription(); }
};
template <>
struct ProxyDescription<IProvideClassInfo> {
    static const InterfaceDesc& Get() { return ProvideClassInfoDescription(); }
};
template <>
struct ProxyDescription<IProvideClassInfo2> {
    static const InterfaceDesc& Get() { return ProvideClassInfo2Description(); }
};
template <>
struct ProxyDescription<IEnumVARIANT> {
    static const InterfaceDesc& Get() { return EnumVariantDescription(); }
};

}  // namespace mcom::remoting
