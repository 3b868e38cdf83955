// The frame codec of calls between processes: what it carries exactly and what it refuses.
#include <gtest/gtest.h>

#include "platform/mcom/wire.h"

namespace {

using namespace mcom;
using namespace mcom::wire;

// Views the string's bytes in place without copying, so the span is valid only while the string it
// was made from lives.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Decodes a frame the way a receiver does: the header first, then a body that must fill the rest
// of the frame exactly. A frame whose header size disagrees with its real length fails here,
// before DecodeBody sees it.
bool Decode(const std::string& frame, Message* message) {
    Header header;
    if (!DecodeHeader(Bytes(frame), &header)) return false;
    if (header.bodySize != frame.size() - kHeaderSize) return false;
    return DecodeBody(Bytes(frame).subspan(kHeaderSize), message);
}

// A call message with every kind of value the codec knows: text, a null text, a raw boolean, a
// double and an interface reference.
TEST(WireFrame, EveryMessageAndValueTypeSurvivesTheTrip) {
    Message call;
    call.type = MessageType::kInvoke;
    // Eight distinct bytes, so a wrong byte order or a narrowed field shows up as a different
    // number.
    call.request = 0x0102030405060708ull;
    call.chain = 77;
    call.object = 9;
    call.dispid = -4;
    call.flags = 2;
    call.namedArgs = {-3};
    const std::u16string text = u"a\0\xD800\u00e4";
    Value v;
    v.plain = VARIANT::String(std::u16string_view(text.data(), text.size()));
    call.values.push_back(std::move(v));
    Value nullText;
    // A null string, which must come back as a VT_BSTR with a null pointer rather than as an empty
    // text.
    nullText.plain = VARIANT::OwnedBstr(nullptr);
    call.values.push_back(std::move(nullText));
    Value flag;
    // A raw boolean of 1 rather than the usual -1, so the test shows the codec carries the bits
    // unchanged instead of normalising them.
    flag.plain = VARIANT::RawBool(1);
    call.values.push_back(std::move(flag));
    Value number;
    number.plain = VARIANT::R8(-2.5);
    call.values.push_back(std::move(number));
    Value ref;
    ref.isInterface = true;
    ref.interfaceType = VT_DISPATCH;
    ref.ref = InterfaceRef{RefOwner::kReceiver, 42, IUnknown::kIid};
    call.values.push_back(std::move(ref));

    Message back;
    // The round trip: encode into one frame, then decode it as a receiver would.
    ASSERT_TRUE(Decode(EncodeFrame(call), &back));
    EXPECT_EQ(back.type, MessageType::kInvoke);
    EXPECT_EQ(back.request, call.request);
    EXPECT_EQ(back.chain, 77u);
    EXPECT_EQ(back.dispid, -4);
    EXPECT_EQ(back.namedArgs, std::vector<int32_t>{-3});
    ASSERT_EQ(back.values.size(), 5u);
    EXPECT_EQ(BstrView(back.values[0].plain.bstrVal), std::u16string_view(text.data(), text.size()));
    EXPECT_EQ(back.values[1].plain.vt, VT_BSTR);
    EXPECT_EQ(back.values[1].plain.bstrVal, nullptr);
    EXPECT_EQ(back.values[2].plain.boolVal, 1);
    EXPECT_EQ(back.values[3].plain.dblVal, -2.5);
    EXPECT_TRUE(back.values[4].isInterface);
    EXPECT_EQ(back.values[4].interfaceType, VT_DISPATCH);
    EXPECT_EQ(back.values[4].ref.object, 42u);
    EXPECT_EQ(back.values[4].ref.iid, IUnknown::kIid);
}

// One well-formed reply, then copies with a single byte changed; each copy must be refused. The
// offsets assume the reply body starts with its type byte, reaches the first value's type after 1
// + 8 + 4 + 1 bytes, and has the text's length two bytes further on.
TEST(WireFrame, MalformedFramesAreRefused) {
    Message reply;
    reply.type = MessageType::kReply;
    reply.hr = E_FAIL;
    Value text;
    text.plain = VARIANT::String(u"abc");
    reply.values.push_back(std::move(text));
    const std::string good = EncodeFrame(reply);
    Message ok;
    ASSERT_TRUE(Decode(good, &ok));
    EXPECT_EQ(ok.hr, E_FAIL);

    std::string wrongMagic = good;
    wrongMagic[0] = 'X';
    std::string oversized = good;
    // The top byte of the size field, which asks for a body far beyond the frame limit.
    oversized[7] = 0x7F;
    std::string truncated = good.substr(0, good.size() - 1);
    // The size byte is patched to match the shorter body so that Decode's own length check passes
    // and DecodeBody itself must notice the missing byte. Writing byte 4 alone is enough only
    // while the body is under 256 bytes.
    truncated[4] = static_cast<char>(truncated.size() - kHeaderSize);
    std::string trailing = good + "x";
    // The same patch for a longer frame: the size check passes, so the leftover byte must be
    // refused by DecodeBody.
    trailing[4] = static_cast<char>(trailing.size() - kHeaderSize);
    std::string badType = good;
    badType[kHeaderSize] = 99;
    std::string longText = good;
    longText[kHeaderSize + 1 + 8 + 4 + 1 + 2] = 0x7F;  // count of code units beyond the body
    std::string badVartype = good;
    badVartype[kHeaderSize + 1 + 8 + 4 + 1] = 0x40;
    for (const std::string* frame : {&wrongMagic, &oversized, &truncated, &trailing, &badType, &longText, &badVartype}) {
        Message message;
        EXPECT_FALSE(Decode(*frame, &message));
    }
}

// EncodedSize must equal the length of the frame EncodeFrame builds, for each case.
TEST(WireFrame, SizeIsKnownBeforeTheFrameIsBuilt) {
    // The size check of a call comes before its frame is built: the size must be exact for every
    // type of message and value.
    auto withValues = [](MessageType type, std::vector<VARIANT> plain, bool reference) {
        // Builds a message of the given type holding the plain values. When asked, it adds a
        // sender-owned reference and an interface value with a default reference, so both
        // interface forms are sized.
        Message m;
        m.type = type;
        for (VARIANT& v : plain) {
            Value value;
            value.plain = std::move(v);
            m.values.push_back(std::move(value));
        }
        if (reference) {
            Value ref;
            ref.isInterface = true;
            ref.ref = InterfaceRef{RefOwner::kSender, 5, IUnknown::kIid};
            m.values.push_back(std::move(ref));
            Value null;
            null.isInterface = true;
            m.values.push_back(std::move(null));
        }
        return m;
    };
    std::vector<Message> cases;
    // Every message type with no values, so the fixed part of each type is checked on its own.
    for (MessageType type : {MessageType::kCreate, MessageType::kCall, MessageType::kReply, MessageType::kRelease,
                             MessageType::kQueryInterface, MessageType::kGetIdsOfNames, MessageType::kInvoke})
        cases.push_back(withValues(type, {}, false));
    // One value of each variant type handled here, including a null text and an empty VARIANT.
    std::vector<VARIANT> every;
    every.push_back(VARIANT::I4(-1));
    every.push_back(VARIANT::R8(0.5));
    every.push_back(VARIANT::RawBool(-1));
    every.push_back(VARIANT::String(u"sechs"));
    every.push_back(VARIANT::OwnedBstr(nullptr));
    every.push_back(VARIANT());
    VARIANT byte;
    byte.vt = VT_UI1;
    byte.bVal = 7;
    every.push_back(std::move(byte));
    VARIANT wide;
    wide.vt = VT_UI8;
    wide.ullVal = 1;
    every.push_back(std::move(wide));
    cases.push_back(withValues(MessageType::kCall, std::move(every), true));
    // Named arguments add a list of their own to the size, so an invoke is checked with two of
    // them.
    Message invoke = withValues(MessageType::kInvoke, {}, true);
    invoke.namedArgs = {-3, 4};
    cases.push_back(std::move(invoke));
    Message big = withValues(MessageType::kReply, {}, false);
    Value text;
    // 100000 code units, so a length field that is too narrow or counts bytes instead of code
    // units shows up.
    text.plain = VARIANT::String(std::u16string(100000, u'z'));
    big.values.push_back(std::move(text));
    cases.push_back(std::move(big));
    // The index is streamed so a failure names the case.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(EncodedSize(cases[i]), EncodeFrame(cases[i]).size()) << i;
}

}  // namespace
