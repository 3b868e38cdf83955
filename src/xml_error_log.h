#pragma once
// libxml2 and libxslt report their errors and warnings through handlers that print on the
// terminal; a server has none. These handlers write them to the program log instead.
#include <cstdarg>

namespace velnor::zelvik {

// Installs the log handlers for libxml2 (generic and structured, for this thread and as the
// default of threads made later) and libxslt (generic). Cheap after the first call on a thread;
// every entry point that parses, compiles or transforms calls it.
void RouteXmlErrorsToLog();

// A printf-style libxml2 message handler (SAX warning and error callbacks) that writes to the
// program log; fragments are collected until a line ends.
void LogXmlMessage(void* context, const char* format, ...);

}  // namespace velnor::zelvik
