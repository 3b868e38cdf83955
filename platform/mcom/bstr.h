#pragma once
// Stand-in for the Automation string BSTR (SysAllocString and friends): UTF-16 code units with a
// length prefix, kept exactly as given (embedded NULs and lone surrogates included). A null BSTR
// counts as the empty string everywhere.
#include <cstdint>
#include <string>
#include <string_view>

namespace mcom {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// New BSTR holding the code units; nullptr when memory runs out.
BSTR AllocBstr(std::u16string_view text);
// New BSTR from a NUL-terminated string (nullptr gives nullptr).
BSTR AllocBstrZ(const OLECHAR* text);
void FreeBstr(BSTR text);
// Number of code units; 0 for a null BSTR.
uint32_t BstrLength(const OLECHAR* text);
std::u16string_view BstrView(const OLECHAR* text);

// The conversions of the "ANSI code page" (Windows-1252), as used on both sides of every call.
// 8-bit text to a new BSTR (nullptr when memory runs out).
BSTR BstrFromAnsi(std::string_view bytes);
// BSTR to 8-bit text; characters Windows-1252 cannot hold become '?' (a surrogate pair is one).
std::string AnsiFromBstr(const OLECHAR* text);
std::u16string Utf16FromAnsi(std::string_view bytes);
std::string AnsiFromUtf16(std::u16string_view text);
// Each code unit cut to its low 8 bits.
std::string LowBytesFromBstr(const OLECHAR* text);

// Owns one BSTR (the stand-in for the class libraries' BSTR wrappers).
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text) : text_(AllocBstr(text)) {}
    Bstr(const Bstr& other) : text_(other.text_ ? AllocBstr(other.View()) : nullptr) {}
    Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}
    Bstr& operator=(Bstr other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~Bstr() { FreeBstr(text_); }

    static Bstr FromAnsi(std::string_view bytes) { return Attach(BstrFromAnsi(bytes)); }
    static Bstr Attach(BSTR text) {
        Bstr result;
        result.text_ = text;
        return result;
    }
    BSTR Detach() noexcept {
        BSTR text = text_;
        text_ = nullptr;
        return text;
    }
    // Frees the held string and gives the slot to fill, for an out parameter.
    BSTR* Put() {
        FreeBstr(text_);
        text_ = nullptr;
        return &text_;
    }

    BSTR Get() const { return text_; }
    bool IsNull() const { return text_ == nullptr; }
    uint32_t Length() const { return BstrLength(text_); }
    std::u16string_view View() const { return BstrView(text_); }
    std::string ToAnsi() const { return AnsiFromBstr(text_); }

private:
    BSTR text_ = nullptr;
};

}  // namespace mcom
