#pragma once
// Transformations checked against xsltproc: the same stylesheet and input through both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/test_support.h"
#include "xml_doc.h"

namespace xsltproctest {

// The <out> element of a serialised result: the writers differ in what surrounds it.
inline std::string OutElement(const std::string& serialised) {
    const size_t start = serialised.find("<out");
    const size_t end = serialised.rfind("</out>");
    if (start == std::string::npos || end == std::string::npos) return serialised;
    return serialised.substr(start, end + 6 - start);
}

// Expects the transformation of input to give the <out> element that xsltproc gives.
inline void ExpectAsXsltproc(const testsupport::TempDir& dir, const std::string& stylesheet, const std::string& input) {
    testsupport::WriteFileBytes(dir / "s.xsl", stylesheet);
    testsupport::WriteFileBytes(dir / "in.xml", input);
    const testsupport::CommandResult peer = testsupport::RunCommand(
        "xsltproc " + testsupport::ShellQuote(dir / "s.xsl") + " " + testsupport::ShellQuote(dir / "in.xml") +
        " 2>/dev/null");
    ASSERT_EQ(peer.exitCode, 0);
    auto out = velnor::zelvik::XslDoc(stylesheet).Transform(std::make_shared<velnor::zelvik::XmlDoc>(input), {});
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(OutElement(out->ToString(nullptr)), OutElement(peer.output));
}

}  // namespace xsltproctest
