#pragma once
// xsl:copy-of that a stop ends while it copies. libxslt copies a whole tree inside one
// instruction, which nothing interrupts; only a refused block ends it. Refusing blocks anywhere
// else crashes libxml2 (an XPath evaluation whose context cannot be made), so the copy-of
// evaluates its expression first, as libxslt does, and only then copies inside an
// XmlRefusableWork.
#include <libxslt/xsltInternals.h>

namespace velnor::zelvik {

// Replaces libxslt's xsl:copy-of in the compiled stylesheet and its imports. A transformation
// that was not prepared copies with libxslt's own.
void UseStoppableCopyOf(xsltStylesheetPtr stylesheet);

// Prepares a transformation for the replaced xsl:copy-of; false when it could not be.
bool PrepareStoppableCopyOf(xsltTransformContextPtr context);

}  // namespace velnor::zelvik
