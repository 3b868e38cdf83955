// mcomscript: drives an automation object of a local server from the command line, the way a
// script of the platform's scripting host does (late binding through IDispatch).
//
//   mcomscript [--no-events] <ProgID|{CLSID}> command...
//     get <property>            prints the value
//     put <property> <value>    sets the property
//     call <method> [args...]   prints the result when the method has one
//     wait <ms>                 receives events for that long
//     events <count> <ms>       receives events until count have arrived or ms have passed
//
// Values and arguments go as texts; the object converts each to the type its member's description
// asks for (so "0042" stays "0042" for a text and is 42 for a number, "true" is a boolean only
// where one is wanted).
//
// Every event of the object's default source interface is printed as one line: the member's name
// (or #index) and its arguments, texts quoted. Values and texts are printed as UTF-8. A failure
// prints its HRESULT as 0x%08X on standard error and ends with its low byte as the exit code.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mcom/mcom.h"
// The type library of the system's server, so that events print with their names.
#include "src/win32/zelvik/zelvik_contract.h"

namespace {

using namespace mcom;

// Decodes UTF-16 into UTF-8: a high surrogate followed by a low one becomes one code point, e.g.
// 0xD83D 0xDE00 gives 0x1F600 and four bytes; a surrogate without its partner becomes U+FFFD.
std::string Utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The lead byte alone picks the length, and each following byte adds its low six bits. A lead byte
// whose sequence would run past the end is kept as one unit of its own value, as is any byte below
// 0xC0.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t code = c;
        size_t length = 1;
        if (c >= 0xF0 && i + 3 < text.size()) {
            code = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
            length = 4;
        } else if (c >= 0xE0 && i + 2 < text.size()) {
            code = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
            length = 3;
        } else if (c >= 0xC0 && i + 1 < text.size()) {
            code = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
            length = 2;
        }
        // Code points above 16 bits are split into a surrogate pair, the reverse of Utf8: 0x1F600
        // gives 0xD83D 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// Quote and backslash are escaped, newline, return and tab get short escapes, and other bytes
// below 0x20 get a \xNN escape; bytes of multi-byte UTF-8 sequences are 0x80 or above and pass
// unchanged.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (char c : Utf8(text)) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// quoteText is true for event arguments and false for printed results, so get prints a text bare.
std::string Show(const VARIANT& v, bool quoteText) {
    switch (v.vt) {
    case VT_EMPTY: return "";
    case VT_NULL: return "null";
    case VT_BOOL: return v.boolVal == VARIANT_FALSE ? "false" : "true";
    case VT_BSTR: return quoteText ? Quoted(BstrView(v.bstrVal)) : Utf8(BstrView(v.bstrVal));
    case VT_UNKNOWN: case VT_DISPATCH: return v.punkVal ? "<object>" : "<nothing>";
    case VT_ERROR: {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(v.scode));
        return hex;
    }
    // Any other type, numbers among them, is converted to text by ChangeType, and a type that
    // cannot be converted prints as ?.
    default: {
        VARIANT text;
        if (Succeeded(ChangeType(text, v, VT_BSTR))) return Utf8(BstrView(text.bstrVal));
        return "?";
    }
    }
}

VARIANT Parse(const std::string& text) { return VARIANT::String(Utf16(text)); }

// Prints every event it receives.
class PrintingSink : public ObjectRoot, public IRawCallSink {
public:
    // The IID of the source interface being advised on; FindInterface answers it with the raw-call
    // interface, so every event of that interface reaches OnCall.
    IID source{};
    // Counted over the whole run; the events command waits on it.
    int received = 0;

    IUnknown* FindInterface(const IID& iid) override {
        if (iid == source) return static_cast<IRawCallSink*>(this);
        return InterfaceMap<Entry<IRawCallSink>>::Find(this, iid);
    }
    HRESULT OnCall(const IID& iid, uint16_t member, std::span<VARIANT> frame) override {
        std::string line;
        const RegisteredInterface* known = FindRegisteredInterface(iid);
        if (known && known->desc && member < known->desc->members.size()) {
            line = std::string(known->desc->members[member].name);
        } else {
            line = "#" + std::to_string(member);
        }
        for (const VARIANT& value : frame) line += " " + Show(value, true);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        ++received;
        return S_OK;
    }
};

// The exit code is the HRESULT's low byte, or 1 when that byte is 0, so a failure never exits with
// 0. Example: 0x80070005 exits with 5, 0x80040100 with 1.
int Fail(HRESULT hr, const std::string& what) {
    std::fprintf(stderr, "mcomscript: %s: 0x%08X\n", what.c_str(), static_cast<unsigned>(hr));
    int code = static_cast<int>(static_cast<uint32_t>(hr) & 0xFF);
    return code == 0 ? 1 : code;
}

class Script {
public:
    explicit Script(Ptr<IDispatch> object) : object_(std::move(object)) {}

    // An unknown name fails here, and Invoke returns that HRESULT without calling the object.
    HRESULT Id(const std::string& name, DISPID* id) {
        std::u16string wide = Utf16(name);
        const OLECHAR* names[] = {wide.c_str()};
        return object_->GetIDsOfNames(IID_NULL, names, 1, 0, id);
    }

    HRESULT Invoke(const std::string& name, uint16_t flags, std::vector<VARIANT> args, VARIANT* result) {
        DISPID id;
        HRESULT hr = Id(name, &id);
        if (Failed(hr)) return hr;
        // IDispatch takes its arguments last first, so the list is reversed: call M a b passes b,
        // then a.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID putId = DISPID_PROPERTYPUT;
        DispParams params;
        params.args = reversed.empty() ? nullptr : reversed.data();
        params.argCount = static_cast<uint32_t>(reversed.size());
        // A property put must name its value argument DISPID_PROPERTYPUT; putId stays alive until
        // the Invoke below.
        if (flags == DISPATCH_PROPERTYPUT) {
            params.namedArgs = &putId;
            params.namedArgCount = 1;
        }
        ExcepInfo excepInfo;
        uint32_t argError = 0;
        hr = object_->Invoke(id, IID_NULL, 0, flags, &params, result, &excepInfo, &argError);
        // When the object raised an exception with a failing scode, that scode is returned, so the
        // exit code shows the object's own error rather than DISP_E_EXCEPTION.
        if (hr == DISP_E_EXCEPTION && Failed(excepInfo.scode)) return excepInfo.scode;
        return hr;
    }

private:
    Ptr<IDispatch> object_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool events = true;
    if (!args.empty() && args[0] == "--no-events") {
        events = false;
        args.erase(args.begin());
    }
    static const char kUsage[] =
        "usage: mcomscript [--no-events] <ProgID|{CLSID}> [get P | put P V | call M [A...] | wait MS | events N MS]...\n";
    // Help is recognised only as the sole argument; 64 is the usage-error exit code, also used for
    // unknown commands below.
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    // The apartment lasts for the whole run; events reach the sink while the program waits for or
    // processes incoming calls below.
    ApartmentScope apartment(ApartmentKind::kSingleThreaded);
    CLSID clsid;
    HRESULT hr = ClsidFromString(args[0], &clsid);
    if (Failed(hr)) return Fail(hr, args[0]);
    Ptr<IUnknown> unknown;
    hr = ActivateObject(clsid, nullptr, kContextAll, IUnknown::kIid, unknown.PutVoid());
    if (Failed(hr)) {
        // The platform's account of why activation failed, when it has one, is added in
        // parentheses.
        const std::string problem = LastActivationProblem();
        return Fail(hr, "creating " + args[0] + (problem.empty() ? std::string() : " (" + problem + ")"));
    }
    Ptr<IDispatch> dispatch;
    hr = unknown.As(&dispatch);
    if (Failed(hr)) return Fail(hr, "IDispatch");

    Ptr<Object<PrintingSink>> sink;
    Ptr<IConnectionPoint> point;
    uint32_t cookie = 0;
    // Each step must succeed for the sink to be advised; when one fails, the commands still run,
    // only without printed events.
    if (events) {
        Ptr<IProvideClassInfo2> classInfo;
        Ptr<IConnectionPointContainer> container;
        GUID source{};
        if (Succeeded(unknown.As(&classInfo)) &&
            Succeeded(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source)) &&
            Succeeded(unknown.As(&container)) && Succeeded(container->FindConnectionPoint(source, point.Put())) &&
            Succeeded(MakeObject<PrintingSink>(&sink))) {
            // source must be set before Advise, since the sink answers that interface only once
            // source holds it.
            sink->source = source;
            if (Failed(point->Advise(sink->Identity(), &cookie))) point.Reset();
        }
    }

    Script script(dispatch);
    int exitCode = 0;
    // Commands run in order, and the first failure stops the rest, so the exit code is that of the
    // first failing command.
    for (size_t i = 1; i < args.size() && exitCode == 0; ++i) {
        const std::string& command = args[i];
        // need(n) is true when n more arguments follow the command. Example: with args {prog, get}
        // and i at 1, need(1) is false, so get is reported as incomplete.
        auto need = [&](size_t count) { return i + count < args.size(); };
        if (command == "get" && need(1)) {
            VARIANT value;
            hr = script.Invoke(args[++i], DISPATCH_PROPERTYGET, {}, &value);
            if (Failed(hr)) {
                exitCode = Fail(hr, "get " + args[i]);
            } else {
                std::printf("%s\n", Show(value, false).c_str());
            }
        } else if (command == "put" && need(2)) {
            const std::string& name = args[++i];
            hr = script.Invoke(name, DISPATCH_PROPERTYPUT, {Parse(args[++i])}, nullptr);
            if (Failed(hr)) exitCode = Fail(hr, "put " + name);
        } else if (command == "call" && need(1)) {
            const std::string& name = args[++i];
            std::vector<VARIANT> callArgs;
            // A call takes every following argument up to the next command word, so an argument
            // that is itself get, put, call, wait or events cannot be passed.
            while (i + 1 < args.size() && args[i + 1] != "get" && args[i + 1] != "put" && args[i + 1] != "call" &&
                   args[i + 1] != "wait" && args[i + 1] != "events")
                callArgs.push_back(Parse(args[++i]));
            VARIANT value;
            hr = script.Invoke(name, DISPATCH_METHOD, std::move(callArgs), &value);
            if (Failed(hr)) {
                exitCode = Fail(hr, "call " + name);
            } else if (value.vt != VT_EMPTY) {
                std::printf("%s\n", Show(value, false).c_str());
            }
        } else if (command == "wait" && need(1)) {
            // atoi gives 0 for a non-number, so "wait abc" returns at once.
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(args[++i].c_str()));
            // Waits in slices of the remaining time until the deadline, so events that arrive
            // meanwhile are printed.
            while (std::chrono::steady_clock::now() < end)
                WaitForIncomingCalls(std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()));
        } else if (command == "events" && need(2)) {
            int count = std::atoi(args[++i].c_str());
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(args[++i].c_str()));
            // The target counts from the events already received, so "events 2 1000" after earlier
            // waits still waits for two new ones; without a sink it returns at once.
            int target = (sink ? sink->received : 0) + count;
            while (sink && sink->received < target && std::chrono::steady_clock::now() < end)
                WaitForIncomingCalls(std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()));
        } else {
            std::fprintf(stderr, "mcomscript: unknown or incomplete command \"%s\"\n", command.c_str());
            exitCode = 64;
        }
        std::fflush(stdout);
        // Calls that came in during the command, such as events it raised, are handled before the
        // next command.
        ProcessIncomingCalls();
    }
    // Unadvise comes before returning, and the last ProcessIncomingCalls handles calls still
    // waiting.
    if (point) point->Unadvise(cookie);
    ProcessIncomingCalls();
    return exitCode;
}
