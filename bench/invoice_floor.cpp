// The library floor of a whole run: for each invoice file what the steps do to it through the
// project's classes, without files moved, events or the network: parse, select the rule, validate
// against its schemas, read the duplicate-check keys, transform through the rule's chain (the last
// stylesheet encrypts for the trust center's recipients) and serialise the result.
//
//   bench_invoice_floor ZK_FOLDER [--repeat N] FILE...
//
// ZK_FOLDER is what the trust center serves: config/zelvik.xml, schemas/zelvik.xsd, zk-schemas.zip
// and certs/<recipient>.crt. Prints "floor_library invoices=N cpu_s=S wall_s=W per_s=R B" (R from
// CPU time; best_round_per_s from the fastest of the --repeat rounds) and exits non-zero when an invoice fails a step.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxslt/xsltutils.h>

#include "common/exception.h"
#include "bench_support.h"
#include "config.h"
#include "platform/heap.h"
#include "log/log.h"
#include "config_loader.h"
#include "invoice_keys.h"
#include "rule.h"
#include "smime_crypto.h"
#include "xml_doc.h"
#include "xslt_function.h"
#include "zip_config_loader.h"

namespace {

using namespace velnor::zelvik;

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Certificates by recipient item, as the trust center's "<item>.crt" downloads.
class CertificateFolderLoader : public AbstractDocumentLoader {
public:
    explicit CertificateFolderLoader(std::string folder) : folder_(std::move(folder)) {}
    std::string LoadDocument(const std::string& name) override { return ReadBytes(folder_ + "/" + name + ".crt"); }

private:
    std::string folder_;
};

void Quiet(void*, const char*, ...) {}

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::shared_ptr<Config> LoadConfiguration(const std::string& zk) {
    XsltFunction::RegisterModule();  // before the stylesheets that use it are compiled
    auto config = std::make_shared<Config>();
    config->SetPackageName("zk-schemas.zip");
    const std::map<std::string, std::string> files = {
        {"zelvik.xml", ReadBytes(zk + "/config/zelvik.xml")},
        {"zelvik.xsd", ReadBytes(zk + "/schemas/zelvik.xsd")},
        {"zk-schemas.zip", ReadBytes(zk + "/zk-schemas.zip")}};
    auto loader = std::make_shared<FileMapDocumentLoader>(files);
    ZipConfigLoader(loader, loader, loader).Load(config);
    if (!config->Good()) throw std::runtime_error("the configuration is not complete");
    config->SetTrustCenter(1);
    auto cache = std::make_shared<CredentialCache>(config, std::make_shared<CertificateFolderLoader>(zk + "/certs"), nullptr);
    cache->Load(true);
    config->SetCredentialCache(cache);
    XsltFunction::SetCredentialSource(config);
    return config;
}

// One invoice through the steps' library calls; the submitted text's size, or 0 with *failure set.
size_t Process(const Config& config, const std::string& name, const std::string& text, const char** failure) {
    auto rule = config.FindRule(text);
    *failure = "no rule selects it";
    if (!rule) return 0;
    auto document = std::make_shared<XmlDoc>(text);
    *failure = "it does not parse";
    if (!document->GetDoc()) return 0;
    *failure = "it is not valid";
    for (const auto& validator : rule->GetValidators())
        if (!validator->Apply(document)) return 0;
    auto keysTransformer = rule->get_duplicate_check_transformer();
    auto keys = keysTransformer ? keysTransformer->Apply(document) : nullptr;
    *failure = "it has no keys";
    if (!keys || !keys->GetDoc()) return 0;
    auto invoice = SimpleInvoiceXmlParser().Parse(keys->ToString(nullptr));
    if (!invoice || invoice->GetId().empty()) return 0;
    *failure = "a transformation fails";
    const auto center = config.GetTrustCenter();
    const std::map<std::string, std::string> parameters = {
        {"libVersion", QuoteParam("bench")},
        {"machineID", QuoteParam("00000000-0000-0000-0000-000000000000")},
        {"rcpt", QuoteParam(center ? center->GetRcpt() : std::string())},
        {"filename", QuoteParam(name)},
        {"ruleName", QuoteParam(rule->GetVersion())}};
    for (const auto& transformer : rule->GetTransformers()) {
        transformer->SetParams(parameters);
        document = transformer->Apply(document);
        if (!document || !document->GetDoc()) return 0;
    }
    return document->ToString(nullptr).size();
}

}  // namespace

int main(int argc, char** argv) {
    platform::TuneHeapForDocuments();  // as the server does
    if (benchsupport::HelpRequested(argc, argv)) {
        std::printf("usage: %s ZK_FOLDER [--repeat N] FILE...\n", argv[0]);
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ZK_FOLDER [--repeat N] FILE...\n", argv[0]);
        return 2;
    }
    static velnor::log::OstreamLogger verbose(&std::cerr);
    if (std::getenv("FLOOR_VERBOSE")) {
        velnor::log::SetDefaultLogger(&verbose);
    } else {
        xmlSetGenericErrorFunc(nullptr, Quiet);
        xsltSetGenericErrorFunc(nullptr, Quiet);
    }
    try {
        auto config = LoadConfiguration(argv[1]);
        int first = 2, repeat = 1;
        if (std::strcmp(argv[first], "--repeat") == 0 && argc > first + 2) {
            repeat = std::atoi(argv[first + 1]);
            first += 2;
        }
        std::vector<std::pair<std::string, std::string>> invoices;
        for (int i = first; i < argc; ++i) {
            std::string path = argv[i];
            invoices.emplace_back(path.substr(path.find_last_of('/') + 1), ReadBytes(path));
        }
        const char* failure = "";
        if (Process(*config, invoices[0].first, invoices[0].second, &failure) == 0) {  // warm-up, also a check
            std::fprintf(stderr, "%s: %s\n", invoices[0].first.c_str(), failure);
            return 1;
        }
        // Each round over all files is timed on its own; the fastest round gives the rate, so a
        // busy machine's stalls count less.
        size_t count = 0;
        double cpu = 0, wall = 0, best = 0;
        for (int round = 0; round < repeat; ++round) {
            const double cpuStart = CpuSeconds();
            const auto wallStart = std::chrono::steady_clock::now();
            for (const auto& [name, text] : invoices) {
                if (Process(*config, name, text, &failure) == 0) {
                    std::fprintf(stderr, "%s: %s\n", name.c_str(), failure);
                    return 1;
                }
            }
            const double roundCpu = CpuSeconds() - cpuStart;
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
            cpu += roundCpu;
            count += invoices.size();
            if (round == 0 || roundCpu < best) best = roundCpu;
        }
        std::printf("floor_library invoices=%zu cpu_s=%.3f wall_s=%.3f per_s=%.1f best_round_per_s=%.1f\n", count, cpu,
                    wall, cpu > 0 ? static_cast<double>(count) / cpu : 0.0,
                    best > 0 ? static_cast<double>(invoices.size()) / best : 0.0);
        XsltFunction::SetCredentialSource(nullptr);
        return 0;
    } catch (const velnor::common::Exception& e) {
        std::fprintf(stderr, "%s\n", e.DisplayText().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
