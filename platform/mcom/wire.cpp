/*
 * Turns a Message into a little-endian frame and parses frames back. A frame is a magic number and
 * a body size, followed by the body: a type byte, fixed fields that depend on the type, a
 * value-count byte, and then the values. Each value begins with its 16-bit VARTYPE; interface
 * values carry an owner byte and, unless the owner is null, a 64-bit object id and a 16-byte GUID.
 * EncodedSize predicts the exact length so that EncodeFrame reserves only once, which means
 * ValueSize and FieldsSize must stay in step with Writer. Decoding takes two steps: DecodeHeader
 * checks the magic and the size, and DecodeBody parses exactly that many bytes.
 */
#include "platform/mcom/wire.h"

#include <cstring>

namespace mcom::wire {

namespace {

class Writer {
public:
    std::string bytes;

    void U8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void U16(uint16_t v) { Little(v, 2); }
    void U32(uint32_t v) { Little(v, 4); }
    void U64(uint64_t v) { Little(v, 8); }
    // The first three fields are little-endian and data4 is copied as it stands, 16 bytes in all,
    // which matches kGuid in FieldsSize.
    void Guid(const GUID& g) {
        U32(g.data1);
        U16(g.data2);
        U16(g.data3);
        bytes.append(reinterpret_cast<const char*>(g.data4), 8);
    }
    // The length prefix counts UTF-16 units, and 0xFFFFFFFF marks a null BSTR as distinct from an
    // empty one. Example: "ab" becomes 02 00 00 00 61 00 62 00.
    void Text(const OLECHAR* text) {
        if (text == nullptr) {
            U32(0xFFFFFFFFu);
            return;
        }
        uint32_t length = BstrLength(text);
        U32(length);
        for (uint32_t i = 0; i < length; ++i) U16(static_cast<uint16_t>(text[i]));
    }
    // An interface reference writes its type, then its owner, then its object and iid only when
    // the owner is not kNull.
    void Value(const wire::Value& value) {
        if (value.isInterface) {
            U16(value.interfaceType);
            U8(static_cast<uint8_t>(value.ref.owner));
            if (value.ref.owner != RefOwner::kNull) {
                U64(value.ref.object);
                Guid(value.ref.iid);
            }
            return;
        }
        const VARIANT& v = value.plain;
        // Interface pointers must have been turned into references; a stray one goes as null.
        if (v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) {
            U16(v.vt);
            U8(static_cast<uint8_t>(RefOwner::kNull));
            return;
        }
        U16(v.vt);
        switch (v.vt) {
        // The union members share storage, so these writes carry the raw bits: the I1 byte, the
        // VARIANT_BOOL, and the float or double bit patterns of R4 and R8.
        case VT_I1: case VT_UI1: U8(v.bVal); break;
        case VT_I2: case VT_UI2: case VT_BOOL: U16(v.uiVal); break;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: U32(v.ulVal); break;
        case VT_I8: case VT_UI8: case VT_R8: U64(v.ullVal); break;
        case VT_BSTR: Text(v.bstrVal); break;
        default: break;  // VT_EMPTY, VT_NULL
        }
    }

private:
    // The least significant byte goes first. Example: U16(0x1234) appends 34 12.
    void Little(uint64_t v, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
};

// Keeps a position within the span. Each read checks the remaining length before it advances, and
// a failed read leaves the position where it was.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool U8(uint8_t* v) {
        uint64_t x;
        if (!Little(1, &x)) return false;
        *v = static_cast<uint8_t>(x);
        return true;
    }
    bool U16(uint16_t* v) {
        uint64_t x;
        if (!Little(2, &x)) return false;
        *v = static_cast<uint16_t>(x);
        return true;
    }
    bool U32(uint32_t* v) {
        uint64_t x;
        if (!Little(4, &x)) return false;
        *v = static_cast<uint32_t>(x);
        return true;
    }
    // Two's-complement reinterpretation: 0xFFFFFFFF reads as -1, the inverse of the cast the
    // encoder applies.
    bool I32(int32_t* v) {
        uint32_t x;
        if (!U32(&x)) return false;
        *v = static_cast<int32_t>(x);
        return true;
    }
    bool U64(uint64_t* v) { return Little(8, v); }
    // data4 is checked and copied only after the first three fields have been read successfully.
    bool Guid(GUID* g) {
        if (!U32(&g->data1) || !U16(&g->data2) || !U16(&g->data3) || Left() < 8) return false;
        std::memcpy(g->data4, bytes_.data() + position_, 8);
        position_ += 8;
        return true;
    }
    bool Text(BSTR* out) {
        uint32_t length;
        if (!U32(&length)) return false;
        if (length == 0xFFFFFFFFu) {
            *out = nullptr;
            return true;
        }
        // This checks that 2 * length bytes remain before allocating, so a huge forged length is
        // refused and the U16 reads in the loop cannot fail. Example: with 5 bytes left, at most 2
        // units are accepted.
        if (length > Left() / 2) return false;
        std::u16string text(length, u'\0');
        for (uint32_t i = 0; i < length; ++i) {
            uint16_t unit = 0;
            U16(&unit);
            text[i] = static_cast<char16_t>(unit);
        }
        *out = AllocBstr(text);
        return *out != nullptr;
    }
    // The type is stored only after its payload has been read, so a short read leaves v's type
    // unchanged.
    bool Value(wire::Value* value) {
        uint16_t vt;
        if (!U16(&vt)) return false;
        VARIANT& v = value->plain;
        switch (vt) {
        case VT_EMPTY: case VT_NULL: v.vt = vt; return true;
        case VT_I1: case VT_UI1: {
            uint8_t x;
            if (!U8(&x)) return false;
            v.vt = vt;
            v.bVal = x;
            return true;
        }
        case VT_I2: case VT_UI2: case VT_BOOL: {
            uint16_t x;
            if (!U16(&x)) return false;
            v.vt = vt;
            v.uiVal = x;
            return true;
        }
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: {
            uint32_t x;
            if (!U32(&x)) return false;
            v.vt = vt;
            v.ulVal = x;
            return true;
        }
        case VT_I8: case VT_UI8: case VT_R8: {
            uint64_t x;
            if (!U64(&x)) return false;
            v.vt = vt;
            v.ullVal = x;
            return true;
        }
        case VT_BSTR: {
            BSTR text = nullptr;
            if (!Text(&text)) return false;
            // The assignment frees whatever v held before and takes ownership of the new BSTR.
            v = VARIANT::OwnedBstr(text);
            return true;
        }
        // An owner byte above kReceiver's value is refused. Interface values set isInterface and
        // the reference, and leave plain untouched.
        case VT_UNKNOWN: case VT_DISPATCH: {
            uint8_t owner;
            if (!U8(&owner) || owner > static_cast<uint8_t>(RefOwner::kReceiver)) return false;
            value->isInterface = true;
            value->interfaceType = vt;
            value->ref.owner = static_cast<RefOwner>(owner);
            if (value->ref.owner == RefOwner::kNull) return true;
            return U64(&value->ref.object) && Guid(&value->ref.iid);
        }
        // Every other type is refused, VT_VARIANT and VT_CLSID included.
        default:
            return false;
        }
    }
    size_t Left() const { return bytes_.size() - position_; }

private:
    bool Little(int size, uint64_t* v) {
        if (Left() < static_cast<size_t>(size)) return false;
        uint64_t x = 0;
        for (int i = 0; i < size; ++i) x |= uint64_t{bytes_[position_ + i]} << (8 * i);
        position_ += static_cast<size_t>(size);
        *v = x;
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

// Mirrors Writer::Value byte for byte. Examples: the BSTR "abc" takes 2+4+6=12 bytes, a null BSTR
// 6, and a non-null interface 2+1+8+16=27.
size_t ValueSize(const Value& value) {
    constexpr size_t kType = 2;
    if (value.isInterface) return kType + 1 + (value.ref.owner != RefOwner::kNull ? 8 + 16 : 0);
    const VARIANT& v = value.plain;
    switch (v.vt) {
    case VT_UNKNOWN: case VT_DISPATCH: return kType + 1;
    case VT_I1: case VT_UI1: return kType + 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return kType + 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: return kType + 4;
    case VT_I8: case VT_UI8: case VT_R8: return kType + 8;
    case VT_BSTR: return kType + 4 + (v.bstrVal == nullptr ? 0 : size_t{2} * BstrLength(v.bstrVal));
    default: return kType;
    }
}

// The bytes of the fields that EncodeFrame writes between the type and the value count.
size_t FieldsSize(const Message& m) {
    constexpr size_t kGuid = 16;
    switch (m.type) {
    case MessageType::kCreate: return 8 + 8 + kGuid + kGuid;
    case MessageType::kCall: return 8 + 8 + 8 + kGuid + 2;
    case MessageType::kReply: return 8 + 4;
    case MessageType::kRelease: return 8 + 4;
    case MessageType::kQueryInterface: return 8 + 8 + 8 + kGuid;
    case MessageType::kGetIdsOfNames: return 8 + 8 + 8 + kGuid;
    // Example: a kInvoke with two named arguments gives 8+8+8+16+4+2+1+8=55.
    case MessageType::kInvoke: return 8 + 8 + 8 + kGuid + 4 + 2 + 1 + 4 * m.namedArgs.size();
    }
    return 0;
}

}  // namespace

// The size is the header, the type byte, the fields, the value-count byte and then each value.
// Example: a kReply with no values is kHeaderSize+14.
size_t EncodedSize(const Message& m) {
    size_t size = kHeaderSize + 1 + FieldsSize(m) + 1;
    for (const Value& value : m.values) size += ValueSize(value);
    return size;
}

std::string EncodeFrame(const Message& m) {
    Writer w;
    w.bytes.reserve(EncodedSize(m));
    w.U32(kMagic);
    // The zero holds the place of the size until the body length is known.
    w.U32(0);  // body size, filled in below
    w.U8(static_cast<uint8_t>(m.type));
    switch (m.type) {
    case MessageType::kCreate:
        w.U64(m.request);
        w.U64(m.chain);
        w.Guid(m.clsid);
        w.Guid(m.iid);
        break;
    case MessageType::kCall:
        w.U64(m.request);
        w.U64(m.chain);
        w.U64(m.object);
        w.Guid(m.iid);
        w.U16(m.member);
        break;
    case MessageType::kReply:
        w.U64(m.request);
        w.U32(static_cast<uint32_t>(m.hr));
        break;
    case MessageType::kRelease:
        w.U64(m.object);
        w.U32(m.count);
        break;
    case MessageType::kQueryInterface:
        w.U64(m.request);
        w.U64(m.chain);
        w.U64(m.object);
        w.Guid(m.iid);
        break;
    case MessageType::kGetIdsOfNames:
        w.U64(m.request);
        w.U64(m.chain);
        w.U64(m.object);
        w.Guid(m.iid);
        break;
    case MessageType::kInvoke:
        w.U64(m.request);
        w.U64(m.chain);
        w.U64(m.object);
        w.Guid(m.iid);
        w.U32(static_cast<uint32_t>(m.dispid));
        w.U16(m.flags);
        w.U8(static_cast<uint8_t>(m.namedArgs.size()));
        for (int32_t id : m.namedArgs) w.U32(static_cast<uint32_t>(id));
        break;
    }
    w.U8(static_cast<uint8_t>(m.values.size()));
    for (const Value& value : m.values) w.Value(value);
    uint32_t body = static_cast<uint32_t>(w.bytes.size() - kHeaderSize);
    // The patched size counts every byte after the header and uses the same little-endian order as
    // U32.
    for (int i = 0; i < 4; ++i) w.bytes[4 + i] = static_cast<char>((body >> (8 * i)) & 0xFF);
    return std::move(w.bytes);
}

// Once kHeaderSize bytes are present, the two reads cannot fail, so their results go unchecked.
// Only bodySize is set, and an empty or oversized body is refused.
bool DecodeHeader(std::span<const uint8_t> bytes, Header* header) {
    if (bytes.size() < kHeaderSize) return false;
    Reader r(bytes);
    uint32_t magic;
    uint32_t size;
    r.U32(&magic);
    r.U32(&size);
    if (magic != kMagic || size > kMaxBodySize || size == 0) return false;
    header->bodySize = size;
    return true;
}

// Takes the body without its header. namedArgs are appended to whatever m already holds, and
// m->type is set only once the type byte is recognised.
bool DecodeBody(std::span<const uint8_t> body, Message* m) {
    Reader r(body);
    uint8_t type = 0;
    if (!r.U8(&type)) return false;
    bool ok = true;
    switch (static_cast<MessageType>(type)) {
    case MessageType::kCreate:
        ok = r.U64(&m->request) && r.U64(&m->chain) && r.Guid(&m->clsid) && r.Guid(&m->iid);
        break;
    case MessageType::kCall:
        ok = r.U64(&m->request) && r.U64(&m->chain) && r.U64(&m->object) && r.Guid(&m->iid) && r.U16(&m->member);
        break;
    case MessageType::kReply: {
        uint32_t hr = 0;
        ok = r.U64(&m->request) && r.U32(&hr);
        m->hr = static_cast<HRESULT>(hr);
        break;
    }
    case MessageType::kRelease:
        ok = r.U64(&m->object) && r.U32(&m->count);
        break;
    case MessageType::kQueryInterface:
        ok = r.U64(&m->request) && r.U64(&m->chain) && r.U64(&m->object) && r.Guid(&m->iid);
        break;
    case MessageType::kGetIdsOfNames:
        ok = r.U64(&m->request) && r.U64(&m->chain) && r.U64(&m->object) && r.Guid(&m->iid);
        break;
    case MessageType::kInvoke: {
        uint8_t named = 0;
        ok = r.U64(&m->request) && r.U64(&m->chain) && r.U64(&m->object) && r.Guid(&m->iid) && r.I32(&m->dispid) &&
             r.U16(&m->flags) &&
             r.U8(&named) && named <= kMaxValues;
        for (uint8_t i = 0; ok && i < named; ++i) {
            int32_t id = 0;
            ok = r.I32(&id);
            m->namedArgs.push_back(id);
        }
        break;
    }
    default:
        return false;
    }
    m->type = static_cast<MessageType>(type);
    uint8_t count = 0;
    // A value count above kMaxValues is refused before resize, so a bad frame cannot make values
    // grow without bound.
    if (!ok || !r.U8(&count) || count > kMaxValues) return false;
    m->values.resize(count);
    for (Value& value : m->values)
        if (!r.Value(&value)) return false;
    // Bytes left over after the last value make the whole frame fail.
    return r.Left() == 0;
}

}  // namespace mcom::wire
