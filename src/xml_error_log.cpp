#include "xml_error_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include "foundation/log/log.h"

namespace velnor::zelvik {

namespace {

thread_local XmlErrorLogLimit* activeLogLimit = nullptr;

bool LineAdmitted() { return activeLogLimit == nullptr || activeLogLimit->Admit(); }

// The part of a message not yet ended by a line break, per thread (libxml2 calls the generic
// handler with fragments).
thread_local std::string pendingLine;

void AppendFormatted(const char* format, va_list arguments) {
    char buffer[1024];
    va_list copy;
    va_copy(copy, arguments);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (needed < 0) return;
    if (static_cast<size_t>(needed) < sizeof buffer) {
        pendingLine.append(buffer, static_cast<size_t>(needed));
        return;
    }
    std::string large(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, arguments);
    large.resize(static_cast<size_t>(needed));
    pendingLine += large;
}

void FlushLines(const char* source) {
    size_t end;
    while ((end = pendingLine.find('\n')) != std::string::npos) {
        const std::string line = pendingLine.substr(0, end);
        pendingLine.erase(0, end + 1);
        if (!line.empty() && LineAdmitted()) VLOG_WARN << "[" << source << "][" << line << "]";
    }
    // A runaway fragment without a line break is logged in pieces rather than growing for ever.
    if (pendingLine.size() > 16384) {
        if (LineAdmitted()) VLOG_WARN << "[" << source << "][" << pendingLine << "]";
        pendingLine.clear();
    }
}

void OnLibxmlGeneric(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatted(format, arguments);
    va_end(arguments);
    FlushLines("libxml2");
}

void OnLibxsltGeneric(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatted(format, arguments);
    va_end(arguments);
    FlushLines("libxslt");
}

thread_local XmlErrorCount* activeCount = nullptr;
thread_local int trialParses = 0;

void OnLibxmlStructured(void*, xmlErrorPtr error) {
    if (error == nullptr) return;
    if (error->level >= XML_ERR_ERROR && activeCount != nullptr &&
        (trialParses == 0 || error->code == XML_ERR_NO_MEMORY))
        activeCount->Count();
    if (!LineAdmitted()) return;
    std::string message = error->message != nullptr ? error->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    // At WARN whatever the library's level: the caller reports the failure itself.
    VLOG_WARN << "[libxml2][" << (error->file != nullptr ? error->file : "") << ":" << error->line << "][domain "
                << error->domain << ", code " << error->code << "][" << message << "]";
}

std::once_flag defaultsInstalled;
thread_local bool threadInstalled = false;
// libxslt's own handler (it prints on stderr), read before main, before anyone replaces it. A
// handler that a caller installed is left alone; the printing one is replaced again whenever it
// came back (libxslt restores it when a handler is removed).
const xmlGenericErrorFunc libxsltPrinting = xsltGenericError;
std::mutex libxsltHandlerMutex;

}  // namespace

void RouteXmlErrorsToLog() {
    {
        std::lock_guard<std::mutex> lock(libxsltHandlerMutex);
        if (xsltGenericError == libxsltPrinting) xsltSetGenericErrorFunc(nullptr, &OnLibxsltGeneric);
    }
    if (threadInstalled) return;
    std::call_once(defaultsInstalled, [] {
        xmlThrDefSetGenericErrorFunc(nullptr, &OnLibxmlGeneric);
        xmlThrDefSetStructuredErrorFunc(nullptr, &OnLibxmlStructured);
    });
    xmlSetGenericErrorFunc(nullptr, &OnLibxmlGeneric);
    xmlSetStructuredErrorFunc(nullptr, &OnLibxmlStructured);
    threadInstalled = true;
}

XmlErrorCount::XmlErrorCount() : outer_(activeCount) {
    RouteXmlErrorsToLog();
    activeCount = this;
}

XmlErrorCount::~XmlErrorCount() { activeCount = outer_; }

XmlErrorLogLimit::XmlErrorLogLimit(long lines) : left_(lines), outer_(activeLogLimit) { activeLogLimit = this; }

XmlErrorLogLimit::~XmlErrorLogLimit() {
    activeLogLimit = outer_;
    if (withheld_ > 0) VLOG_WARN << "[libxml2/libxslt][" << withheld_ << " further error lines not logged]";
}

bool XmlErrorLogLimit::Admit() {
    if (left_ > 0) {
        --left_;
        return true;
    }
    ++withheld_;
    return false;
}

XmlTrialParse::XmlTrialParse() { ++trialParses; }

XmlTrialParse::~XmlTrialParse() { --trialParses; }

void LogXmlMessage(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    AppendFormatted(format, arguments);
    va_end(arguments);
    FlushLines("libxml2");
}

}  // namespace velnor::zelvik
