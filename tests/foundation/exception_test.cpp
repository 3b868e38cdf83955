/*
 * Checks the exception classes from common/exception.h through a table with one row per class.
 * Each row builds an instance through a factory lambda and holds the expected display name and
 * fully qualified class name. Each row can also rethrow an instance and check that it lands in a
 * catch for exactly that class. The tests check texts, codes, cloning and rethrow for every row,
 * and that the argument constructor joins its parts with ': '. They also check that nested chains
 * are deep-copied with each copy, and that a class declared by the macro in another namespace
 * clones and nests as itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

#include "common/exception.h"

using namespace velnor::common;

namespace {

// One row of the class table; make returns a raw pointer that the caller must own, which the tests
// do by wrapping it in a unique_ptr.
struct ExceptionRow {
    std::function<Exception*(const std::string&)> make;
    const char* name;
    const char* className;
    // Takes a base reference, so the check goes through the virtual Rethrow rather than the static
    // type.
    std::function<void(const Exception&)> rethrowAndCatchExact;
};

// Builds the row for class T with captureless lambdas, so T's constructor taking a message and a
// code is used, always with code 7, which the first test checks.
template <class T>
ExceptionRow Row(const char* name, const char* className) {
    return {[](const std::string& message) -> Exception* { return new T(message, 7); }, name, className,
            [](const Exception& e) {
                try {
                    e.Rethrow();
                } catch (const T& caught) {
                    EXPECT_EQ(typeid(caught), typeid(T));
                    return;
                } catch (...) {
                }
                // Reached when Rethrow returned without throwing, or threw something that a catch
                // of T does not take.
                ADD_FAILURE() << "not caught as its own class";
            }};
}

// Each entry pairs a class with the display name it must print and the qualified name that
// ClassName must return.
std::vector<ExceptionRow> AllClasses() {
    return {
        Row<Exception>("Exception", "velnor::common::Exception"),
        Row<RuntimeException>("Runtime exception", "velnor::common::RuntimeException"),
        Row<IOException>("I/O error", "velnor::common::IOException"),
        Row<FileException>("File access error", "velnor::common::FileException"),
        Row<FileExistsException>("File exists", "velnor::common::FileExistsException"),
        Row<FileNotFoundException>("File not found", "velnor::common::FileNotFoundException"),
        Row<FileReadOnlyException>("File is read-only", "velnor::common::FileReadOnlyException"),
        Row<FileAccessDeniedException>("Access to file denied", "velnor::common::FileAccessDeniedException"),
        Row<CreateFileException>("Cannot create file", "velnor::common::CreateFileException"),
        Row<WriteFileException>("Cannot write file", "velnor::common::WriteFileException"),
        Row<ReadFileException>("Cannot read file", "velnor::common::ReadFileException"),
        Row<ApplicationException>("Application exception", "velnor::common::ApplicationException"),
    };
}

}  // namespace

TEST(ExceptionTree, EveryClassKeepsItsTextsAcrossCloneAndRethrow) {
    for (const auto& row : AllClasses()) {
        SCOPED_TRACE(row.name);
        // An empty message makes DisplayText the bare name, and a non-empty one is appended after
        // ': '; for FileNotFoundException that gives "File not found" and "File not found:
        // C:/x.xml".
        std::unique_ptr<Exception> empty(row.make(""));
        std::unique_ptr<Exception> full(row.make("C:/x.xml"));
        EXPECT_EQ(empty->DisplayText(), row.name);
        EXPECT_EQ(full->DisplayText(), std::string(row.name) + ": C:/x.xml");
        // What() and Name() must give the same text, while the standard what() must differ from
        // both the display name and the message alone.
        EXPECT_STREQ(full->What(), full->Name());
        EXPECT_STRNE(full->what(), row.name);
        EXPECT_STRNE(full->what(), "C:/x.xml");
        EXPECT_EQ(full->ClassName(), row.className);
        EXPECT_EQ(full->Code(), 7);

        // Clone is called through a base pointer, so a matching typeid shows that it copies the
        // dynamic class and not just Exception.
        std::unique_ptr<Exception> clone(full->Clone());
        EXPECT_EQ(typeid(*clone), typeid(*full));
        EXPECT_EQ(clone->DisplayText(), full->DisplayText());
        row.rethrowAndCatchExact(*full);
    }
}

// The three-argument form takes a message and an argument; an empty argument leaves the message as
// it is, and a file exception's display text joins name, message and argument with ': '.
TEST(ExceptionTree, ArgumentConstructorAppendsOnlyANonEmptyArgument) {
    EXPECT_EQ(RuntimeException("Option missing", "", 0).Message(), "Option missing");
    EXPECT_EQ(RuntimeException("Option missing", "workDir", 0).Message(), "Option missing: workDir");
    EXPECT_EQ(FileException("sharing violation", "C:/a", 32).DisplayText(),
              "File access error: sharing violation: C:/a");
}

// Wrapping copies the nested exception, and copying the outer one copies the whole chain: the
// copy's Nested pointer differs from the original's and stays valid after the original is
// destroyed.
TEST(ExceptionTree, NestedChainsAreOwnedPerCopy) {
    FileNotFoundException inner("C:/in.xml", 2);
    IOException middle("read failed", inner, 0);
    auto outer = std::make_unique<ApplicationException>("start failed", middle, 0);
    ApplicationException copy(*outer);
    ASSERT_NE(copy.Nested(), nullptr);
    EXPECT_NE(copy.Nested(), outer->Nested());
    outer.reset();  // the copy's chain must survive
    ASSERT_NE(copy.Nested(), nullptr);
    // Two levels down, the nested copies keep their dynamic types and are not cut down to the
    // declared parameter type.
    EXPECT_EQ(typeid(*copy.Nested()), typeid(IOException));
    ASSERT_NE(copy.Nested()->Nested(), nullptr);
    EXPECT_EQ(typeid(*copy.Nested()->Nested()), typeid(FileNotFoundException));
    EXPECT_EQ(copy.Nested()->Nested()->DisplayText(), "File not found: C:/in.xml");
}

namespace other {
// Declares a subclass of RuntimeException outside the library's namespace with its own display
// name, to check that the macro gives it its own Clone.
VELNOR_DECLARE_EXCEPTION(OptionNotFoundException, velnor::common::RuntimeException, "Option not found exception");
}

TEST(ExceptionTree, SubclassFromAnotherNamespaceClonesAsItself) {
    other::OptionNotFoundException e("key", 0);
    const Exception& base = e;
    std::unique_ptr<Exception> clone(base.Clone());
    EXPECT_EQ(typeid(*clone), typeid(other::OptionNotFoundException));
    EXPECT_EQ(clone->DisplayText(), "Option not found exception: key");
    // Wrapping through a base reference still stores a copy of the derived class as the nested
    // exception.
    RuntimeException wrapper("load", base, 0);
    EXPECT_EQ(typeid(*wrapper.Nested()), typeid(other::OptionNotFoundException));
}
