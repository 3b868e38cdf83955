#pragma once
// XML-RPC encoding for the trust center: values, the request writer and a small pull reader for
// the answer document. Failures of conversion and of the reader are thrown as bare C strings
// (kXmlRpcInvalidTypeConversion, kXmlRpcInvalidXml); invalid base64 throws a RuntimeException.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor::zelvik {

// The texts thrown as `const char*`.
inline constexpr const char* kXmlRpcInvalidTypeConversion = "Invalid type conversion";
inline constexpr const char* kXmlRpcInvalidXml = "Invalid XML";

// Values nested deeper than this make the reader throw kXmlRpcInvalidXml.
inline constexpr int kXmlRpcMaxDepth = 128;

enum class XmlRpcType : int {
    None = 0,
    Int = 1,
    Double = 2,
    Boolean = 3,
    String = 4,
    DateTime = 5,
    Base64 = 6,
    Array = 7,
    Struct = 8,
};

class XmlRpcValue;
struct XmlRpcMember;

// The character stream that the readers pull from: a position over text held by the caller,
// which must outlive the stream. Several tag readers share one stream.
class XmlRpcInputStream {
public:
    static constexpr int kEnd = -1;

    explicit XmlRpcInputStream(std::string_view text) : text_(text) {}

    bool AtEnd() const { return position_ >= text_.size(); }
    // The next character as unsigned char, or kEnd.
    int Get() {
        if (position_ >= text_.size()) return kEnd;
        return static_cast<unsigned char>(text_[position_++]);
    }
    // Puts back the character that the last Get returned (not after kEnd).
    void PutBack() {
        if (position_ > 0) --position_;
    }
    // Takes everything up to (not including) the next `stop`, or to the end.
    std::string_view TakeUntil(char stop);
    std::size_t Position() const { return position_; }

    // Value nesting, counted by XmlRpcValue::Read.
    int& Depth() { return depth_; }

    // The whole text ends, but for blanks, with the closing tag of that name ("</name>", blanks
    // allowed before the ">").
    bool EndsWithClosingTag(std::string_view name) const;

private:
    std::string_view text_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

class XmlRpcArray {
public:
    void Add(XmlRpcValue value);
    std::size_t Size() const;
    const XmlRpcValue& operator[](std::size_t index) const;
    std::vector<XmlRpcValue>::const_iterator begin() const;
    std::vector<XmlRpcValue>::const_iterator end() const;

    // Reads the elements of an array ("array" and "data" tags, repeated "value").
    void Read(XmlRpcInputStream& in);

private:
    std::vector<XmlRpcValue> values_;
};

// Members in document order; names may repeat.
class XmlRpcStruct {
public:
    void Add(const std::string& name, XmlRpcValue value);
    // Copy of the value of the first member named `name`; a type-None value when there is none.
    XmlRpcValue Get(std::string_view name) const;
    std::size_t Size() const;
    const XmlRpcMember& operator[](std::size_t index) const;
    std::vector<XmlRpcMember>::const_iterator begin() const;
    std::vector<XmlRpcMember>::const_iterator end() const;

    // Reads the members of a struct (repeated "member" with "name" first, "value" second).
    void Read(XmlRpcInputStream& in);

private:
    std::vector<XmlRpcMember> members_;
};

class XmlRpcValue {
public:
    XmlRpcValue() = default;                     // type None
    explicit XmlRpcValue(int flag);              // type Boolean, true when non-zero
    explicit XmlRpcValue(const char* text);      // type String, up to the zero byte (null: "")
    explicit XmlRpcValue(const XmlRpcArray& array);
    explicit XmlRpcValue(XmlRpcArray&& array);
    explicit XmlRpcValue(const XmlRpcStruct& members);
    explicit XmlRpcValue(XmlRpcStruct&& members);

    static XmlRpcValue MakeInt(int32_t value);
    static XmlRpcValue MakeDouble(double value);
    static XmlRpcValue MakeBoolean(bool value);
    static XmlRpcValue MakeString(std::string text);        // all bytes kept
    static XmlRpcValue MakeDateTime(int64_t secondsSince1970);
    static XmlRpcValue MakeBase64(std::string bytes);       // raw bytes

    XmlRpcType Type() const { return static_cast<XmlRpcType>(payload_.index()); }
    int TypeCode() const { return static_cast<int>(payload_.index()); }

    void Clear();
    void Assign(const XmlRpcValue& other);

    // Each throws kXmlRpcInvalidTypeConversion for any other type.
    int32_t AsInt() const;
    const std::string& AsString() const;  // String or Base64
    const XmlRpcArray& AsArray() const;
    const XmlRpcStruct& AsStruct() const;
    double AsDouble() const;
    bool AsBoolean() const;
    int64_t AsDateTime() const;

    // Writes "<value>...</value>\n". The string form appends; it is the fast one for large
    // values (a string stream regrows its buffer many times for a large base64 text).
    void Write(std::ostream& out) const;
    void Write(std::string& out) const;
    // Clears the value, then reads one value ("value" tag optional, already consumed or not).
    void Read(XmlRpcInputStream& in);

private:
    using Payload = std::variant<std::monostate, int32_t, double, bool, std::string, int64_t,
                                 std::string, XmlRpcArray, XmlRpcStruct>;
    template <std::size_t Index, class T>
    static XmlRpcValue Make(T&& value);

    Payload payload_;
};

struct XmlRpcMember {
    std::string name;
    XmlRpcValue value;
};

// Defined here, where the element types are complete.
inline std::size_t XmlRpcArray::Size() const { return values_.size(); }
inline const XmlRpcValue& XmlRpcArray::operator[](std::size_t index) const { return values_[index]; }
inline std::vector<XmlRpcValue>::const_iterator XmlRpcArray::begin() const { return values_.begin(); }
inline std::vector<XmlRpcValue>::const_iterator XmlRpcArray::end() const { return values_.end(); }
inline std::size_t XmlRpcStruct::Size() const { return members_.size(); }
inline const XmlRpcMember& XmlRpcStruct::operator[](std::size_t index) const { return members_[index]; }
inline std::vector<XmlRpcMember>::const_iterator XmlRpcStruct::begin() const { return members_.begin(); }
inline std::vector<XmlRpcMember>::const_iterator XmlRpcStruct::end() const { return members_.end(); }

// One argument of XmlRpcRequest::SetParams; the signature letter decides which kind it must be.
class XmlRpcArgument {
public:
    XmlRpcArgument(const char* text) : kind_(Kind::Text), text_(text) {}
    XmlRpcArgument(const std::string& text) : kind_(Kind::Text), text_(text.c_str()) {}
    XmlRpcArgument(int number) : kind_(Kind::Number), number_(number) {}
    XmlRpcArgument(bool flag) : kind_(Kind::Number), number_(flag ? 1 : 0) {}
    XmlRpcArgument(double real) : kind_(Kind::Real), real_(real) {}
    XmlRpcArgument(const XmlRpcArray* array) : kind_(Kind::Array), array_(array) {}
    XmlRpcArgument(const XmlRpcStruct* members) : kind_(Kind::Struct), struct_(members) {}
    XmlRpcArgument(const XmlRpcValue* value) : kind_(Kind::Value), value_(value) {}

    enum class Kind { Text, Number, Real, Array, Struct, Value };
    Kind GetKind() const { return kind_; }
    const char* Text() const { return text_; }
    int Number() const { return number_; }
    double Real() const { return real_; }
    const XmlRpcArray* Array() const { return array_; }
    const XmlRpcStruct* Struct() const { return struct_; }
    const XmlRpcValue* Value() const { return value_; }

private:
    Kind kind_;
    union {
        const char* text_;
        int number_;
        double real_;
        const XmlRpcArray* array_;
        const XmlRpcStruct* struct_;
        const XmlRpcValue* value_;
    };
};

class XmlRpcRequest {
public:
    // Sets the method name, removes all parameters and appends one per letter after the first
    // ':' of the signature: s string, B base64 of a string, i and D int, b boolean, d double,
    // A array, S struct, X value (the last three as pointers, copied). False at the first
    // unknown letter, missing argument or argument of the wrong kind (earlier parameters stay).
    template <class... Args>
    bool SetParams(const std::string& method, const char* signature, const Args&... args) {
        const XmlRpcArgument list[] = {XmlRpcArgument(args)..., XmlRpcArgument(0)};
        return SetParamList(method, signature, list, sizeof...(Args));
    }
    bool SetParamList(const std::string& method, const char* signature,
                      const XmlRpcArgument* args, std::size_t count);

    // Writes the whole request document (the string form appends to `out`).
    void Write(std::ostream& out) const;
    void Write(std::string& out) const;

    const std::string& MethodName() const { return method_; }
    const XmlRpcArray& Params() const { return params_; }

private:
    std::string method_;
    XmlRpcArray params_;
};

// The one value of an answer, from "params"/"param" or from "fault"; a fault is recognised by
// the caller from the value's shape.
class XmlRpcResponse {
public:
    // A text that is no methodResponse (empty, or beginning with another element or with text)
    // and a methodResponse whose text does not end with its closing tag (an answer cut short)
    // throw kXmlRpcInvalidXml.
    void Read(XmlRpcInputStream& in);
    const XmlRpcValue& Value() const { return value_; }

private:
    XmlRpcValue value_;
};

// A reader position over a shared stream with its own stack of open tags.
class XmlRpcTagReader {
public:
    explicit XmlRpcTagReader(XmlRpcInputStream& in) : in_(in) {}

    // Name of the next opening tag (pushed), or "" at the end, at text or at a closing tag.
    std::string NextTag();
    // Text up to the next '<'; throws kXmlRpcInvalidXml inside a tag.
    std::string ReadText();
    // Consumes the closing tag of the top of the stack; true when it matched (and was popped).
    bool CloseTag();
    // CloseTag until the stack is empty or one fails; true for an empty stack.
    bool CloseAll();
    void SetInTag(bool inTag) { inTag_ = inTag; }

    bool InTag() const { return inTag_; }
    const std::vector<std::string>& OpenTags() const { return open_; }

private:
    XmlRpcInputStream& in_;
    std::vector<std::string> open_;
    bool inTag_ = false;
};

// Escapes a string value's text up to its first zero byte: CR, '&', '<', '>'.
std::string XmlRpcEscape(std::string_view text);
// Decodes "&amp;", "&lt;", "&gt;" and "&#xD;" in the text up to its first zero byte.
std::string XmlRpcUnescape(std::string_view text);

}  // namespace velnor::zelvik
