// Parse, validate, transform and serialise an invoice through XmlDoc/XsdDoc/XslDoc, against the
// same libxml2/libxslt calls made directly (the floor). The schema and the stylesheet are compiled
// once. Prints the ratio ours/floor per invoice size at the end.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <libxslt/transform.h>
#include <libxslt/xsltutils.h>

#include "xml_doc.h"

namespace {

using velnor::zelvik::QuoteParam;
using velnor::zelvik::XmlDoc;
using velnor::zelvik::XsdDoc;
using velnor::zelvik::XslDoc;

std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(ZELVIK_SOURCE_DIR) + "/tests/fixtures/xml/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixture invoice with as many service lines as bring it to about the given size.
std::string InvoiceOfSize(size_t bytes) {
    const std::string base = ReadFixture("valid.xml");
    const std::string open = "<inv:services>";
    // The generated lines replace everything between the opening and closing services tags,
    // including the fixture's own service lines.
    const size_t start = base.find(open) + open.size();
    const size_t end = base.find("</inv:services>");
    std::string services;
    // The size test counts the whole fixture, including the part that is replaced, so the result
    // only approximates the requested size.
    for (int line = 1; base.size() + services.size() < bytes; ++line) {
        services += "\n    <inv:service line=\"" + std::to_string(line) +
                    "\"><inv:code>00.0010</inv:code><inv:text>Konsultation, erste 5 Min.</inv:text>"
                    "<inv:date>2015-05-20</inv:date><inv:quantity>1</inv:quantity><inv:amount>17.76</inv:amount>"
                    "</inv:service>";
    }
    return base.substr(0, start) + services + "\n  " + base.substr(end);
}

// Each size is generated once and kept, so fixture reading and string building stay out of the
// timed loops.
const std::string& Invoice(int64_t size) {
    static std::map<int64_t, std::string> invoices;
    auto& text = invoices[size];
    if (text.empty()) text = InvoiceOfSize(static_cast<size_t>(size));
    return text;
}

// These are the stylesheet parameters. Both sides quote them with QuoteParam, so they pass
// identical values.
const std::map<std::string, std::string> kValues = {{"libVersion", "3.1.4"},
                                                    {"machineID", "0F8E1122-3344-5566-7788-99AABBCCDDEE"},
                                                    {"rcpt", "7601000000028"},
                                                    {"filename", "O'Neill 2015.xml"},
                                                    {"ruleName", "rule-450"}};

// This discards libxml2 and libxslt generic error messages. main installs it so that no messages
// are printed during timing.
void Quiet(void*, const char*, ...) {}

void BM_Floor(benchmark::State& state) {
    const std::string& text = Invoice(state.range(0));
    const std::string schemaText = ReadFixture("invoice.xsd");
    const std::string styleText = ReadFixture("anonymise.xsl");
    // The schema and the stylesheet are compiled once, before the timed loop, and freed after it.
    // This matches the compiled-once objects on our side.
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewMemParserCtxt(schemaText.data(), static_cast<int>(schemaText.size()));
    xmlSchemaPtr schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    // The parsed stylesheet document passes to the stylesheet, and xsltFreeStylesheet releases it
    // with it.
    xsltStylesheetPtr style = xsltParseStylesheetDoc(
        xmlReadMemory(styleText.data(), static_cast<int>(styleText.size()), nullptr, nullptr, 16398));
    std::map<std::string, std::string> quoted;
    for (const auto& [name, value] : kValues) quoted[name] = QuoteParam(value);
    // libxslt takes parameters as a flat array of name and value pairs ending in a null pointer.
    // The quoted strings must outlive the loop, because only their c_str pointers are stored.
    std::vector<const char*> params;
    for (const auto& [name, value] : quoted) {
        params.push_back(name.c_str());
        params.push_back(value.c_str());
    }
    params.push_back(nullptr);
    params.push_back(nullptr);
    // This holds the output size of the last iteration. It is reported as a counter so the two
    // sides can be checked for producing output of the same size.
    size_t outBytes = 0;
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
        xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
        xmlSchemaSetValidStructuredErrors(valid, nullptr, nullptr);
        // The verdict does not change the flow: the transform runs whether or not the invoice is
        // valid. The verdict is kept only so validation is not optimised away.
        int verdict = xmlSchemaValidateDoc(valid, doc);
        xmlSchemaFreeValidCtxt(valid);
        xsltTransformContextPtr context = xsltNewTransformContext(style, doc);
        xmlDocPtr result = xsltApplyStylesheetUser(style, doc, params.data(), nullptr, nullptr, context);
        xsltFreeTransformContext(context);
        xmlChar* buffer = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(result, &buffer, &size, nullptr);
        std::string out(reinterpret_cast<char*>(buffer), static_cast<size_t>(size));
        xmlFree(buffer);
        xmlFreeDoc(result);
        xmlFreeDoc(doc);
        outBytes = out.size();
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["out_bytes"] = static_cast<double>(outBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    xsltFreeStylesheet(style);
    xmlSchemaFree(schema);
}

// Schema and stylesheet are built outside the loop as on the floor side. Parameter quoting,
// however, happens inside the loop and so is part of our timed cost.
void BM_Ours(benchmark::State& state) {
    const std::string& text = Invoice(state.range(0));
    XsdDoc schema(ReadFixture("invoice.xsd"));
    XslDoc style(ReadFixture("anonymise.xsl"));
    size_t outBytes = 0;
    for (auto _ : state) {
        std::map<std::string, std::string> parameters;
        for (const auto& [name, value] : kValues) parameters[name] = QuoteParam(value);
        // The document is held by a shared pointer because Validate and Transform both take it.
        auto doc = std::make_shared<XmlDoc>(text);
        bool valid = schema.Validate(doc);
        auto result = style.Transform(doc, parameters);
        std::string out = result->ToString(nullptr);
        outBytes = out.size();
        benchmark::DoNotOptimize(valid);
    }
    state.counters["out_bytes"] = static_cast<double>(outBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

double Minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

// Registered in pairs so that both sides of a size run close together.
void Register() {
    // The two invoice sizes are about 4 KB and 70 KB. Each size also forms the argument string the
    // reporter pairs on.
    for (int64_t size : {4 * 1024, 70 * 1024}) {
        benchmark::RegisterBenchmark("BM_Floor", BM_Floor)->Arg(size)->ComputeStatistics("min", Minimum);
        benchmark::RegisterBenchmark("BM_Ours", BM_Ours)->Arg(size)->ComputeStatistics("min", Minimum);
    }
}

// Keeps the per-size minimum CPU time of each side to print the ratio.

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    // Library error output is silenced before any parsing happens.
    xmlSetGenericErrorFunc(nullptr, Quiet);
    xsltSetGenericErrorFunc(nullptr, Quiet);
    benchsupport::InitializeForNoisyMachine(argc, argv);
    Register();
    benchsupport::MinimumReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ForEachPair([](const std::string& size, double floor, double ours) {
        // Here the ratio is ours/floor, so above 1 means ours is slower. A ratio of 1.05 prints as
        // +5.0 %.
        std::printf("ratio ours/floor, invoice of %s bytes: %.3f (%+.1f %%)\n", size.c_str(), ours / floor,
                    100.0 * (ours / floor - 1.0));
    });
    benchmark::Shutdown();
    return 0;
}
