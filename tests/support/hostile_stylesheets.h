#pragma once
// Stylesheets that a hostile trust center could serve: each grows or runs without end unless a
// limit of the transformation stops it.
#include <string>
#include <vector>

namespace hostiletest {

inline const char kXslHead[] = "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
                               "<xsl:template match=\"/\">";
inline const char kXslTail[] = "</xsl:template></xsl:stylesheet>";

// A string doubled 40 times: a terabyte.
inline std::string StringDoubling() {
    std::string body = "<xsl:variable name=\"v0\" select=\"'0123456789abcdef'\"/>";
    for (int i = 1; i <= 40; ++i)
        body += "<xsl:variable name=\"v" + std::to_string(i) + "\" select=\"concat($v" + std::to_string(i - 1) +
                ", $v" + std::to_string(i - 1) + ")\"/>";
    return std::string(kXslHead) + body + "<out><xsl:value-of select=\"string-length($v40)\"/></out>" + kXslTail;
}

// A tree fragment of two nodes copied into one of twice its size 40 times: 2^41 nodes.
inline std::string NodeSetExplosion() {
    std::string body = "<xsl:variable name=\"t0\"><n/><n/></xsl:variable>";
    for (int i = 1; i <= 40; ++i)
        body += "<xsl:variable name=\"t" + std::to_string(i) + "\"><xsl:copy-of select=\"$t" + std::to_string(i - 1) +
                "\"/><xsl:copy-of select=\"$t" + std::to_string(i - 1) + "\"/></xsl:variable>";
    return std::string(kXslHead) + body + "<out><xsl:value-of select=\"count($t40)\"/></out>" + kXslTail;
}

// One XPath expression with eight nested counts over every node: (nodes)^8 steps, one instruction.
inline std::string NestedCount() {
    std::string expression = "count(//node())";
    for (int i = 0; i < 7; ++i) expression = "count(//node()[" + expression + " &gt; 0])";
    return std::string(kXslHead) + "<out><xsl:value-of select=\"" + expression + "\"/></out>" + kXslTail;
}

struct Hostile {
    const char* label;
    std::string stylesheet;
};

inline std::vector<Hostile> HostileStylesheets() {
    return {{"string doubling", StringDoubling()},
            {"node-set explosion", NodeSetExplosion()},
            {"nested-count XPath", NestedCount()}};
}

}  // namespace hostiletest
