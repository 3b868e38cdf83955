// The text of a transformation's result made within a size limit: byte for byte what
// ToString gives, or nothing once it would pass the limit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "xml_doc.h"
#include "xml_result_text.h"

namespace {

using velnor::zelvik::SerializeWithinLimit;
using velnor::zelvik::XmlDoc;
using velnor::zelvik::XslDoc;

// A run of 'x' characters of the chosen size, for one large text node.
std::string Big(size_t bytes) { return std::string(bytes, 'x'); }

// Latin-1 text as UTF-16LE with its byte order mark.
std::string Utf16(const std::string& latin1) {
    // The bytes FF FE mark little-endian. Each Latin-1 character followed by a zero byte is its
    // UTF-16LE unit, since Latin-1 matches the first 256 code points.
    std::string out = "\xff\xfe";
    for (const char c : latin1) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST(SerializeWithinLimit, SameTextAsToStringForEachEncoding) {
    const std::vector<std::string> texts = {
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a b=\"&amp;\">caf\xc3\xa9 &#x1F600;<!-- c --><![CDATA[<x>]]></a>",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>caf\xe9 \xe4</a>",
        Utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<a>caf\xe9</a>"),  // a text with zero bytes
        "<a>" + Big(100000) + "</a>",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        XmlDoc document(text);
        const std::string whole = document.ToString(nullptr);
        ASSERT_FALSE(whole.empty());
        std::string made;
        // The limit is inclusive: exactly the full size succeeds, and one byte less fails and
        // leaves the output empty.
        ASSERT_TRUE(SerializeWithinLimit(document, whole.size(), &made));
        EXPECT_EQ(made, whole);
        EXPECT_FALSE(SerializeWithinLimit(document, whole.size() - 1, &made));
        EXPECT_TRUE(made.empty());
    }
    std::string made = "left over";
    // Unparsable text gives no document; the call still succeeds, with an empty result that
    // replaces what the string held.
    EXPECT_TRUE(SerializeWithinLimit(XmlDoc(std::string("not xml")), 100, &made));
    EXPECT_EQ(made, "");
}

TEST(SerializeWithinLimit, TransformationResultAsToStringGivesIt) {
    XslDoc stylesheet(
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"xml\" encoding=\"ISO-8859-1\" indent=\"yes\"/>"
        "<xsl:template match=\"/\"><out n=\"1\"><xsl:copy-of select=\"/\"/>\xc3\xa4</out></xsl:template>"
        "</xsl:stylesheet>");
    auto input = std::make_shared<XmlDoc>(std::string("<in><x>caf\xc3\xa9</x></in>"));
    auto result = stylesheet.Transform(input, {});
    ASSERT_TRUE(result && result->GetDoc());
    const std::string whole = result->ToString(nullptr);
    std::string made;
    // The result uses the stylesheet's ISO-8859-1 output and indentation; under a 1 MiB limit it
    // must still match ToString byte for byte.
    ASSERT_TRUE(SerializeWithinLimit(*result, 1 << 20, &made));
    EXPECT_EQ(made, whole);
}

}  // namespace
