/*
 * Reads and writes XML-RPC values, requests and responses. A value lives in a variant whose index
 * picks its type (1 int, 2 double, 3 boolean, 4 string, 5 dateTime, 6 base64, 7 array, 8 struct,
 * monostate for none). Write appends XML text to a string, and the stream overloads build that
 * string first and write it once. Reading is a hand-made scanner, not an XML parser: each Read
 * makes its own XmlRpcTagReader over the shared stream, opens tags with NextTag, takes text with
 * ReadText and closes only its own tags, while a depth counter on the stream bounds nesting.
 */
#include "xmlrpc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/exception.h"
#include "log/log.h"

namespace velnor::zelvik {

namespace {

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Text up to the first zero byte, as a C string would end.
std::string_view UpToZero(std::string_view text) {
    const std::size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// strtol in base 10, saturated to 32 bits (a 32-bit long saturates the same way).
int32_t ParseDecimal(const std::string& text) {
    // strtoll stops at the first non-digit and gives 0 when there is no number, so "12abc" reads
    // as 12 and "" as 0; "3000000000" saturates to 2147483647.
    const long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (number > INT32_MAX) return INT32_MAX;
    if (number < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(number);
}

int64_t ParseDateTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The widths split a YYYYMMDDTHH:MM:SS text into its six fields; fewer than six matched
    // throws.
    if (std::sscanf(text.c_str(), "%04d%02d%02dT%02d:%02d:%02d", &year, &month, &day, &hour,
                    &minute, &second) < 6) {
        throw kXmlRpcInvalidTypeConversion;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the fields are taken as local
    // wall-clock time.
    local.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&local));
}

std::string FormatDateTime(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // Local time, as ParseDateTime reads it back.
    if (localtime_r(&time, &local) == nullptr) throw kXmlRpcInvalidTypeConversion;
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H:%M:%S", &local);
    return std::string(text, length);
}

// Appends the standard base64 of the bytes in one line.
void AppendBase64(std::string& out, std::string_view bytes) {
    const std::size_t start = out.size();
    // Four characters per started group of three bytes: 4 bytes give (4+2)/3*4 = 8 characters.
    const std::size_t encodedSize = (bytes.size() + 2) / 3 * 4;
    // Room for the closing tags as well, so that they do not regrow a large buffer.
    out.reserve(start + encodedSize + 256);
    out.resize(start + encodedSize + 1);  // EVP_EncodeBlock adds a zero byte
    // EVP_EncodeBlock takes an int length: go in chunks of whole groups of three.
    constexpr std::size_t kChunk = std::size_t{3} << 24;
    std::size_t written = start;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const std::size_t length = std::min(kChunk, bytes.size() - offset);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                            static_cast<int>(length)));
    }
    // Drops the zero byte written after the last chunk.
    out.resize(written);
}

// Appends the text up to its first zero byte with CR, '&', '<' and '>' escaped.
void AppendEscaped(std::string& out, std::string_view text) {
    text = UpToZero(text);
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '\r': entity = "&#xD;"; break;
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
        }
        // Runs between special characters are appended whole: "a<b" appends "a", then "&lt;", and
        // the final "b" after the loop.
        out.append(text.substr(run, i - run));
        out.append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
}

[[noreturn]] void ThrowInvalidBase64() {
    VLOG_DEBUG << "[XmlRpcValue::Read][invalid base64 text]";
    // Unlike the nesting and date errors, bad base64 throws a common::RuntimeException.
    throw common::RuntimeException("XmlRpcValue::Read: invalid base64 text", 0);
}

// Standard base64 (RFC 4648): white space anywhere is skipped, '=' only as one or two pads at
// the end, which stand for no data. An empty text is no data.
std::string DecodeBase64(std::string_view text) {
    std::string compact;
    // White space is removed first so that the length check and EVP_DecodeBlock see only base64
    // characters; a text without any is used without a copy.
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
        compact.reserve(text.size());
        for (char c : text) {
            if (!IsBlank(static_cast<unsigned char>(c))) compact.push_back(c);
        }
        text = compact;
    }
    if (text.size() % 4 != 0) ThrowInvalidBase64();
    // Counts the trailing '='; more than two, or an '=' before them, is rejected.
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    if (pads > 2 || text.find('=') < text.size() - pads) ThrowInvalidBase64();

    std::string bytes;
    bytes.resize(text.size() / 4 * 3);
    // 4 << 24 is a multiple of four and fits an int; with the length a multiple of four, every
    // chunk holds whole groups.
    constexpr std::size_t kChunk = std::size_t{4} << 24;
    std::size_t decoded = 0;
    for (std::size_t offset = 0; offset < text.size(); offset += kChunk) {
        const std::size_t length = std::min(kChunk, text.size() - offset);
        const int got =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data() + decoded),
                            reinterpret_cast<const unsigned char*>(text.data() + offset),
                            static_cast<int>(length));
        if (got < 0) ThrowInvalidBase64();
        decoded += static_cast<std::size_t>(got);
    }
    // EVP_DecodeBlock writes three bytes for every group, pads included, so each pad removes one
    // byte: one group with two pads yields 3 - 2 = 1 byte.
    bytes.resize(decoded - pads);
    return bytes;
}

// Counts one level of value nesting on the stream for the scope.
class DepthGuard {
public:
    // Holds a reference to the stream's counter, so nested Read calls on one stream share it.
    explicit DepthGuard(XmlRpcInputStream& in) : depth_(in.Depth()) {
        if (++depth_ > kXmlRpcMaxDepth) {
            // Undone here because a constructor that throws never runs its destructor.
            --depth_;
            VLOG_DEBUG << "[XmlRpcValue::Read][nested too deeply]";
            throw kXmlRpcInvalidXml;
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

}  // namespace

// ---- stream

std::string_view XmlRpcInputStream::TakeUntil(char stop) {
    // Empty at the end; otherwise the text up to, not including, stop (or the rest when stop never
    // comes), leaving the position on stop.
    if (position_ >= text_.size()) return {};
    const std::size_t found = text_.find(stop, position_);
    const std::size_t end = found == std::string_view::npos ? text_.size() : found;
    std::string_view taken = text_.substr(position_, end - position_);
    position_ = end;
    return taken;
}

// ---- escaping

std::string XmlRpcEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    AppendEscaped(escaped, text);
    return escaped;
}

// Only the four entities AppendEscaped writes are decoded; any other '&' is kept, so "&quot;"
// stays as it is. Text after a zero byte is dropped, as in AppendEscaped.
std::string XmlRpcUnescape(std::string_view text) {
    text = UpToZero(text);
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#xD;", '\r'}};
    std::string plain;
    plain.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            plain.append(text.substr(i));
            break;
        }
        plain.append(text.substr(i, amp - i));
        i = amp;
        bool decoded = false;
        for (const auto& [entity, character] : kEntities) {
            if (text.compare(i, entity.size(), entity) == 0) {
                plain.push_back(character);
                i += entity.size();
                decoded = true;
                break;
            }
        }
        if (!decoded) {
            plain.push_back('&');
            ++i;
        }
    }
    return plain;
}

// ---- values

XmlRpcValue::XmlRpcValue(int flag) : payload_(std::in_place_index<3>, flag != 0) {}

// A null pointer gives an empty string, not an empty value.
XmlRpcValue::XmlRpcValue(const char* text)
    : payload_(std::in_place_index<4>, text != nullptr ? text : "") {}

XmlRpcValue::XmlRpcValue(const XmlRpcArray& array) : payload_(std::in_place_index<7>, array) {}
XmlRpcValue::XmlRpcValue(XmlRpcArray&& array)
    : payload_(std::in_place_index<7>, std::move(array)) {}
XmlRpcValue::XmlRpcValue(const XmlRpcStruct& members)
    : payload_(std::in_place_index<8>, members) {}
XmlRpcValue::XmlRpcValue(XmlRpcStruct&& members)
    : payload_(std::in_place_index<8>, std::move(members)) {}

void XmlRpcValue::Clear() { payload_ = std::monostate{}; }
void XmlRpcValue::Assign(const XmlRpcValue& other) {
    if (&other != this) payload_ = other.payload_;
}

// Builds a value holding alternative Index; the Make functions below fix the index each type uses,
// which Write and the As accessors test.
template <std::size_t Index, class T>
XmlRpcValue XmlRpcValue::Make(T&& value) {
    XmlRpcValue made;
    made.payload_.emplace<Index>(std::forward<T>(value));
    return made;
}

XmlRpcValue XmlRpcValue::MakeInt(int32_t value) { return Make<1>(value); }
XmlRpcValue XmlRpcValue::MakeDouble(double value) { return Make<2>(value); }
XmlRpcValue XmlRpcValue::MakeBoolean(bool value) { return Make<3>(value); }
XmlRpcValue XmlRpcValue::MakeString(std::string text) { return Make<4>(std::move(text)); }
XmlRpcValue XmlRpcValue::MakeDateTime(int64_t secondsSince1970) {
    return Make<5>(secondsSince1970);
}
XmlRpcValue XmlRpcValue::MakeBase64(std::string bytes) { return Make<6>(std::move(bytes)); }

int32_t XmlRpcValue::AsInt() const {
    if (payload_.index() != 1) throw kXmlRpcInvalidTypeConversion;
    return std::get<1>(payload_);
}

double XmlRpcValue::AsDouble() const {
    if (payload_.index() != 2) throw kXmlRpcInvalidTypeConversion;
    return std::get<2>(payload_);
}

bool XmlRpcValue::AsBoolean() const {
    if (payload_.index() != 3) throw kXmlRpcInvalidTypeConversion;
    return std::get<3>(payload_);
}

// Base64 values answer here too, with their decoded bytes.
const std::string& XmlRpcValue::AsString() const {
    if (payload_.index() == 4) return std::get<4>(payload_);
    if (payload_.index() == 6) return std::get<6>(payload_);
    throw kXmlRpcInvalidTypeConversion;
}

int64_t XmlRpcValue::AsDateTime() const {
    if (payload_.index() != 5) throw kXmlRpcInvalidTypeConversion;
    return std::get<5>(payload_);
}

const XmlRpcArray& XmlRpcValue::AsArray() const {
    if (payload_.index() != 7) throw kXmlRpcInvalidTypeConversion;
    return std::get<7>(payload_);
}

const XmlRpcStruct& XmlRpcValue::AsStruct() const {
    if (payload_.index() != 8) throw kXmlRpcInvalidTypeConversion;
    return std::get<8>(payload_);
}

void XmlRpcArray::Add(XmlRpcValue value) { values_.push_back(std::move(value)); }

// Members keep insertion order; a repeated name is added again, not replaced.
void XmlRpcStruct::Add(const std::string& name, XmlRpcValue value) {
    members_.push_back(XmlRpcMember{name, std::move(value)});
}

// Returns a copy of the first member with that name, or an empty value when there is none.
XmlRpcValue XmlRpcStruct::Get(std::string_view name) const {
    for (const XmlRpcMember& member : members_) {
        if (member.name == name) return member.value;
    }
    return XmlRpcValue();
}

// ---- writing

void XmlRpcValue::Write(std::ostream& out) const {
    std::string text;
    Write(text);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void XmlRpcValue::Write(std::string& out) const {
    out += "<value>";
    switch (Type()) {
        case XmlRpcType::None:
            break;
        case XmlRpcType::Int:
            out += "<int>";
            out += std::to_string(std::get<1>(payload_));
            out += "</int>";
            break;
        case XmlRpcType::Double: {
            char text[64];
            // %g keeps six significant digits: 3.14159265 is written as 3.14159 and 1e20 as 1e+20.
            std::snprintf(text, sizeof text, "%g", std::get<2>(payload_));
            out += "<double>";
            out += text;
            out += "</double>";
            break;
        }
        case XmlRpcType::Boolean:
            out += std::get<3>(payload_) ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            break;
        case XmlRpcType::String:
            out += "<string>";
            AppendEscaped(out, std::get<4>(payload_));
            out += "</string>";
            break;
        case XmlRpcType::DateTime:
            out += "<dateTime.iso8601>";
            out += FormatDateTime(std::get<5>(payload_));
            out += "</dateTime.iso8601>";
            break;
        case XmlRpcType::Base64:
            out += "<base64>";
            AppendBase64(out, std::get<6>(payload_));
            out += "</base64>";
            break;
        case XmlRpcType::Array:
            out += "<array>\n  <data>\n";
            for (const XmlRpcValue& element : std::get<7>(payload_)) {
                out += "    ";
                element.Write(out);
            }
            out += "  </data>\n</array>";
            break;
        case XmlRpcType::Struct:
            out += "<struct>\n";
            for (const XmlRpcMember& member : std::get<8>(payload_)) {
                out += "  <member>\n    <name>";
                out += member.name;
                out += "</name>\n    ";
                member.value.Write(out);
                out += "  </member>\n";
            }
            out += "</struct>";
            break;
    }
    out += "</value>\n";
}

bool XmlRpcRequest::SetParamList(const std::string& method, const char* signature,
                                 const XmlRpcArgument* args, std::size_t count) {
    // method_ is set and the parameters cleared before any check, so after false the request holds
    // the parameters added so far.
    method_ = method;
    params_ = XmlRpcArray();
    // Only letters after the first ':' count; with no signature or no ':' the request has no
    // parameters.
    const char* letter = signature != nullptr ? std::strchr(signature, ':') : nullptr;
    if (letter == nullptr) return true;
    std::size_t next = 0;
    using Kind = XmlRpcArgument::Kind;
    // Each letter takes the next argument and leftover arguments are ignored: ":si" with a text
    // and a number gives a string and an int.
    for (++letter; *letter != '\0'; ++letter, ++next) {
        if (next >= count) {
            VLOG_DEBUG << "[XmlRpcRequest::SetParams][missing argument for '" << *letter << "']";
            return false;
        }
        const XmlRpcArgument& arg = args[next];
        const Kind kind = arg.GetKind();
        switch (*letter) {
            case 's':
                if (kind != Kind::Text || arg.Text() == nullptr) return false;
                params_.Add(XmlRpcValue(arg.Text()));
                break;
            case 'B':
                if (kind != Kind::Text || arg.Text() == nullptr) return false;
                // The bytes run up to the argument text's zero byte.
                params_.Add(XmlRpcValue::MakeBase64(arg.Text()));
                break;
            case 'i':
            case 'D':
                if (kind != Kind::Number) return false;
                params_.Add(XmlRpcValue::MakeInt(arg.Number()));
                break;
            case 'b':
                if (kind != Kind::Number) return false;
                params_.Add(XmlRpcValue(arg.Number()));
                break;
            case 'd':
                // A number is accepted as well and converted to double.
                if (kind == Kind::Real) {
                    params_.Add(XmlRpcValue::MakeDouble(arg.Real()));
                } else if (kind == Kind::Number) {
                    params_.Add(XmlRpcValue::MakeDouble(arg.Number()));
                } else {
                    return false;
                }
                break;
            case 'A':
                if (kind != Kind::Array || arg.Array() == nullptr) return false;
                params_.Add(XmlRpcValue(*arg.Array()));
                break;
            case 'S':
                if (kind != Kind::Struct || arg.Struct() == nullptr) return false;
                params_.Add(XmlRpcValue(*arg.Struct()));
                break;
            case 'X':
                if (kind != Kind::Value || arg.Value() == nullptr) return false;
                params_.Add(*arg.Value());
                break;
            default:
                VLOG_DEBUG << "[XmlRpcRequest::SetParams][unknown signature letter '" << *letter
                           << "']";
                return false;
        }
    }
    return true;
}

void XmlRpcRequest::Write(std::ostream& out) const {
    std::string text;
    Write(text);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void XmlRpcRequest::Write(std::string& out) const {
    out += "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>";
    out += method_;
    out += "</methodName>\n  <params>\n";
    for (const XmlRpcValue& param : params_) {
        out += "    <param>\n";
        param.Write(out);
        out += "    </param>\n";
    }
    out += "  </params>\n</methodCall>\n";
}

// ---- tag reader

std::string XmlRpcTagReader::NextTag() {
    // Text outside tags stops the search with an empty name and is put back for ReadText.
    // Declarations, comments and self-closing tags are skipped, attributes are dropped, and each
    // returned name is pushed on open_ for CloseTag.
    std::string name;
    for (;;) {
        int c = in_.Get();
        if (c == XmlRpcInputStream::kEnd) return "";

        bool tagEnds = false;
        if (IsBlank(c)) {
            if (!inTag_) continue;
            // A blank inside a tag ends its name: the rest is skipped up to '>' (attributes), or
            // up to "-->" in a comment.
            if (StartsWith(name, "!--")) {
                // A character that breaks "-->" is dropped and the search starts over.
                static constexpr char kCommentEnd[] = "-->";
                int matched = 0;
                while (matched < 3) {
                    c = in_.Get();
                    if (c == XmlRpcInputStream::kEnd) return "";
                    matched = c == kCommentEnd[matched] ? matched + 1 : 0;
                }
            } else {
                do {
                    c = in_.Get();
                    if (c == XmlRpcInputStream::kEnd) return "";
                } while (c != '>');
            }
            tagEnds = true;
        } else if (c == '/') {
            const int n = in_.Get();
            if (n == '>') {
                // A self-closing tag gets '?' as its first character so it is skipped like a
                // declaration and never put on open_.
                if (name.empty()) name.push_back('?');
                name[0] = '?';
                tagEnds = true;
            } else {
                // Inside a tag a '/' not followed by '>' starts a closing tag: the empty name
                // tells the caller no tag opened, and inTag_ stays set so CloseTag reads only the
                // name.
                if (n != XmlRpcInputStream::kEnd) in_.PutBack();
                if (!inTag_) continue;
                return "";
            }
        } else if (c == '<') {
            // A second '<' before the first tag ended yields no name.
            if (inTag_) return "";
            name.clear();
            inTag_ = true;
            continue;
        } else if (c == '>') {
            tagEnds = true;
        } else {
            if (inTag_) {
                name.push_back(static_cast<char>(c));
                continue;
            }
            in_.PutBack();
            return "";
        }

        if (tagEnds) {
            // A '>' outside any tag yields no name.
            if (!inTag_) return "";
            inTag_ = false;
            if (StartsWith(name, "?") || StartsWith(name, "!--")) continue;
            open_.push_back(name);
            return name;
        }
    }
}

std::string XmlRpcTagReader::ReadText() {
    if (inTag_) throw kXmlRpcInvalidXml;
    // Returned raw, up to the next '<'; only Value::Read's string case unescapes it.
    return std::string(in_.TakeUntil('<'));
}

// Reads the next closing tag and pops it only when its name equals the innermost open tag; any
// other input gives false. With inTag_ already set, the "</" was consumed by NextTag and only the
// name and '>' are read.
bool XmlRpcTagReader::CloseTag() {
    if (open_.empty()) return false;
    std::string name;
    for (;;) {
        const int c = in_.Get();
        if (c == XmlRpcInputStream::kEnd) return false;
        if (IsBlank(c)) continue;
        if (c == '/') return false;
        if (c == '<') {
            if (inTag_) return false;
            inTag_ = true;
            // The character after '<' is consumed even when it is not '/'.
            if (in_.Get() != '/') return false;
            continue;
        }
        if (c == '>') {
            if (!inTag_) return false;
            inTag_ = false;
            if (name != open_.back()) return false;
            open_.pop_back();
            return true;
        }
        if (!inTag_) return false;
        name.push_back(static_cast<char>(c));
    }
}

bool XmlRpcTagReader::CloseAll() {
    // Stops at the first close that fails, leaving the remaining tags open; the result tells
    // whether all were closed.
    bool closed = true;
    while (!open_.empty() && closed) closed = CloseTag();
    return closed;
}

// ---- reading

void XmlRpcValue::Read(XmlRpcInputStream& in) {
    // Cleared first, so a throw below leaves no earlier value behind.
    Clear();
    DepthGuard depth(in);
    XmlRpcTagReader reader(in);
    std::string tag = reader.NextTag();
    // The value wrapper is optional: an array reader consumes each element's value tag before the
    // element reads.
    if (tag == "value") tag = reader.NextTag();

    if (tag == "int" || tag == "i4") {
        payload_.emplace<1>(ParseDecimal(reader.ReadText()));
    } else if (tag == "double") {
        // strtod takes the leading number and gives 0.0 when there is none.
        payload_.emplace<2>(std::strtod(reader.ReadText().c_str(), nullptr));
    } else if (tag == "boolean") {
        // Any nonzero number is true, so "2" reads as true and "yes" as false.
        payload_.emplace<3>(ParseDecimal(reader.ReadText()) != 0);
    } else if (tag == "dateTime.iso8601") {
        payload_.emplace<5>(ParseDateTime(reader.ReadText()));
    } else if (tag == "base64") {
        payload_.emplace<6>(DecodeBase64(reader.ReadText()));
    } else if (tag == "array") {
        XmlRpcArray& array = payload_.emplace<7>();
        array.Read(in);
    } else if (tag == "struct") {
        XmlRpcStruct& members = payload_.emplace<8>();
        members.Read(in);
        // The struct reader has consumed the "</" of the closing struct tag.
        reader.SetInTag(true);
    } else {
        // Any other tag, the string tag among them, and a value with no type tag at all (NextTag
        // gives an empty name at text) are read as escaped text.
        payload_.emplace<4>(XmlRpcUnescape(reader.ReadText()));
    }
    // Closes the tags this reader opened, the value and type tags; after a struct, the set inTag_
    // makes the first close read only the name.
    reader.CloseAll();
}

void XmlRpcArray::Read(XmlRpcInputStream& in) {
    XmlRpcTagReader reader(in);
    std::string tag = reader.NextTag();
    if (tag == "array") tag = reader.NextTag();
    // Each element's value tag is opened here, so the element's Read starts at its type tag, and
    // CloseTag then closes that value.
    if (tag == "data") {
        tag = reader.NextTag();
        while (tag == "value") {
            XmlRpcValue element;
            element.Read(in);
            Add(std::move(element));
            reader.CloseTag();
            tag = reader.NextTag();
        }
    }
    reader.CloseAll();
}

void XmlRpcStruct::Read(XmlRpcInputStream& in) {
    XmlRpcTagReader reader(in);
    std::string tag = reader.NextTag();
    if (tag == "struct") tag = reader.NextTag();
    while (tag == "member") {
        // A member without a name tag ends the struct.
        if (reader.NextTag() != "name") break;
        // Member names are kept raw, not unescaped.
        std::string name = reader.ReadText();
        reader.CloseTag();
        XmlRpcValue value;
        value.Read(in);
        Add(name, std::move(value));
        reader.CloseTag();
        tag = reader.NextTag();
    }
    reader.CloseAll();
}

void XmlRpcResponse::Read(XmlRpcInputStream& in) {
    value_.Clear();
    XmlRpcTagReader reader(in);
    std::string tag = reader.NextTag();
    if (tag == "methodResponse") {
        tag = reader.NextTag();
        if (tag == "params") {
            // A params element without a param leaves the value empty, which still passes when the
            // answer is whole.
            if (reader.NextTag() == "param") value_.Read(in);
        } else if (tag == "fault") {
            value_.Read(in);
        }
        reader.CloseAll();
        // Only a whole answer counts: one cut short reads as a value that never was sent.
        if (!in.EndsWithClosingTag("methodResponse")) {
            value_.Clear();
            // Cleared so that a caller catching the throw sees no partial value.
            throw kXmlRpcInvalidXml;
        }
        return;
    }
    // No methodResponse at all (an empty body, an error page of a proxy, a chunked body) is no
    // answer either, not an empty value.
    throw kXmlRpcInvalidXml;
}

// Skips trailing blanks, then needs '>', blanks again, the name and "</" right before it:
// "</methodResponse >\n" passes, "</ methodResponse>" does not.
bool XmlRpcInputStream::EndsWithClosingTag(std::string_view name) const {
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t end = text_.size();
    while (end > 0 && isBlank(text_[end - 1])) --end;
    if (end == 0 || text_[end - 1] != '>') return false;
    --end;
    while (end > 0 && isBlank(text_[end - 1])) --end;
    // Checks there is room for the name plus "</" before the offsets are subtracted.
    if (end < name.size() + 2 || text_.substr(end - name.size(), name.size()) != name) return false;
    return text_.substr(end - name.size() - 2, 2) == "</";
}

}  // namespace velnor::zelvik
