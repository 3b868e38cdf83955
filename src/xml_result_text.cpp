#include "xml_result_text.h"

#include <libxml/encoding.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include "xml_doc.h"

namespace velnor::zelvik {

namespace {

struct LimitedSink {
    std::string* text;
    size_t limit;
    bool exceeded = false;
};

// libxml2's output callback: a refused chunk puts the output buffer in error, and the rest of
// the document is walked without being written.
int WriteWithinLimit(void* context, const char* bytes, int length) {
    auto* sink = static_cast<LimitedSink*>(context);
    if (length < 0 || static_cast<size_t>(length) > sink->limit - sink->text->size()) {
        sink->exceeded = true;
        return -1;
    }
    try {
        sink->text->append(bytes, static_cast<size_t>(length));
    } catch (...) {
        // Out of memory: the output fails, nothing is thrown through libxml2.
        sink->exceeded = true;
        return -1;
    }
    return length;
}

int CloseSink(void*) { return 0; }

}  // namespace

bool SerializeWithinLimit(const XmlDoc& document, size_t limit, std::string* text) {
    text->clear();
    xmlDocPtr doc = document.GetDoc();
    if (doc == nullptr) return true;
    const char* encoding = reinterpret_cast<const char*>(doc->encoding);
    xmlCharEncodingHandlerPtr encoder = nullptr;
    if (encoding != nullptr) {
        encoder = xmlFindCharEncodingHandler(encoding);
        if (encoder == nullptr) return true;  // no text, as ToString gives none
    }
    LimitedSink sink{text, limit};
    xmlOutputBufferPtr output = xmlOutputBufferCreateIO(&WriteWithinLimit, &CloseSink, &sink, encoder);
    if (output == nullptr) return true;
    (void)xmlSaveFormatFileTo(output, doc, encoding, 0);  // closes output
    if (!sink.exceeded) return true;
    std::string().swap(*text);
    return false;
}

}  // namespace velnor::zelvik
