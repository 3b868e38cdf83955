/*
 * Implements an exception that holds a message, an integer code and an optional nested exception
 * that it owns. Nested exceptions are copied through Clone, so an exception never points at one
 * owned elsewhere. Copying an exception deep-copies its whole chain, and the destructor frees it.
 * Name, DisplayText and ClassName give fixed, formatted and demangled descriptions.
 */
#include "common/exception.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace velnor::common {

Exception::Exception(const std::string& message, int code) : message_(message), code_(code) {}

// ("cannot open", "a.txt") gives "cannot open: a.txt". An empty arg leaves the message alone.
Exception::Exception(const std::string& message, const std::string& arg, int code)
    : message_(arg.empty() ? message : message + ": " + arg), code_(code) {}

// The nested exception is cloned, so the caller's object may be destroyed right after.
Exception::Exception(const std::string& message, const Exception& nested, int code)
    : message_(message), nested_(nested.Clone()), code_(code) {}

// Cloning the nested exception gives each copy its own chain, which its destructor can delete.
Exception::Exception(const Exception& other)
    : std::exception(), message_(other.message_), nested_(other.nested_ ? other.nested_->Clone() : nullptr),
      code_(other.code_) {}

Exception::~Exception() { delete nested_; }

const char* Exception::Name() const { return "Exception"; }

std::string Exception::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // If demangling fails, the mangled type name is returned instead.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

const char* Exception::What() const { return Name(); }

Exception* Exception::Clone() const { return new Exception(*this); }

void Exception::Rethrow() const { throw Exception(*this); }

std::string Exception::DisplayText() const {
    std::string text = Name();
    if (!message_.empty()) text += ": " + message_;
    return text;
}

}  // namespace velnor::common
