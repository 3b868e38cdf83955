#pragma once
// The key values of one invoice, read from the keys document that the duplicate_check stylesheet
// makes of it.
#include <memory>
#include <string>

#include <libxml/parser.h>

namespace velnor::zelvik {

class SimpleInvoice {
public:
    SimpleInvoice() = default;
    virtual ~SimpleInvoice() = default;

    void SetId(const std::string& value) { id_ = value; }
    void SetAmount(const std::string& value) { amount_ = value; }
    void SetTimestamp(const std::string& value) { timestamp_ = value; }
    void SetDateEnd(const std::string& value) { dateEnd_ = value; }
    void SetEsr(const std::string& value) { esr_ = value; }
    void SetEan(const std::string& value) { ean_ = value; }
    void SetZsr(const std::string& value) { zsr_ = value; }
    void SetStorno(bool value) { storno_ = value; }

    std::string GetId() const { return id_; }
    std::string GetAmount() const { return amount_; }
    std::string GetTimestamp() const { return timestamp_; }
    std::string GetDateEnd() const { return dateEnd_; }
    std::string GetEsr() const { return esr_; }
    std::string GetEan() const { return ean_; }
    std::string GetZsr() const { return zsr_; }
    bool IsStorno() const { return storno_; }

    // "SimpleInvoice:\n" and one tab-indented line per field.
    std::string ToString() const;

private:
    std::string id_;
    std::string amount_;
    std::string timestamp_;
    std::string dateEnd_;
    std::string esr_;
    std::string ean_;
    std::string zsr_;
    bool storno_ = false;
};

// SAX reader of a keys document: a "keys" element holding ID, Timestamp, Amount, DateEnd, ESR,
// EAN, ZSR and isAnnulment, matched by local name.
class SimpleInvoiceXmlParser {
public:
    SimpleInvoiceXmlParser();
    virtual ~SimpleInvoiceXmlParser() = default;
    SimpleInvoiceXmlParser(const SimpleInvoiceXmlParser&) = delete;
    SimpleInvoiceXmlParser& operator=(const SimpleInvoiceXmlParser&) = delete;

    // The invoice read from text (up to its first zero byte); empty when the text does not parse.
    std::shared_ptr<SimpleInvoice> Parse(const std::string& text);

    // The storno value of an isAnnulment text.
    static bool ParseStorno(std::string text);

private:
    static void OnStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                               int namespaceCount, const xmlChar** namespaces, int attributeCount,
                               int defaultedCount, const xmlChar** attributes);
    static void OnEndElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri);
    static void OnCharacters(void* context, const xmlChar* characters, int length);

    bool insideKeys_ = false;
    std::string text_;
    xmlSAXHandler handler_;
    std::shared_ptr<SimpleInvoice> invoice_;
};

}  // namespace velnor::zelvik
