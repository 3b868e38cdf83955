// The four steps of an automatic run over the fixture invoices against the simulated HIN Client and
// trust center: every invoice reaches the trust center exactly once, also when the same invoices
// come in again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.h"
#include "crypto_test_support.h"
#include "duplicate_log.h"
#include "http_client.h"
#include "rule.h"
#include "step_fixture.h"
#include "step_semaphore.h"
#include "xml_doc.h"
#include "zelvik.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// The trust center's envelope at the end of every chain: the submission for its recipients.
const char kEnvelope[] = R"xsl(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:zelvik="urn:zelvik:fixture:datatransfer">
  <xsl:param name="rcpt"/>
  <xsl:param name="filename"/>
  <xsl:template match="/">
    <zelvik:datatransfer rcpt="{$rcpt}" file="{$filename}"><xsl:copy-of select="/*"/></zelvik:datatransfer>
  </xsl:template>
</xsl:stylesheet>)xsl";

// The keys of an invoice wherever it lies: in the invoice as read and in the envelope.
const char kKeys[] = R"xsl(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/">
    <xsl:variable name="invoice" select="(//*[local-name()='invoice'])[1]"/>
    <xsl:variable name="biller" select="(//*[local-name()='biller'])[1]"/>
    <keys>
      <ID><xsl:value-of select="$invoice/@id"/></ID>
      <Timestamp><xsl:value-of select="$invoice/@timestamp"/></Timestamp>
      <Amount><xsl:value-of select="$invoice/@amount"/></Amount>
      <EAN><xsl:value-of select="$biller/@ean"/></EAN>
      <ZSR><xsl:value-of select="$biller/@zsr"/></ZSR>
      <isAnnulment>0</isAnnulment>
    </keys>
  </xsl:template>
</xsl:stylesheet>)xsl";

std::shared_ptr<Transformer> Stylesheet(const std::string& name, const char* text) {
    auto transformer = std::make_shared<Transformer>();
    transformer->SetName(name);
    transformer->SetDocument(std::make_shared<XslDoc>(text));
    return transformer;
}

std::string Documents(const StepFixture& f) {
    HttpClient client;
    client.Get(f.center->Url("/_sim/documents"));
    return client.GetBody();
}

void RunPipeline(StepFixture& f) {
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    PipelineMode = true;
    f.engine->Read();
    f.engine->Validate();
    f.engine->Transform();
    f.engine->Send();
    PipelineMode = false;
    semaphore->SetGreen();  // what the request's worker does after its last step
}

TEST(Pipeline, EveryFixtureInvoiceReachesTheTrustCenterExactlyOnce) {
    StepFixture f;
    const auto& credentials = cryptotest::Credentials();
    f.StartPeers(std::vector<std::pair<std::string, std::string>>{{"tcnord1", credentials.a.certificate},
                                                                  {"tcnord2", credentials.b.certificate}});
    // Recipient lists as trust centers write them: no blanks or hyphens.
    f.config->GetTrustCenter()->SetRcpt("tcnord1,tcnord2");
    for (const auto& rule : f.config->GetRules()) {
        rule->AddTransformer(Stylesheet("envelope.xsl", kEnvelope));
        rule->set_duplicate_check_transformer(Stylesheet("keys_anywhere.xsl", kKeys));
    }
    auto duplicates = std::make_shared<DuplicateLog>(f.config->GetDuplicateLogPath());
    duplicates->Load();
    f.engine->SetDuplicateLog(duplicates);
    f.config->SetZsrDownFilter("*");
    f.center->Configure(R"({"responses": {"R-2024-0001.answer": "<answer/>"}})");

    const std::vector<std::string> names = {"invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"};
    for (const std::string& name : names) WriteFileBytes(f.invoices + "/" + name, Invoice(name));
    WriteFileBytes(f.invoices + "/letter.xml", "<letter/>");
    RunPipeline(f);

    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.config->GetArchiveDir().ToString()), ElementsAre("invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"));
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("letter.xml"));
    EXPECT_EQ(Documents(f), R"(["document-1.xml", "document-2.xml", "document-3.xml"])");
    std::string sent;
    for (int n = 1; n <= 3; ++n) {
        const std::string document = f.center->StoredDocument(n);
        EXPECT_THAT(document, HasSubstr("rcpt=\"tcnord1,tcnord2\""));
        sent += document;
    }
    for (const std::string& name : names) EXPECT_THAT(sent, HasSubstr("file=\"" + name + "\""));
    EXPECT_EQ(duplicates->Size(), 3u);
    EXPECT_THAT(StepFixture::Files(f.work + "/responses"), ElementsAre("R-2024-0001.xml"));
    const auto ends = f.WithCode(1);
    ASSERT_EQ(ends.size(), 5u);  // four steps and the response download
    EXPECT_EQ(ends[3].message, "Empfang abgeschlossen");
    EXPECT_EQ(ends[4].message, "Senden/Empfangen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");

    // The same invoices once more: refused as duplicates, nothing is sent again.
    for (const std::string& name : names) WriteFileBytes(f.invoices + "/" + name, Invoice(name));
    f.sink->Clear();
    RunPipeline(f);
    EXPECT_EQ(Documents(f), R"(["document-1.xml", "document-2.xml", "document-3.xml"])");
    EXPECT_EQ(f.WithCode(12).size(), 3u);
    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
}

// An invoice as practice software writes it (ISO-8859-1) with an attachment of 11 MB in base64, one
// text node above libxml2's default limit: valid by xmllint's schema check, and read, validated,
// transformed and sent like any other.
TEST(Pipeline, AnInvoiceWithAnAttachmentAboveTenMegabytesIsSentWhole) {
    StepFixture f;
    const auto& credentials = cryptotest::Credentials();
    f.StartPeers(std::vector<std::pair<std::string, std::string>>{{"tcnord1", credentials.a.certificate},
                                                                  {"tcnord2", credentials.b.certificate}});
    f.config->GetTrustCenter()->SetRcpt("tcnord1,tcnord2");
    for (const auto& rule : f.config->GetRules()) {
        rule->AddTransformer(Stylesheet("envelope.xsl", kEnvelope));
        rule->set_duplicate_check_transformer(Stylesheet("keys_anywhere.xsl", kKeys));
    }
    auto duplicates = std::make_shared<DuplicateLog>(f.config->GetDuplicateLogPath());
    duplicates->Load();
    f.engine->SetDuplicateLog(duplicates);

    std::string attachment;
    const std::string line = "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFIvRmlsdGVyIC9GbGF0ZURlY29k\n";
    while (attachment.size() < 11 * 1000 * 1000) attachment += line;
    std::string invoice = Invoice("invoice_v1.xml");
    invoice.replace(invoice.find("UTF-8"), 5, "ISO-8859-1");
    invoice.replace(invoice.find("</request>"), 10, "  <attachment>" + attachment + "</attachment>\n</request>");
    WriteFileBytes(f.invoices + "/attached.xml", invoice);
    const int lint = std::system(("xmllint --huge --noout --schema '" +
                                  testsupport::SourcePath("tests/fixtures/config/package/invoice_v1.xsd") + "' '" +
                                  f.invoices + "/attached.xml' 2>/dev/null").c_str());
    ASSERT_EQ(lint, 0) << "the fixture is not schema-valid";
    RunPipeline(f);

    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.config->GetArchiveDir().ToString()), ElementsAre("attached.xml"));
    ASSERT_EQ(Documents(f), R"(["document-1.xml"])");
    const std::string sent = f.center->StoredDocument(1);
    EXPECT_THAT(sent, HasSubstr("<attachment>" + attachment + "</attachment>"));
    EXPECT_EQ(duplicates->Size(), 1u);
}

}  // namespace
