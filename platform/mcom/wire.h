#pragma once
// The messages of calls between processes and their framing (the stand-in for DCOM's wire
// format). A frame is an 8-byte header (magic, body length, both little-endian 32-bit) and a
// body: the message type and its fields, then a list of values. A value is its VARTYPE and its
// data; strings are UTF-16 code units with their count (a null BSTR has the count 0xFFFFFFFF);
// an interface pointer is a reference to an object that one of the two ends exports.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/mcom/guid.h"
#include "platform/mcom/hresult.h"
#include "platform/mcom/variant.h"

namespace mcom::wire {

inline constexpr uint32_t kMagic = 0x314F434Du;  // "MCO1"
inline constexpr size_t kHeaderSize = 8;
// Bodies above this size close the connection.
inline constexpr uint32_t kMaxBodySize = 4u << 20;
inline constexpr size_t kMaxValues = 64;

enum class MessageType : uint8_t {
    kCreate = 1,          // new object of a class: clsid, iid -> reply with the interface
    kCall = 2,            // member of an interface: object, iid, member index, frame
    kReply = 3,           // result of a request: hr, values
    kRelease = 4,         // the sender drops `count` references to one of the receiver's objects
    kQueryInterface = 5,  // does the object answer iid: object, iid -> reply hr
    // IDispatch through the IDispatch part of the interface iid (IDispatch itself or a dual one):
    kGetIdsOfNames = 6,  // object, iid, names (BSTRs) -> reply hr, DISPIDs (VT_I4)
    kInvoke = 7,         // object, iid, dispid, flags, named DISPIDs, args in Invoke's order ->
                         // reply hr, result, scode, source, description, argument error
};

// Whose object an interface reference names, seen from the sender.
enum class RefOwner : uint8_t {
    kNull = 0,      // a null pointer
    kSender = 1,    // exported by the sender; the receiver now holds one more reference
    kReceiver = 2,  // the receiver's own object, handed back (no reference moves)
};

struct InterfaceRef {
    RefOwner owner = RefOwner::kNull;
    uint64_t object = 0;
    IID iid{};
};

// One value of a message: a plain VARIANT, or (vt VT_UNKNOWN or VT_DISPATCH) an interface
// reference kept apart from the VARIANT, which then stays empty.
struct Value {
    VARIANT plain;
    bool isInterface = false;
    VARTYPE interfaceType = VT_UNKNOWN;
    InterfaceRef ref;
};

struct Message {
    MessageType type = MessageType::kReply;
    uint64_t request = 0;  // every type but kRelease; replies name the request they answer
    uint64_t chain = 0;    // the caller's call chain (requests)
    uint64_t object = 0;   // the receiver's object (kCall, kRelease, kQueryInterface, IDispatch)
    GUID clsid{};          // kCreate
    IID iid{};             // every request but kRelease
    uint16_t member = 0;   // kCall: index in the interface's description
    int32_t dispid = 0;    // kInvoke
    uint16_t flags = 0;    // kInvoke
    HRESULT hr = S_OK;     // kReply
    uint32_t count = 0;    // kRelease
    std::vector<Value> values;
    std::vector<int32_t> namedArgs;  // kInvoke
};

// The whole frame, header included.
std::string EncodeFrame(const Message& message);
// The size EncodeFrame's result would have, header included, without building it.
size_t EncodedSize(const Message& message);

struct Header {
    uint32_t bodySize = 0;
};
// False for a wrong magic or a body above kMaxBodySize.
bool DecodeHeader(std::span<const uint8_t> bytes, Header* header);
// False for any malformed body: unknown type or VARTYPE, short or trailing data, too many
// values, an interface reference with an unknown owner.
bool DecodeBody(std::span<const uint8_t> body, Message* message);

}  // namespace mcom::wire
