#pragma once
// libxml2 and libxslt report their errors and warnings through handlers that print on the
// terminal; a server has none. These handlers write them to the program log instead.
#include <cstdarg>

namespace velnor::zelvik {

// Installs the log handlers for libxml2 (generic and structured, for this thread and as the
// default of threads made later) and libxslt (generic). Cheap after the first call on a thread;
// every entry point that parses, compiles or transforms calls it.
void RouteXmlErrorsToLog();

// Counts the errors (not the warnings) that libxml2 reports on this thread through the log
// handlers while it exists: a failed allocation, an XPath error, an error in a tree operation.
class XmlErrorCount {
public:
    XmlErrorCount();
    ~XmlErrorCount();
    XmlErrorCount(const XmlErrorCount&) = delete;
    XmlErrorCount& operator=(const XmlErrorCount&) = delete;

    int Errors() const { return errors_; }
    // For the handlers.
    void Count() { ++errors_; }

private:
    int errors_ = 0;
    XmlErrorCount* outer_;
};

// While it exists, the errors of a parse on this thread whose failure the caller handles itself (a
// text tried as XML first, taken as text otherwise) are not counted by XmlErrorCount; a failed
// allocation still is.
class XmlTrialParse {
public:
    XmlTrialParse();
    ~XmlTrialParse();
    XmlTrialParse(const XmlTrialParse&) = delete;
    XmlTrialParse& operator=(const XmlTrialParse&) = delete;
};

// While it exists, at most a given number of library message lines on this thread reach the
// program log (a hostile document can make the library report thousands a second); the rest are
// counted, and one line with their number is logged when it ends.
class XmlErrorLogLimit {
public:
    explicit XmlErrorLogLimit(long lines);
    ~XmlErrorLogLimit();
    XmlErrorLogLimit(const XmlErrorLogLimit&) = delete;
    XmlErrorLogLimit& operator=(const XmlErrorLogLimit&) = delete;

    // For the handlers: true when one more line may be logged (false counts it as withheld).
    bool Admit();
    long Withheld() const { return withheld_; }

private:
    long left_;
    long withheld_ = 0;
    XmlErrorLogLimit* outer_;
};

// A printf-style libxml2 message handler (SAX warning and error callbacks) that writes to the
// program log; fragments are collected until a line ends.
void LogXmlMessage(void* context, const char* format, ...);

}  // namespace velnor::zelvik
