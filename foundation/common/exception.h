/*
 * Declares the program's exception base, which carries a message, an integer code and an optional
 * nested exception, and a macro that stamps out each subclass with its own name text, copy-based
 * Clone and Rethrow. A catch site holding only an Exception reference can call Clone to keep a
 * copy of the caught object, or Rethrow to throw it again with its most-derived type. The
 * subclasses form one tree under Exception: the file errors sit under FileException, which sits
 * under IOException and then RuntimeException, while ApplicationException hangs directly off the
 * base.
 */
#pragma once
// The exception family of the server program. Texts come only from Name, What and DisplayText;
// std::exception::what is left as it is.
#include <exception>
#include <string>

namespace velnor::common {

// Derives from std::exception, so a plain std::exception handler also catches every class of the
// tree.
class Exception : public std::exception {
public:
    Exception(const std::string& message, int code);
    // The extra arg is a second text kept beside the message; ThrowLastError passes the path here
    // behind a fixed text such as "sharing violation".
    Exception(const std::string& message, const std::string& arg, int code);
    // The nested exception is the cause that this one wraps.
    Exception(const std::string& message, const Exception& nested, int code);
    Exception(const Exception& other);
    // Assignment is deleted, so an object keeps the message, nested pointer and code it was built
    // with; only copy construction is allowed, and Clone and Rethrow both rely on it.
    Exception& operator=(const Exception&) = delete;
    ~Exception() override;

    virtual const char* Name() const;
    std::string ClassName() const;
    const char* What() const;
    // In the classes made by the macro, Clone returns an object made with new, so the caller owns
    // it and must delete it.
    virtual Exception* Clone() const;
    // In the macro classes, Rethrow throws a copy of the most-derived class, so catching by base
    // reference and calling Rethrow keeps the catch clauses of the derived types working.
    [[noreturn]] virtual void Rethrow() const;

    std::string DisplayText() const;
    const std::string& Message() const { return message_; }
    const Exception* Nested() const { return nested_; }
    int Code() const { return code_; }

private:
    std::string message_;
    Exception* nested_ = nullptr;
    int code_ = 0;
};

}  // namespace velnor::common

// Declares one class of the tree with its name text; every class overrides Name, Clone and Rethrow.
#define VELNOR_DECLARE_EXCEPTION(Class, Base, NameText)                                         \
    class Class : public Base {                                                                 \
    public:                                                                                     \
        Class(const std::string& message, int code) : Base(message, code) {}                   \
        Class(const std::string& message, const std::string& arg, int code)                     \
            : Base(message, arg, code) {}                                                       \
        Class(const std::string& message, const ::velnor::common::Exception& nested, int code)  \
            : Base(message, nested, code) {}                                                    \
        Class(const Class& other) = default;                                                    \
        ~Class() override = default;                                                            \
        const char* Name() const override { return NameText; }                                  \
        Class* Clone() const override { return new Class(*this); }                              \
        [[noreturn]] void Rethrow() const override { throw Class(*this); }                      \
    }

namespace velnor::common {

// Each line passes its parent class, so a handler for a parent class catches all of its children,
// for example FileException catches FileNotFoundException.
VELNOR_DECLARE_EXCEPTION(RuntimeException, Exception, "Runtime exception");
VELNOR_DECLARE_EXCEPTION(IOException, RuntimeException, "I/O error");
// Every class from here to ReadFileException derives from FileException, which is what
// FileImpl::ThrowLastError throws.
VELNOR_DECLARE_EXCEPTION(FileException, IOException, "File access error");
VELNOR_DECLARE_EXCEPTION(FileExistsException, FileException, "File exists");
VELNOR_DECLARE_EXCEPTION(FileNotFoundException, FileException, "File not found");
VELNOR_DECLARE_EXCEPTION(FileReadOnlyException, FileException, "File is read-only");
VELNOR_DECLARE_EXCEPTION(FileAccessDeniedException, FileException, "Access to file denied");
VELNOR_DECLARE_EXCEPTION(CreateFileException, FileException, "Cannot create file");
VELNOR_DECLARE_EXCEPTION(WriteFileException, FileException, "Cannot write file");
VELNOR_DECLARE_EXCEPTION(ReadFileException, FileException, "Cannot read file");
VELNOR_DECLARE_EXCEPTION(ApplicationException, Exception, "Application exception");

}  // namespace velnor::common
