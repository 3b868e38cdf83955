/*
 * Maps an HRESULT to a readable text. A fixed table of COM texts is searched first. Results of
 * facility 7 then ask the system for the text of their Windows error code, and anything else gets
 * a generated text. Because the table comes first, its entries win even for facility-7 values such
 * as 0x8007000E.
 */
#include "ui/core/com_error.h"

#include <cstdint>
#include <cstdio>

#include "platform/last_error.h"

namespace zelvikui {

namespace {

struct Text {
    uint32_t hr;
    const char* text;
};

// The system's texts of the COM results the program can meet (besides the Windows errors).
constexpr Text kTexts[] = {
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x80004008u, "Object server is stopping when OLE service contacts it"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x800700AAu, "The requested resource is in use."},
    {0x800706BAu, "The RPC server is unavailable."},
    {0x800706F7u, "The stub received bad data."},
    {0x80010002u, "Call was canceled by the message filter."},
    {0x80010105u, "The server threw an exception."},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x80010108u, "The object invoked has disconnected from its clients."},
    {0x8001011Fu, "This operation returned because the timeout period expired."},
    {0x80040110u, "Class does not support aggregation (or class object is remote)"},
    {0x80040111u, "ClassFactory cannot supply requested class"},
    {0x80040154u, "Class not registered"},
    {0x800401F3u, "Invalid class string"},
    {0x80080005u, "Server execution failed"},
    {0x80020003u, "Member not found."},
    {0x80020005u, "Type mismatch."},
    {0x80020006u, "Unknown name."},
    {0x80020009u, "Exception occurred."},
    {0x8002000Eu, "Invalid number of parameters."},
};

// Cuts one CR LF pair only when it stands at the very end; any other trailing characters stay.
std::string WithoutLineEnd(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    return text;
}

}  // namespace

std::string HresultText(mcom::HRESULT hr) {
    const auto value = static_cast<uint32_t>(hr);
    for (const Text& entry : kTexts)
        if (entry.hr == value) return entry.text;
    // Windows errors as results (facility 7) carry the system's text of the error.
    if ((value & 0xFFFF0000u) == 0x80070000u) {
        // value & 0xFFFF keeps the Windows error code, so 0x80070002 asks for the text of error 2;
        // an empty answer falls through to the generated texts below.
        std::string text = platform::SystemErrorText(value & 0xFFFFu);
        if (!text.empty()) return WithoutLineEnd(text);
    }
    char buffer[64];
    // Worked example: 0x80040205 gives 0x0205 - 0x200 = 5, "IDispatch error #5"; the lower bound
    // 0x80040201 gives #1, so the number never drops below one.
    if (value >= 0x80040201u && value <= 0x8004FFFFu) {
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>((value & 0xFFFFu) - 0x200));
    } else {
        // Every other value is printed in upper-case hex, e.g. 0x8000000A gives "Unknown error
        // 0x8000000A"; the 64-byte buffer holds the longest such text.
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(value));
    }
    return buffer;
}

}  // namespace zelvikui
