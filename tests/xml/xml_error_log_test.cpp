// The errors of libxml2 and libxslt reach the program log, never the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <libxml/parser.h>

#include "foundation/common/exception.h"
#include "log/log.h"
#include "support/test_support.h"
#include "xml_doc.h"
#include "xml_error_log.h"

using namespace velnor::zelvik;

namespace {

// Sends the standard output and error of this process to a file for the scope.
class TerminalCapture {
public:
    explicit TerminalCapture(const std::string& file) {
        fflush(stdout);
        fflush(stderr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~TerminalCapture() {
        fflush(stdout);
        fflush(stderr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
    }

private:
    int savedOut_, savedErr_;
};

}  // namespace

TEST(XmlErrorLog, LibraryErrorsGoToTheProgramLogNotTheTerminal) {
    testsupport::TempDir dir;
    std::ostringstream log;
    velnor::log::OstreamLogger logger(&log);
    velnor::log::BaseLogger* before = velnor::log::GetDefaultLogger();
    velnor::log::SetDefaultLogger(&logger);
    {
        TerminalCapture terminal(dir / "terminal");
        XmlDoc broken("<a><b></a>");
        EXPECT_EQ(broken.GetDoc(), nullptr);
        XsdDoc notSchema("<a/>");  // "... is not a schema document"
        EXPECT_EQ(notSchema.GetDoc(), nullptr);
        XslDoc stops("<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                     "<xsl:template match=\"/\"><xsl:message terminate=\"yes\">stopped here</xsl:message>"
                     "</xsl:template></xsl:stylesheet>");
        EXPECT_EQ(stops.Transform(std::make_shared<XmlDoc>("<a/>"), {}), nullptr);
        // A thread made later, calling libxml2 directly, inherits the handlers.
        std::thread([] {
            xmlDocPtr document = xmlReadMemory("<c>", 3, nullptr, nullptr, 0);
            if (document != nullptr) xmlFreeDoc(document);
        }).join();
    }
    velnor::log::SetDefaultLogger(before);
    EXPECT_EQ(testsupport::ReadFileBytes(dir / "terminal"), "");
    const std::string text = log.str();
    for (const char* expected : {"Opening and ending tag mismatch", "is not a schema document", "stopped here",
                                 "Premature end of data"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(XmlErrorCount, CountsTheErrorsOnItsThreadButNotThoseOfATrialParse) {
    velnor::zelvik::XmlErrorCount count;
    {
        velnor::zelvik::XmlTrialParse trial;
        velnor::zelvik::XmlDoc broken("<a><b></a>");
        EXPECT_EQ(broken.GetDoc(), nullptr);
    }
    EXPECT_EQ(count.Errors(), 0);
    velnor::zelvik::XmlDoc broken("<a><b></a>");
    EXPECT_GT(count.Errors(), 0);
    int onOtherThread = -1;
    std::thread([&] {
        velnor::zelvik::XmlErrorCount other;
        velnor::zelvik::XmlDoc fine("<a/>");
        onOtherThread = other.Errors();
    }).join();
    EXPECT_EQ(onOtherThread, 0);
}

namespace {

// Counts the lines of a log text that hold the given text.
int LinesWith(const std::string& text, const std::string& part) {
    int lines = 0;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.find(part) != std::string::npos) ++lines;
    return lines;
}

}  // namespace

// A stylesheet that reports 11,000 lines writes a bounded number of them per transformation, then
// one line with the count of the rest.
TEST(XmlErrorLog, LibraryLinesPerTransformationAreBounded) {
    std::string items;
    for (int i = 0; i < 11000; ++i) items += "<i/>";
    const auto input = std::make_shared<XmlDoc>("<a>" + items + "</a>");
    const std::string head = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                             "<xsl:template match=\"/\"><out><xsl:for-each select=\"//i\">";
    const std::string tail = "</xsl:for-each></out></xsl:template></xsl:stylesheet>";
    XslDoc messages(head + "<xsl:message>noisy line</xsl:message>" + tail);
    std::ostringstream log;
    velnor::log::OstreamLogger logger(&log);
    velnor::log::BaseLogger* before = velnor::log::GetDefaultLogger();
    velnor::log::SetDefaultLogger(&logger);
    ASSERT_NE(messages.Transform(input, {}), nullptr);  // messages alone do not fail it
    const std::string first = log.str();
    log.str("");
    ASSERT_NE(messages.Transform(input, {}), nullptr);  // the next transformation has its own lines
    const std::string second = log.str();
    velnor::log::SetDefaultLogger(before);

    for (const std::string& text : {first, second}) {
        EXPECT_EQ(LinesWith(text, "noisy line"), kTransformErrorLogLines);
        EXPECT_EQ(LinesWith(text, std::to_string(11000 - kTransformErrorLogLines) + " further error lines not logged"),
                  1)
            << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }
}

// The bound holds for the library's structured errors as well; they are still counted as errors.
TEST(XmlErrorLog, TheBoundCoversStructuredErrors) {
    std::ostringstream log;
    velnor::log::OstreamLogger logger(&log);
    velnor::log::BaseLogger* before = velnor::log::GetDefaultLogger();
    velnor::log::SetDefaultLogger(&logger);
    velnor::zelvik::XmlErrorCount count;
    long withheld = 0;
    {
        velnor::zelvik::XmlErrorLogLimit limit(3);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(XmlDoc("<a><b></a>").GetDoc(), nullptr);
        withheld = limit.Withheld();
    }
    velnor::log::SetDefaultLogger(before);
    const std::string text = log.str();
    EXPECT_EQ(LinesWith(text, "[libxml2]["), 3) << text;
    EXPECT_GE(count.Errors(), 10);
    EXPECT_EQ(count.Errors() - 3, withheld);
    EXPECT_EQ(LinesWith(text, std::to_string(withheld) + " further error lines not logged"), 1) << text;
}
