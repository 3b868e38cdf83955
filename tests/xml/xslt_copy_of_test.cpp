// xsl:copy-of copies as xsltproc's does, whatever its expression gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/xsltproc_peer.h"
#include "xml_doc.h"

using namespace velnor::zelvik;
using namespace testsupport;

namespace {

// The input gives copy-of every kind of node to copy: a namespace declaration, attributes on the
// root and a prefixed one on the first e, a comment, a processing instruction, nested elements, an
// element in the urn:q namespace and bare text.
const char kInput[] =
    "<?xml version=\"1.0\"?><r xmlns:q=\"urn:q\" a=\"1\"><!-- c --><?pi data?>"
    "<e id=\"x\" q:b=\"2\">one<s>two</s></e><e id=\"y\">three</e><q:f>four</q:f>text</r>";

// Prefix p is bound to the input's urn:q, so p:f names q:f under another prefix; x is libxslt's
// namespace for node-set, and both are excluded so out carries no declarations for them.
std::string Stylesheet(const std::string& body) {
    return "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
           " xmlns:p=\"urn:q\" xmlns:x=\"http://xmlsoft.org/XSLT/namespace\" exclude-result-prefixes=\"p x\">"
           "<xsl:key name=\"byId\" match=\"e\" use=\"@id\"/>"
           "<xsl:variable name=\"global\"><g n=\"1\">global</g></xsl:variable>"
           "<xsl:template match=\"/\"><out>" + body + "</out></xsl:template></xsl:stylesheet>";
}

}  // namespace

TEST(XsltCopyOf, CopiesAsXsltproc) {
    // The bodies cover empty and non-empty node sets, attributes, namespace nodes, strings,
    // numbers, booleans, result tree fragments, keys, sorted iteration, attribute and comment
    // content, and the stylesheet itself through document('').
    const std::vector<std::string> bodies = {
        "<xsl:copy-of select=\"/\"/>",
        "<xsl:copy-of select=\"/r/node()\"/>",
        "<xsl:copy-of select=\"//e\"/>",
        "<xsl:copy-of select=\"//e[last()] | //s\"/>",
        "<xsl:copy-of select=\"//nothing\"/>",
        "<o><xsl:copy-of select=\"/r/@* | //e/@*\"/></o>",
        "<o a=\"old\"><xsl:copy-of select=\"/r/@a\"/></o>",
        "<o><xsl:copy-of select=\"/r/namespace::*\"/></o>",
        "<xsl:copy-of select=\"p:f\"/><xsl:copy-of select=\"/r/p:f\"/>",
        "<xsl:copy-of select=\"'a string'\"/>|<xsl:copy-of select=\"1 div 3\"/>|<xsl:copy-of select=\"1 = 1\"/>",
        "<xsl:copy-of select=\"''\"/>",
        "<xsl:copy-of select=\"$global\"/>",
        "<xsl:variable name=\"local\"><l><xsl:copy-of select=\"//s\"/></l>tail</xsl:variable>"
        "<xsl:copy-of select=\"$local\"/><xsl:copy-of select=\"x:node-set($local)/l\"/>",
        "<xsl:copy-of select=\"key('byId', 'y')\"/>",
        "<xsl:for-each select=\"//e\"><xsl:sort select=\"@id\" order=\"descending\"/>"
        "<w><xsl:copy-of select=\"current()/@id\"/><xsl:copy-of select=\".\"/>[<xsl:copy-of select=\"position()\"/>]</w></xsl:for-each>",
        "<o><xsl:attribute name=\"v\"><xsl:copy-of select=\"//s\"/></xsl:attribute></o>",
        "<xsl:comment><xsl:copy-of select=\"'in a comment'\"/></xsl:comment>",
        "<xsl:copy-of select=\"document('')/*/xsl:key\"/>",
    };
    TempDir dir;
    // Each body is compared with xsltproc on the same input in one shared folder; the trace names
    // the failing body.
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        xsltproctest::ExpectAsXsltproc(dir, Stylesheet(body), kInput);
    }
}

TEST(XsltCopyOf, AnExpressionInErrorFailsTheTransformation) {
    // An undefined variable, an unknown function and an unfinished expression.
    for (const char* select : {"$undefined", "unknown-function()", "1 +"}) {
        SCOPED_TRACE(select);
        std::string stylesheet = Stylesheet(std::string("<xsl:copy-of select=\"") + select + "\"/>");
        // Either refusal passes: a throw when compiled, or no result when run; only a produced
        // document fails the test.
        try {
            XslDoc xsl(stylesheet);
            EXPECT_EQ(xsl.Transform(std::make_shared<XmlDoc>(kInput), {}), nullptr);
        } catch (const std::exception&) {
            // refused when compiled
        }
    }
}
