/*
 * Wraps libxml2 and libxslt objects. XmlDoc parses and owns a document, XsdDoc compiles and
 * applies an XML Schema, and XslDoc compiles a stylesheet and runs it under cancel, time, memory
 * and XPath-operation limits. The parsing, compiling, validating and transforming methods first
 * call RouteXmlErrorsToLog. A transformation installs a process-wide libxslt debugger hook once,
 * marks its own context for it, and binds a TransformGuard to its thread through a thread-local
 * pointer. The hook on the transforming thread and a watcher thread both ask that guard. A stop
 * lowers the operation limits to 1 and sets the context state to stopped.
 */
#include "xml_doc.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <thread>
#include <vector>

#include <libxml/parser.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include <mutex>

#include "foundation/common/exception.h"
#include "foundation/log/log.h"
#include "step_semaphore.h"
#include "xml_error_log.h"
#include "xml_memory_budget.h"
#include "xml_resource_policy.h"
#include "xslt_copy_of.h"
#include "xslt_sort.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

namespace {

// libxml2 takes lengths as int, so longer text is refused here rather than cut short by the cast.
// An XmlDoc is then left null, and XsdDoc or XslDoc throw.
bool FitsInt(const std::string& text) { return text.size() <= static_cast<size_t>(INT_MAX); }

// Stops a parse without libxml2's limits at the first entity declaration: the limits on entity
// expansion hold only with them.
thread_local bool entityDeclaredInParse = false;

// This handler replaces the SAX entityDecl handler. The context is the parser context, so the
// parse ends at the first declaration and the thread-local flag records that.
void StopAtEntityDeclaration(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    entityDeclaredInParse = true;
    if (auto* parser = static_cast<xmlParserCtxtPtr>(context)) xmlStopParser(parser);
}

// The document, or null when it is not well-formed or declares an entity.
xmlDocPtr ReadWithoutTextLimit(const std::string& text, bool& entityDeclared) {
    entityDeclared = false;
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    // When no parser context can be made, the result is null with entityDeclared false, so the
    // caller keeps the null document and does not retry.
    if (parser == nullptr) return nullptr;
    // No SAX table to hook means the caller is told an entity was declared, which makes it fall
    // back to the parse with default limits.
    if (parser->sax == nullptr) {
        xmlFreeParserCtxt(parser);
        entityDeclared = true;  // parsed with the default limits instead
        return nullptr;
    }
    parser->sax->entityDecl = StopAtEntityDeclaration;
    // The flag is thread-local and outlives each parse, so it must be cleared before this one.
    entityDeclaredInParse = false;
    xmlDocPtr document =
        xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_HUGE);
    xmlFreeParserCtxt(parser);
    entityDeclared = entityDeclaredInParse;
    // A stopped parse may still return a partial tree, so it is freed here and the caller
    // reparses.
    if (entityDeclared && document != nullptr) {
        xmlFreeDoc(document);
        document = nullptr;
    }
    return document;
}

}  // namespace

// ---- XmlDoc

XmlDoc::XmlDoc(const std::string& text) : XmlDoc(text, false) {}

// With largeText, a document without entities keeps the XML_PARSE_HUGE result, even when that
// result is null. When an entity was declared, ReadWithoutTextLimit returns null with the flag
// set, and the text is parsed again with libxml2's defaults.
XmlDoc::XmlDoc(const std::string& text, bool largeText) {
    RouteXmlErrorsToLog();
    if (!FitsInt(text)) return;
    if (largeText) {
        bool entityDeclared = false;
        document_ = ReadWithoutTextLimit(text, entityDeclared);
        if (!entityDeclared) return;
    }
    document_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
}

XmlDoc::~XmlDoc() {
    if (document_ != nullptr) xmlFreeDoc(document_);
}

std::string XmlDoc::ToString(const char* encoding) const {
    // An empty string stands for both a null document and a failed dump.
    if (document_ == nullptr) return "";
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document_, &buffer, &size, encoding);
    if (buffer == nullptr) return "";
    // The whole dump by its size, so that a 16-bit encoding is not cut at its first zero byte.
    std::string result(reinterpret_cast<const char*>(buffer), size > 0 ? static_cast<size_t>(size) : 0);
    // The dump buffer belongs to libxml2 and is released only after it has been copied into
    // result.
    xmlFree(buffer);
    return result;
}

// ---- XsdDoc

XsdDoc::XsdDoc(const std::string& text) { LoadFromMemory(text); }

XsdDoc::~XsdDoc() { Free(); }

// Clearing the pointer lets LoadFromMemory reload the schema and keeps the destructor from freeing
// it twice.
void XsdDoc::Free() {
    if (schema_ != nullptr) xmlSchemaFree(schema_);
    schema_ = nullptr;
}

void XsdDoc::LoadFromMemory(const std::string& text) {
    RouteXmlErrorsToLog();
    // The old schema is freed before the new parse. A failed reload therefore leaves schema_ null
    // while text_ still holds the previous text, since text_ changes only on success.
    Free();
    xmlSchemaParserCtxtPtr parser =
        FitsInt(text) ? xmlSchemaNewMemParserCtxt(text.data(), static_cast<int>(text.size())) : nullptr;
    if (parser == nullptr)
        throw RuntimeException("XsdDoc::LoadFromMemory: unable to create schema parser context", 0);
    {
        // The schema is compiled inside a RestrictedResourceScope, the same scope used for
        // stylesheet parsing and for transformation.
        RestrictedResourceScope scope;
        schema_ = xmlSchemaParse(parser);
    }
    xmlSchemaFreeParserCtxt(parser);
    if (schema_ != nullptr) text_ = text;
}

bool XsdDoc::Validate(const std::shared_ptr<XmlDoc>& document, xmlStructuredErrorFunc handler,
                      void* context) const {
    RouteXmlErrorsToLog();
    if (schema_ == nullptr) throw RuntimeException("XsdDoc::Validate: no schem available", 0);
    xmlSchemaValidCtxtPtr validation = xmlSchemaNewValidCtxt(schema_);
    if (validation == nullptr) throw RuntimeException("XsdDoc::Validate: unable to create validation context", 0);
    // The validation context is freed before throwing so that it is not lost.
    if (!document || document->GetDoc() == nullptr) {
        xmlSchemaFreeValidCtxt(validation);
        throw RuntimeException("XsdDoc::Validate: doc is not a valid xml document", 0);
    }
    xmlSchemaSetValidStructuredErrors(validation, handler, context);
    int result = xmlSchemaValidateDoc(validation, document->GetDoc());
    xmlSchemaFreeValidCtxt(validation);
    // xmlSchemaValidateDoc returns 0 for a valid document, a positive count of validity errors, or
    // a negative internal error. Both of the latter give false.
    return result == 0;
}

bool XsdDoc::Validate(const std::shared_ptr<XmlDoc>& document) const { return Validate(document, nullptr, nullptr); }

// ---- XslDoc

XslDoc::XslDoc(const std::string& text) { LoadFromMemeory(text); }

XslDoc::~XslDoc() {
    if (stylesheet_ != nullptr) xsltFreeStylesheet(stylesheet_);
}

void XslDoc::LoadFromMemeory(const std::string& text) {
    RouteXmlErrorsToLog();
    xmlDocPtr document = nullptr;
    bool refused = false;
    if (FitsInt(text)) {
        RestrictedResourceScope scope;
        document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                 kStylesheetParseOptions);
        // Refused() is read while the scope is still alive, right after the parse it covered.
        refused = scope.Refused();
    }
    if (document != nullptr && refused) {
        // It named an external DTD or entity that it may not load.
        xmlFreeDoc(document);
        document = nullptr;
    }
    // On failure stylesheet_ is left untouched, so an earlier stylesheet stays usable.
    if (document == nullptr) throw RuntimeException("XslDoc::LoadFromMemeory: unable to parse xsl from memory", 0);
    LoadFromDoc(document);
}

// On success, libxslt keeps the document inside the compiled stylesheet, which frees it along with
// itself. On failure it is freed here.
void XslDoc::LoadFromDoc(xmlDocPtr document) {
    RouteXmlErrorsToLog();
    xsltStylesheetPtr compiled = nullptr;
    {
        RestrictedResourceScope scope;
        compiled = xsltParseStylesheetDoc(document);
    }
    if (compiled == nullptr) {
        xmlFreeDoc(document);
        throw RuntimeException("XslDoc::LoadFromDoc: unable to parse xsl from doc", 0);
    }
    // The old stylesheet is freed only after the new one has compiled, so a failed LoadFromDoc
    // keeps the previous stylesheet.
    UseStoppableCopyOf(compiled);
    if (stylesheet_ != nullptr) xsltFreeStylesheet(stylesheet_);
    stylesheet_ = compiled;
}

namespace {

// The limits of one transformation. Asked from the transforming thread (libxslt's debugger hook,
// called before each instruction of a context whose debug status is set) and from the watcher
// thread (for work inside one instruction, an XPath expression above all).
class TransformGuard {
public:
    // The deadline is fixed when the guard is made, that is, just before the transformation
    // starts.
    TransformGuard(const TransformLimits& limits, xsltTransformContextPtr context, XmlMemoryBudget& budget)
        : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.timeLimit), context_(context),
          budget_(budget) {}

    // Asks the cancel predicate and the clock unless stopped already; true when stopped. A stop
    // lowers the XPath and instruction limits to their least, so that the evaluation running now
    // ends at its next step, whichever thread asked; it ends a sort under way and a tree copy
    // under way (its further blocks are refused).
    bool Check() {
        std::lock_guard lock(mutex_);
        // Once stopped, later calls answer true without asking the predicate or the clock again.
        if (stopped_ != TransformOutcome::kDone) return true;
        try {
            if (limits_.cancelled && limits_.cancelled())
                stopped_ = TransformOutcome::kCancelled;
            else if (std::chrono::steady_clock::now() >= deadline_)
                stopped_ = TransformOutcome::kTimedOut;
        } catch (...) {
            stopped_ = TransformOutcome::kCancelled;  // a predicate that fails ends the work too
        }
        if (stopped_ == TransformOutcome::kDone) return false;
        // stopRequested_ is set after stopped_, still under the lock, so lock-free readers see it
        // only once the outcome is recorded.
        stopRequested_.store(true, std::memory_order_relaxed);
        budget_.RefuseFurtherBlocks();
        // atomic_ref is used because the transforming thread reads these limits while another
        // thread may lower them. With a limit of 1, any count already reached, say 10,000, fails
        // the next check.
        if (context_->xpathCtxt != nullptr) std::atomic_ref<unsigned long>(context_->xpathCtxt->opLimit).store(1);
        std::atomic_ref<unsigned long>(context_->opLimit).store(1);
        return true;
    }

    TransformOutcome Stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
    const std::atomic<bool>& StopRequested() const { return stopRequested_; }
    bool OutOfMemory() const { return budget_.Exceeded(); }
    // Instructions seen by the hook; the clock is asked every kCheckInterval of them.
    bool CountCall() { return ++calls_ % kCheckInterval == 0; }

private:
    // The clock and predicate are asked on instructions 256, 512 and so on. Counting on an
    // unsigned value keeps the modulo correct after wrap-around.
    static constexpr unsigned kCheckInterval = 256;
    const TransformLimits& limits_;
    const std::chrono::steady_clock::time_point deadline_;
    xsltTransformContextPtr context_;
    XmlMemoryBudget& budget_;
    unsigned calls_ = 0;  // transforming thread only
    std::mutex mutex_;
    TransformOutcome stopped_ = TransformOutcome::kDone;
    std::atomic<bool> stopRequested_{false};  // stopped_ for readers without the lock
};

// The hook is process-wide, so each thread finds its own guard here. A null pointer outside a
// transformation makes the hook return at once.
thread_local TransformGuard* activeGuard = nullptr;

// The budget and the atomic stop flag are read on every instruction. The locked Check runs only
// when CountCall reaches an interval, because the || chain stops at the first true.
void CheckGuard(xmlNodePtr, xmlNodePtr, xsltTemplatePtr, xsltTransformContextPtr context) {
    TransformGuard* guard = activeGuard;
    if (guard == nullptr || context == nullptr) return;
    // A refused allocation: the library goes on with what it has; nothing of it may count.
    if (guard->OutOfMemory() || guard->StopRequested().load(std::memory_order_relaxed) ||
        (guard->CountCall() && guard->Check()))
        context->state = XSLT_STATE_STOPPED;
}

int NoteCall(xsltTemplatePtr, xmlNodePtr) { return 0; }  // 0: no matching drop call follows
void DropCall() {}

// The callback array is static so that it outlives this call. call_once keeps concurrent
// transformations from installing it twice.
void InstallGuardHook() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        static void* callbacks[3] = {reinterpret_cast<void*>(&CheckGuard), reinterpret_cast<void*>(&NoteCall),
                                     reinterpret_cast<void*>(&DropCall)};
        xsltSetDebuggerCallbacks(3, callbacks);
    });
}

class GuardScope {
public:
    // The outer pointer is saved and restored, so nested scopes on one thread each see their own
    // guard.
    GuardScope(TransformGuard* guard) : outer_(activeGuard) { activeGuard = guard; }
    ~GuardScope() { activeGuard = outer_; }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

private:
    TransformGuard* outer_;
};

// Asks the guard every kPoll until the transformation ends or is stopped: the only way to end an
// XPath evaluation that runs long inside a single instruction.
class TransformWatcher {
public:
    explicit TransformWatcher(TransformGuard& guard) : guard_(guard) {
        try {
            // If the thread cannot start, the transformation runs anyway and relies on the hook's
            // checks alone.
            thread_ = std::thread([this] { Watch(); });
        } catch (const std::exception& e) {
            VLOG_WARN << "[XslDoc::Transform][no watcher thread: " << e.what() << "]";
        }
    }
    // finished_ is set under the lock so that the wait predicate sees it. The join happens before
    // the guard is destroyed, because the watcher is declared after the guard.
    ~TransformWatcher() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    TransformWatcher(const TransformWatcher&) = delete;
    TransformWatcher& operator=(const TransformWatcher&) = delete;

private:
    static constexpr std::chrono::milliseconds kPoll{50};

    void Watch() {
        std::unique_lock lock(mutex_);
        while (!finished_) {
            // The thread wakes every 50 ms, or sooner at the deadline; a deadline 20 ms away is
            // checked after 20 ms.
            const auto wake = std::min(std::chrono::steady_clock::now() + kPoll, guard_.Deadline());
            if (changed_.wait_until(lock, wake, [&] { return finished_; })) return;
            // The lock is released around Check so that the destructor can set finished_ while the
            // guard's mutex is held.
            lock.unlock();
            const bool stopped = guard_.Check();
            lock.lock();
            if (stopped) return;
        }
    }

    TransformGuard& guard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

// These are shared request-wide limits, read and written by any thread under requestLimitsMutex.
std::mutex requestLimitsMutex;
TransformLimits requestLimits;

}  // namespace

TransformLimits RequestTransformLimits() {
    TransformLimits limits;
    {
        std::lock_guard lock(requestLimitsMutex);
        limits = requestLimits;
    }
    // The predicate is attached to each copy, so the cancel flag is always read live, whatever was
    // stored.
    limits.cancelled = [] { return CancelRequested.load(); };
    return limits;
}

void SetRequestTransformLimits(const TransformLimits& limits) {
    std::lock_guard lock(requestLimitsMutex);
    requestLimits = limits;
    // A stored predicate is dropped because RequestTransformLimits always replaces it.
    requestLimits.cancelled = nullptr;
}

std::shared_ptr<XmlDoc> XslDoc::Transform(const std::shared_ptr<XmlDoc>& document,
                                          const std::map<std::string, std::string>& parameters) const {
    return Transform(document, parameters, RequestTransformLimits(), nullptr);
}

std::shared_ptr<XmlDoc> XslDoc::Transform(const std::shared_ptr<XmlDoc>& document,
                                          const std::map<std::string, std::string>& parameters,
                                          const TransformLimits& limits, TransformOutcome* outcome) const {
    TransformOutcome ignored;
    TransformOutcome& result_outcome = outcome != nullptr ? *outcome : ignored;
    // The outcome starts as kFailed, so every early return and throw leaves it at failure.
    result_outcome = TransformOutcome::kFailed;
    RouteXmlErrorsToLog();
    if (stylesheet_ == nullptr)
        throw RuntimeException("XslDoc::Transform: unable to transform because xsl is not valid", 0);
    // libxslt expects name/value pairs followed by a null entry. Two nulls are pushed, and 2n+2
    // slots are reserved. With no parameters, null is passed instead.
    std::vector<const char*> array;
    if (!parameters.empty()) {
        array.reserve(2 * parameters.size() + 2);
        for (const auto& [name, value] : parameters) {
            array.push_back(name.c_str());
            array.push_back(value.c_str());
        }
        array.push_back(nullptr);
        array.push_back(nullptr);
    }
    if (!document || document->GetDoc() == nullptr)
        throw RuntimeException("XslDoc::Transform: unable to transform because doc is not valid", 0);

    xsltTransformContextPtr context = xsltNewTransformContext(stylesheet_, document->GetDoc());
    if (context == nullptr) return nullptr;
    if (!ApplyTransformSecurity(context)) {
        xsltFreeTransformContext(context);
        return nullptr;
    }
    PrepareStoppableCopyOf(context);  // otherwise libxslt's own copy-of, which a stop does not end
    // Each transformation starts its own XPath count. A limit of 0 leaves libxml2 unlimited, which
    // is why the later check requires a nonzero limit.
    if (context->xpathCtxt != nullptr) {
        context->xpathCtxt->opLimit = limits.xpathOperationLimit;
        context->xpathCtxt->opCount = 0;
    }
    InstallGuardHook();
    context->debugStatus = XSLT_DEBUG_RUN;  // the hook runs for this context only
    xmlDocPtr result = nullptr;
    int libraryErrors = 0;
    bool outOfMemory = false;
    TransformOutcome stopped = TransformOutcome::kDone;
    {
        XmlMemoryBudget budget(limits.memoryLimit);
        TransformGuard guard(limits, context, budget);
        if (!guard.Check()) {  // a request cancelled already does not start
            // Destruction runs in reverse order: the watcher is joined first, then the sort,
            // guard, resource and log scopes end. The error count is read before any of them.
            XmlErrorCount errors;
            XmlErrorLogLimit logLimit(kTransformErrorLogLines);
            RestrictedResourceScope scope;
            GuardScope guarding(&guard);
            TransformSortScope sorting(context, guard.StopRequested());
            TransformWatcher watcher(guard);
            result = xsltApplyStylesheetUser(stylesheet_, document->GetDoc(),
                                             array.empty() ? nullptr : array.data(), nullptr, nullptr, context);
            libraryErrors = errors.Errors();
        }
        // Read after the inner scope, once the watcher has joined, so no thread can still change
        // the outcome. The budget is read before it is destroyed.
        stopped = guard.Stopped();
        outOfMemory = budget.Exceeded();
    }
    // The state and the XPath count are taken before the context is freed.
    const xsltTransformState state = context->state;
    const bool xpathLimitReached = context->xpathCtxt != nullptr && limits.xpathOperationLimit != 0 &&
                                   context->xpathCtxt->opCount >= limits.xpathOperationLimit;
    xsltFreeTransformContext(context);
    // A result is kept only when no signal is set. A tree produced alongside one library error is
    // freed and reported as kFailed.
    if (stopped == TransformOutcome::kDone && !outOfMemory && libraryErrors == 0 && state != XSLT_STATE_ERROR &&
        state != XSLT_STATE_STOPPED && result != nullptr) {
        result_outcome = TransformOutcome::kDone;
        return std::make_shared<XmlDoc>(result);
    }
    if (result != nullptr) xmlFreeDoc(result);
    // Memory, XPath and library errors all end as kFailed. Only a guard stop carries its own
    // outcome.
    result_outcome = stopped != TransformOutcome::kDone ? stopped : TransformOutcome::kFailed;
    if (stopped == TransformOutcome::kTimedOut)
        VLOG_ERROR << "XslDoc::Transform: stopped after the time limit of "
                   << std::chrono::duration_cast<std::chrono::seconds>(limits.timeLimit).count() << " s";
    else if (stopped == TransformOutcome::kCancelled)
        VLOG_WARN << "XslDoc::Transform: stopped, the request was cancelled";
    else if (outOfMemory)
        VLOG_ERROR << "XslDoc::Transform: failed, the memory limit of " << (limits.memoryLimit >> 20)
                   << " MiB was reached";
    else if (xpathLimitReached)
        VLOG_ERROR << "XslDoc::Transform: failed, the XPath operation limit of " << limits.xpathOperationLimit
                   << " was reached";
    else if (libraryErrors > 0)
        VLOG_ERROR << "XslDoc::Transform: failed, the library reported " << libraryErrors << " error(s)";
    return nullptr;
}

// ---- QuoteParam

std::string QuoteParam(const std::string& value) {
    // Text without an apostrophe becomes 'text'; text with one but no double quote becomes "it's".
    if (value.find('\'') == std::string::npos) return "'" + value + "'";
    if (value.find('"') == std::string::npos) return "\"" + value + "\"";
    // Text with both kinds of quote is built as a concat. For example, it's "x" gives concat('it',
    // "'", 's "x"').
    std::string expression = "concat('";
    for (char c : value) {
        if (c == '\'')
            expression += "', \"'\", '";
        else
            expression += c;
    }
    expression += "')";
    return expression;
}

}  // namespace velnor::zelvik
