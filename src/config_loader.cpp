/*
 * Loads the configuration and serves the documents its schemas and stylesheets include.
 * ConfigLoader::Load reads the config text through one loader and fills the Config with
 * ConfigXmlParser's SAX callbacks. It then validates that text against a schema from a second
 * loader and, when an XSL loader is present, points the include callbacks at the Config through
 * RefDocumentLoader::Init before ReloadDocumentCache compiles the rules' documents. During a
 * compile libxml2 calls fileMatch, fileOpen, fileRead and fileClose. fileOpen takes a text from
 * the Config's schema cache or from the loaders added through AddLoader, compiling each new
 * include on its own first. State is shared through one process-wide RefState under its mutex and
 * two thread-local name sets.
 */
#include "config_loader.h"

#include <libxml/xmlIO.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "foundation/common/path.h"
#include "foundation/log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/text_mode.h"
#include "xml_error_log.h"

namespace velnor::zelvik {

using velnor::common::FileNotFoundException;
using velnor::common::RuntimeException;

// ---- FileDocumentLoader

std::string FileDocumentLoader::LoadDocument(const std::string& name) {
    VLOG_DEBUG << "FileDocumentLoader::LoadDocument ";
    std::string path = name;
    // With a base directory the name becomes the file name inside it; with an empty base the name
    // is used as given.
    if (!base_path_.empty()) {
        velnor::common::Path location(base_path_, true);
        location.SetFileName(name);
        path = location.ToString();
    }
    VLOG_DEBUG << "FileDocumentLoader::LoadDocument: file=" << path;
    // Only a regular file is read (a pipe under the name cannot hold the caller).
    std::string bytes;
    const platform::FileIoResult read = platform::ReadWholeFile(platform::ToOsName(path), &bytes);
    if (!read) {
        VLOG_DEBUG << "FileDocumentLoader::LoadDocument: " << path << (read.err == EINVAL ? " is not a regular file" : "")
                   << " (errno " << read.err << ")";
        // Every read failure, whatever its errno, becomes FileNotFoundException carrying the full
        // path.
        throw FileNotFoundException("FileDocumentLoader::LoadDocument: unable to read", path, 0);
    }
    VLOG_DEBUG << "FileDocumentLoader::LoadDocument: successful loaded " << path;
    return platform::FromTextMode(bytes);
}

// ---- FileMapDocumentLoader

FileMapDocumentLoader::FileMapDocumentLoader(const std::map<std::string, std::string>& files) : files_(files) {
    VLOGF(velnor::log::kDebug, "[FileMapDocumentLoader::FileMapDocumentLoader][map size: %d]",
          static_cast<int>(files_.size()));
}

std::string FileMapDocumentLoader::LoadDocument(const std::string& name) {
    auto found = files_.find(name);
    // An unknown name is not an error here; fileOpen rejects an empty text only for a name already
    // being compiled or compiled before, and then asks the next loader.
    return found == files_.end() ? std::string() : found->second;
}

// ---- RefDocumentLoader

namespace {

// The configuration is held weakly, so the callbacks do not keep a Config alive; once it is gone
// every open fails. registered records whether the callbacks are in libxml2's table.
struct RefState {
    std::mutex mutex;
    bool registered = false;
    std::weak_ptr<Config> configuration;
    std::vector<std::shared_ptr<AbstractDocumentLoader>> loaders;
};

RefState& State() {
    static RefState* state = new RefState();  // lives until the process ends, as the callbacks do
    return *state;
}

// Names being compiled on this thread, outermost first.
thread_local std::set<std::string> compilingNames;
// Names refused for the depth of their chain, until the outermost compile ends: the outer compiles
// would otherwise reach them through the texts of the levels between.
thread_local std::set<std::string> tooDeepNames;

// The context of one opened resource. A resource that the configuration's documents do not hold
// opens as a failing one, so that libxml2 does not fall back to its own file or network handlers.
struct OpenedResource {
    std::string text;
    // Read offset into text; fileRead advances it. A failed resource makes fileRead return -1.
    size_t position = 0;
    bool failed = false;
};

OpenedResource* OpenResource(const char* uri);
void RegisterLocked(RefState& state);

}  // namespace

namespace RefDocumentLoader {

void Init(const std::shared_ptr<Config>& configuration) {
    RefState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Registering comes before the configuration is set. A later Init replaces the configuration
    // for every thread.
    RegisterLocked(state);
    state.configuration = configuration;
}

void CleanupParser() {
    RefState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The cleanup drops every registered input callback, ours included.
    xmlCleanupParser();
    // Cleared so that RegisterLocked actually registers again instead of seeing a stale true.
    state.registered = false;
    RegisterLocked(state);
}

// The same name test libxml2 applies through fileMatch.
bool Serves(const char* name) { return name != nullptr && ConfigLoader::fileMatch(name) != 0; }

xmlParserInputPtr OpenInput(const char* name, xmlParserCtxtPtr context) {
    if (!Serves(name)) return nullptr;
    void* resource = ConfigLoader::fileOpen(name);
    if (resource == nullptr) return nullptr;
    // A resource the configuration cannot serve is closed here, and the caller gets no input at
    // all.
    if (static_cast<OpenedResource*>(resource)->failed) {
        ConfigLoader::fileClose(resource);
        return nullptr;
    }
    // From here the buffer owns the resource: freeing the buffer calls fileClose on it, so the
    // resource is not closed separately below.
    xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateIO(&ConfigLoader::fileRead, &ConfigLoader::fileClose,
                                                                  resource, XML_CHAR_ENCODING_NONE);
    if (buffer == nullptr) {
        ConfigLoader::fileClose(resource);
        return nullptr;
    }
    xmlParserInputPtr input = xmlNewIOInputStream(context, buffer, XML_CHAR_ENCODING_NONE);
    if (input == nullptr) {
        xmlFreeParserInputBuffer(buffer);
        return nullptr;
    }
    // The name is the base that the document's own includes are resolved against.
    input->filename = reinterpret_cast<const char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(name)));
    return input;
}

}  // namespace RefDocumentLoader

namespace {

// The caller holds state.mutex. When registration fails, registered stays false, so the next Init
// or CleanupParser tries again.
void RegisterLocked(RefState& state) {
    if (!state.registered) {
        // First the library's own handlers: registering ours into an uninitialised table would
        // keep them out for good.
        xmlInitParser();
        if (xmlRegisterInputCallbacks(&ConfigLoader::fileMatch, &ConfigLoader::fileOpen, &ConfigLoader::fileRead,
                                      &ConfigLoader::fileClose) < 0)
            throw RuntimeException("RefDocumentLoader::Init", "failed to register xmlRegisterInputCallbacks", 0);
        state.registered = true;
    }
}

}  // namespace

namespace RefDocumentLoader {

void ClearLoaders() {
    RefState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // OpenResource copies this list under the lock, so opens already in progress keep the loaders
    // they took.
    state.loaders.clear();
}

void AddLoader(const std::shared_ptr<AbstractDocumentLoader>& loader) {
    RefState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.loaders.push_back(loader);
}

CompilingScope::CompilingScope(const std::string& name) : name_(name) {
    // added_ is false when the name was already being compiled on this thread; the inner scope
    // then leaves its removal to the outer one.
    added_ = compilingNames.insert(name).second;
}

CompilingScope::~CompilingScope() {
    if (added_) compilingNames.erase(name_);
    // When the outermost compile ends, names refused as too deep are forgotten, so a later compile
    // may try them again.
    if (compilingNames.empty()) tooDeepNames.clear();
}

}  // namespace RefDocumentLoader

// ---- input callbacks

int ConfigLoader::fileMatch(const char* uri) {
    if (uri == nullptr) return 0;
    // A substring test anywhere in the URI: "a.xsd.bak" and "x.XSLT" match, but ".Xsd" does not.
    for (const char* spelling : {".xsd", ".XSD", ".xsl", ".XSL"})
        if (std::strstr(uri, spelling) != nullptr) return 1;
    return 0;
}

void* ConfigLoader::fileOpen(const char* uri) {
    if (uri == nullptr) return nullptr;
    // Called from libxml2: nothing may be thrown through it.
    try {
        return OpenResource(uri);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// A failed resource, or one with the text of the named document from the configuration.
OpenedResource* OpenResource(const char* uri) {
    // Held in a unique_ptr until release, so an exception before that point frees it.
    auto resource = std::make_unique<OpenedResource>();
    std::shared_ptr<Config> configuration;
    std::vector<std::shared_ptr<AbstractDocumentLoader>> loaders;
    {
        RefState& state = State();
        std::lock_guard<std::mutex> lock(state.mutex);
        configuration = state.configuration.lock();
        loaders = state.loaders;
    }
    // Covers both an Init never called and a configuration already destroyed.
    if (!configuration) {
        VLOG_DEBUG << "ConfigLoader::fileOpen: no configuration for " << uri;
        resource->failed = true;
        return resource.release();
    }
    const std::string name = uri;
    if (tooDeepNames.count(name) != 0) {
        resource->failed = true;
        return resource.release();
    }
    std::shared_ptr<XsdDoc> cached;
    // A cached document with text is served straight away, without asking any loader.
    if (configuration->FindCachedSchema(name, &cached) && cached && !cached->GetText().empty()) {
        resource->text = cached->GetText();
        return resource.release();
    }
    // A document that was compiled and failed fails again: its text is served, not compiled anew
    // (a failing chain of includes would otherwise be compiled again from every level above it).
    const bool compiledBefore = cached && cached->GetDoc() == nullptr;
    // Loaders are asked in the order they were added; the first one that returns without throwing
    // is used.
    for (const auto& loader : loaders) {
        try {
            std::string text = loader->LoadDocument(name);
            // The name is neither being compiled on this thread nor failed before, so it is
            // compiled on its own first. That compile opens its own includes through these
            // callbacks, one level deeper on the same thread.
            if (compilingNames.count(name) == 0 && !compiledBefore) {
                // A chain of includes compiles one level inside the other: refuse a chain deeper
                // than any real package, before it takes the memory of every level at once.
                if (compilingNames.size() >= RefDocumentLoader::kMaxNestedCompileDepth) {
                    // Example: with 64 names being compiled, a 65th new name is logged, recorded
                    // in tooDeepNames and served as a failed resource.
                    VLOG_ERROR << "ConfigLoader::fileOpen: includes nested deeper than " << RefDocumentLoader::kMaxNestedCompileDepth
                               << " documents: " << name;
                    tooDeepNames.insert(name);
                    // The break also skips the remaining loaders, since every one would hit the
                    // same depth.
                    break;
                }
                // Compiled on its own, so that a later include of it comes from the cache.
                RefDocumentLoader::CompilingScope compiling(name);
                // The scope ends after the store, so the name has left compilingNames before its
                // text is served to the includer.
                configuration->StoreCachedSchema(name, std::make_shared<XsdDoc>(text));
            } else if (text.empty()) {
                throw RuntimeException("ConfigLoader::fileOpen: empty document", name, 0);
            }
            resource->text = std::move(text);
            return resource.release();
        } catch (...) {
            VLOG_DEBUG << "ConfigLoader::fileOpen: file not found: " << name;
        }
    }
    // No loader served the name, or the depth limit refused it.
    resource->failed = true;
    return resource.release();
}

}  // namespace

// Returns up to length bytes from the current position, and 0 once the text is used up. Example:
// with a 10-byte text and length 4, calls return 4, 4, 2, then 0.
int ConfigLoader::fileRead(void* context, char* buffer, int length) {
    if (context == nullptr || buffer == nullptr) return -1;
    auto* resource = static_cast<OpenedResource*>(context);
    if (resource->failed) return -1;
    if (length <= 0) return 0;
    size_t count = std::min(static_cast<size_t>(length), resource->text.size() - resource->position);
    std::memcpy(buffer, resource->text.data() + resource->position, count);
    resource->position += count;
    return static_cast<int>(count);
}

int ConfigLoader::fileClose(void* context) {
    // Called by libxml2 once for each resource fileOpen returned, and by OpenInput on its own
    // failure paths.
    delete static_cast<OpenedResource*>(context);
    return 0;
}

// ---- SaxAttribute

void SaxAttribute::Assign(const xmlChar** entry) {
    // libxml2 passes five pointers per attribute. The value is not NUL-terminated, so its length
    // comes from end minus start.
    auto text = [](const xmlChar* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); };
    localName = text(entry[0]);
    prefix = text(entry[1]);
    uri = text(entry[2]);
    // Missing or reversed bounds leave value as it was, which is empty for a fresh attribute.
    if (entry[3] != nullptr && entry[4] != nullptr && entry[4] >= entry[3])
        value.assign(reinterpret_cast<const char*>(entry[3]), static_cast<size_t>(entry[4] - entry[3]));
}

// ---- ConfigXmlParser

namespace {

// Text content carries no meaning in this configuration; everything is read from attributes.
void EmptyCallback(void*, const xmlChar*, int) {}

// Reads a decimal int the way a stream extraction does: leading blanks, an optional sign, the
// digits up to the first other character. No number, or one outside int range, gives 0.
int ReadTCid(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        // Stops as soon as the magnitude passes INT_MAX + 1, before long long could overflow.
        // INT_MAX + 1 itself is kept so that INT_MIN can still be read.
        if (value > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    if (digits == 0) return 0;
    if (negative) value = -value;
    // Example: "+2147483648" passes the loop but is out of range and gives 0, while " -12abc"
    // gives -12.
    if (value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

}  // namespace

ConfigXmlParser::ConfigXmlParser() {
    // Zeroing leaves every unset callback null. XML_SAX2_MAGIC makes libxml2 call the
    // namespace-aware startElementNs and endElementNs.
    std::memset(&handler_, 0, sizeof handler_);
    handler_.initialized = XML_SAX2_MAGIC;
    handler_.startElementNs = &ConfigXmlParser::OnStartElement;
    handler_.endElementNs = &ConfigXmlParser::OnEndElement;
    handler_.characters = &EmptyCallback;
    handler_.warning = &LogXmlMessage;
    handler_.error = &LogXmlMessage;
}

void ConfigXmlParser::Parse(const std::string& text, const std::shared_ptr<Config>& configuration) {
    // The flags are reset so that a parser reused for another text starts outside every element.
    config_ = rules_ = rule_ = select_ = regex_ = validators_ = validator_ = false;
    transformers_ = transformer_ = centers_ = duplicate_check_ = false;
    configuration_ = configuration;
    RouteXmlErrorsToLog();
    const char* bytes = text.c_str();
    // The length comes from xmlStrlen, so parsing stops at the first NUL byte of the text.
    xmlSAXUserParseMemory(&handler_, this, bytes, xmlStrlen(reinterpret_cast<const xmlChar*>(bytes)));
}

void ConfigXmlParser::OnStartElement(void* userData, const xmlChar* localName, const xmlChar*, const xmlChar*, int,
                                     const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
    if (userData == nullptr || localName == nullptr) return;
    // userData is the parser passed to xmlSAXUserParseMemory. Prefix and namespace URI are
    // dropped, so elements match by local name only.
    static_cast<ConfigXmlParser*>(userData)->Start(reinterpret_cast<const char*>(localName), attributeCount,
                                                   attributes);
}

void ConfigXmlParser::OnEndElement(void* userData, const xmlChar* localName, const xmlChar*, const xmlChar*) {
    if (userData == nullptr || localName == nullptr) return;
    static_cast<ConfigXmlParser*>(userData)->End(reinterpret_cast<const char*>(localName));
}

void ConfigXmlParser::Start(const std::string& name, int attributeCount, const xmlChar** attributes) {
    std::vector<SaxAttribute> list;
    for (int i = 0; attributes != nullptr && i < attributeCount; ++i) {
        SaxAttribute attribute;
        attribute.Assign(attributes + 5 * i);
        list.push_back(std::move(attribute));
    }
    auto each = [&list](const auto& apply) {
        for (const SaxAttribute& attribute : list) apply(attribute.localName, attribute.value);
    };
    // Rule content counts only while config, rules and rule are all open; an element outside its
    // place falls through every branch and is ignored.
    const bool inRule = config_ && rules_ && rule_;

    if (name == "config") {
        config_ = true;
        if (!configuration_) return;
        each([this](const std::string& key, const std::string& value) {
            if (key == "url_cert") configuration_->SetUrlCert(value);
            else if (key == "url_down") configuration_->SetUrlDown(value);
            else if (key == "timestamp") configuration_->SetTimestamp(value);
            else if (key == "package_name") configuration_->SetPackageName(value);
        });
    } else if (name == "rules" && config_) {
        rules_ = true;
    } else if (name == "rule" && config_ && rules_) {
        rule_ = true;
        rule_object_ = std::make_shared<Rule>();
        each([this](const std::string& key, const std::string& value) {
            if (key == "version") rule_object_->SetVersion(value);
        });
    } else if (name == "select" && inRule) {
        select_ = true;
    } else if (name == "regex" && inRule && select_) {
        regex_ = true;
        regex_object_ = std::make_shared<RuleRegex>();
        each([this](const std::string& key, const std::string& value) {
            if (key == "expression") regex_object_->SetExpression(value);
        });
        // The expression stays set on the regex object; this branch only logs it.
        if (RuleRegex::HoldsBackReference(regex_object_->GetExpression()))
            VLOG_ERROR << "[ConfigXmlParser][rule " << (rule_object_ ? rule_object_->GetVersion() : "")
                       << "][expression refused, it holds a back-reference: " << regex_object_->GetExpression()
                       << "]";
    } else if (name == "validators" && inRule) {
        validators_ = true;
    } else if (name == "validator" && inRule && validators_) {
        validator_ = true;
        auto validator = std::make_shared<Validator>();
        each([&validator](const std::string& key, const std::string& value) {
            if (key == "name") validator->SetName(value);
        });
        // Added at its start element to the rule opened by the enclosing rule element.
        rule_object_->AddValidator(validator);
    } else if (name == "transformers" && inRule) {
        transformers_ = true;
    } else if (name == "duplicate_check" && inRule) {
        duplicate_check_ = true;
    } else if (name == "transformer" && inRule && (transformers_ || duplicate_check_)) {
        transformer_ = true;
        auto transformer = std::make_shared<Transformer>();
        each([&transformer](const std::string& key, const std::string& value) {
            if (key == "name") transformer->SetName(value);
        });
        // Inside both transformers and duplicate_check the transformer list wins, because
        // transformers_ is tested first.
        if (transformers_)
            rule_object_->AddTransformer(transformer);
        else
            rule_object_->set_duplicate_check_transformer(transformer);
    } else if (name == "centers" && config_) {
        centers_ = true;
    } else if (name == "center" && config_ && centers_) {
        auto center = std::make_shared<CenterInfo>();
        each([&center](const std::string& key, const std::string& value) {
            if (key == "TCid") center->SetTCid(ReadTCid(value));
            else if (key == "label") center->SetLabel(value);
            else if (key == "labelNEW") center->SetLabelNEW(value);
            else if (key == "esr") center->SetEsr(value);
            else if (key == "ean") center->SetEan(value);
            else if (key == "rcpt") center->SetRcpt(value);
            else if (key == "url") center->SetUrl(value);
            else if (key == "tel") center->SetTel(value);
            else if (key == "dvlog") center->SetDvlog(value);
        });
        // Centers are added as they start, with no check for a repeated TCid.
        if (configuration_) configuration_->AddTrustCenter(center);
    }
}

void ConfigXmlParser::End(const std::string& name) {
    // Flags are cleared by element name alone, whatever the nesting.
    if (name == "config") {
        config_ = false;
    } else if (name == "rules") {
        rules_ = false;
    } else if (name == "rule") {
        rule_ = false;
        // The rule reaches the configuration only when its element closes, carrying everything its
        // children added.
        if (configuration_ && rule_object_) configuration_->AddRule(rule_object_);
    } else if (name == "select") {
        select_ = false;
    } else if (name == "regex") {
        regex_ = false;
        // Each closing regex hands the latest regex object to the current rule.
        if (rule_object_) rule_object_->SetSelect(regex_object_);
    } else if (name == "validators") {
        validators_ = false;
    } else if (name == "validator") {
        validator_ = false;
    } else if (name == "transformers") {
        transformers_ = false;
    } else if (name == "transformer") {
        transformer_ = false;
    } else if (name == "centers") {
        centers_ = false;
    } else if (name == "duplicate_check") {
        duplicate_check_ = false;
    }
}

// ---- ConfigLoader

ConfigLoader::ConfigLoader(std::shared_ptr<AbstractDocumentLoader> configLoader,
                           std::shared_ptr<AbstractDocumentLoader> schemaLoader,
                           std::shared_ptr<AbstractDocumentLoader> xslLoader)
    : configLoader_(std::move(configLoader)), schemaLoader_(std::move(schemaLoader)), xslLoader_(std::move(xslLoader)) {}

void ConfigLoader::Load(const std::shared_ptr<Config>& configuration) {
    VLOG_DEBUG << "ConfigLoader::Load";
    // The default file names, both passed to their loaders.
    Load(configuration, "zelvik.xml", "zelvik.xsd");
}

void ConfigLoader::Load(const std::shared_ptr<Config>& configuration, const std::string& xmlName,
                        const std::string& xsdName) {
    VLOG_DEBUG << "ConfigLoader::Load";
    try {
        if (!configuration || !configLoader_ || !schemaLoader_)
            throw RuntimeException("ConfigLoader::Load: configuration or loader missing", 0);
        VLOG_DEBUG << "ConfigLoader::Load: load config";
        configXml_ = configLoader_->LoadDocument(xmlName);
        VLOG_DEBUG << "ConfigLoader::Load: parse config";
        ConfigXmlParser parser;
        // Parsing fills the configuration before validation, so an invalid file still leaves its
        // rules and centers in the configuration when the exception comes.
        parser.Parse(configXml_, configuration);
        auto document = std::make_shared<XmlDoc>(configXml_);
        VLOG_DEBUG << "ConfigLoader::Load: load config schema";
        schemaXml_ = schemaLoader_->LoadDocument(xsdName);
        XsdDoc schema(schemaXml_);
        VLOG_DEBUG << "ConfigLoader::Load: validate config";
        if (!schema.Validate(document)) throw RuntimeException("ConfigLoader::Load: config.xml ist not valid", 0);
        VLOG_DEBUG << "ConfigLoader::Load: config validates";
        // schemaLoader_ was already required above, so only the XSL loader decides whether
        // documents are compiled.
        if (schemaLoader_ && xslLoader_) {
            // Init comes first so that the includes compiled by ReloadDocumentCache reach this
            // configuration's schema cache.
            RefDocumentLoader::Init(configuration);
            configuration->ReloadDocumentCache(schemaLoader_, xslLoader_);
        }
    } catch (const RuntimeException& e) {
        // A RuntimeException is kept as the cause; any other exception is replaced without its
        // detail.
        throw ConfigLoadException("Unable to load a complete config", e, 0);
    } catch (...) {
        throw ConfigLoadException("Unable to load a complete config", 0);
    }
}

}  // namespace velnor::zelvik
