/*
 * Reads a keys XML document into a SimpleInvoice through libxml2's SAX2 callbacks, and formats an
 * invoice as text. Parse hands the text and the parser object to libxml2, which calls
 * OnStartElement, OnCharacters and OnEndElement in document order. Characters are gathered in
 * text_ only while insideKeys_ is set, and each closing field element passes them to the matching
 * setter of invoice_. A failed parse drops invoice_, so the next Parse starts a fresh invoice.
 * After a successful parse the same object is refilled, so a caller still holding the earlier
 * result sees it change.
 */
#include "invoice_keys.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/common/string_util.h"
#include "xml_error_log.h"

namespace velnor::zelvik {

std::string SimpleInvoice::ToString() const {
    std::string out = "SimpleInvoice:\n";
    out += "\tID       : " + id_ + "\n";
    out += "\tAmount   : " + amount_ + "\n";
    out += "\tTimestamp: " + timestamp_ + "\n";
    out += "\tDate_End : " + dateEnd_ + "\n";
    out += "\tesr      : " + esr_ + "\n";
    out += "\tean      : " + ean_ + "\n";
    out += "\tzsr      : " + zsr_ + "\n";
    out += std::string("\tstorno   : ") + (storno_ ? "true" : "false") + "\n";
    return out;
}

namespace {

// libxml2's warnings and errors of a keys text go to the program log.
void PrintLibraryMessage(void* context, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Messages longer than the buffer are cut off by vsnprintf; passing the result through "%s"
    // keeps a percent sign in libxml2's text from being read as a directive.
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    LogXmlMessage(context, "%s", buffer);
}

bool Is(const xmlChar* name, const char* expected) {
    return std::strcmp(reinterpret_cast<const char*>(name), expected) == 0;
}

bool IsFieldName(const xmlChar* name) {
    // These are the names OnEndElement dispatches on; a name added here also needs a branch there.
    static const char* const kFields[] = {"ID", "Timestamp", "Amount", "DateEnd", "ESR", "EAN", "ZSR", "isAnnulment"};
    for (const char* field : kFields)
        if (Is(name, field)) return true;
    return false;
}

}  // namespace

SimpleInvoiceXmlParser::SimpleInvoiceXmlParser() : invoice_(std::make_shared<SimpleInvoice>()) {
    // Zeroing leaves every unset callback null, which libxml2 skips; the SAX2 magic value makes it
    // call the namespace-aware startElementNs and endElementNs.
    std::memset(&handler_, 0, sizeof handler_);
    handler_.initialized = XML_SAX2_MAGIC;
    handler_.startElementNs = &SimpleInvoiceXmlParser::OnStartElement;
    handler_.endElementNs = &SimpleInvoiceXmlParser::OnEndElement;
    handler_.characters = &SimpleInvoiceXmlParser::OnCharacters;
    handler_.warning = &PrintLibraryMessage;
    handler_.error = &PrintLibraryMessage;
}

std::shared_ptr<SimpleInvoice> SimpleInvoiceXmlParser::Parse(const std::string& text) {
    insideKeys_ = false;
    text_.clear();
    // A parser whose earlier text failed reads into a fresh invoice.
    if (!invoice_) invoice_ = std::make_shared<SimpleInvoice>();
    const xmlChar* bytes = reinterpret_cast<const xmlChar*>(text.c_str());
    // A document that parses but holds no keys element still yields an invoice, with every field
    // empty.
    int result = xmlSAXUserParseMemory(&handler_, this, text.c_str(), xmlStrlen(bytes));
    if (result != 0) invoice_.reset();
    return invoice_;
}

bool SimpleInvoiceXmlParser::ParseStorno(std::string text) {
    // Example: " TRUE\n" loses its newline, is trimmed and lowercased to "true"; "yes" and "" fall
    // through to strtol, which reads 0, so false.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    velnor::common::Trim(text);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "false") return false;
    if (text == "true") return true;
    // A number that reads as 1 ("1", "01", "1.0"); strtol so that huge numbers do not wrap to 1.
    return std::strtol(text.c_str(), nullptr, 10) == 1;
}

void SimpleInvoiceXmlParser::OnStartElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar*,
                                            int, const xmlChar**, int, int, const xmlChar**) {
    auto* self = static_cast<SimpleInvoiceXmlParser*>(context);
    if (Is(localName, "keys"))
        self->insideKeys_ = true;
    else if (IsFieldName(localName))
        self->text_.clear();
}

void SimpleInvoiceXmlParser::OnEndElement(void* context, const xmlChar* localName, const xmlChar*, const xmlChar*) {
    auto* self = static_cast<SimpleInvoiceXmlParser*>(context);
    SimpleInvoice& invoice = *self->invoice_;
    const std::string& text = self->text_;
    if (Is(localName, "keys"))
        self->insideKeys_ = false;
    else if (Is(localName, "ID"))
        invoice.SetId(text);
    else if (Is(localName, "Timestamp"))
        invoice.SetTimestamp(text);
    else if (Is(localName, "Amount"))
        invoice.SetAmount(text);
    else if (Is(localName, "DateEnd"))
        invoice.SetDateEnd(text);
    else if (Is(localName, "ESR"))
        invoice.SetEsr(text);
    else if (Is(localName, "EAN"))
        invoice.SetEan(text);
    else if (Is(localName, "ZSR"))
        invoice.SetZsr(text);
    else if (Is(localName, "isAnnulment"))
        invoice.SetStorno(ParseStorno(text));
    // Cleared after every closing tag, unknown ones too: for <ID>12<x>3</x>4</ID> the ID gets "4",
    // because "123" was gathered and then emptied at </x>.
    self->text_.clear();
}

void SimpleInvoiceXmlParser::OnCharacters(void* context, const xmlChar* characters, int length) {
    auto* self = static_cast<SimpleInvoiceXmlParser*>(context);
    // Appended, because libxml2 may split one element's text over several calls.
    if (self->insideKeys_ && length > 0) self->text_.append(reinterpret_cast<const char*>(characters), length);
}

}  // namespace velnor::zelvik
