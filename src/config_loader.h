#pragma once
// Document loaders (the text of a document by its name), the input callbacks through which
// schemas and stylesheets compiled from memory fetch what they include, and the loader of the
// configuration file "zelvik.xml".
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include "config.h"
#include "foundation/common/exception.h"

namespace velnor::zelvik {

VELNOR_DECLARE_EXCEPTION(ConfigLoadException, ::velnor::common::RuntimeException, "Zelvik Dorvan config load exception");

class AbstractDocumentLoader {
public:
    AbstractDocumentLoader() = default;
    explicit AbstractDocumentLoader(const std::string& basePath) : base_path_(basePath) {}
    // The whole text of the named document; failures are RuntimeException or a subclass.
    virtual std::string LoadDocument(const std::string& name) = 0;
    virtual ~AbstractDocumentLoader() = default;

    std::string GetBasePath() const { return base_path_; }
    void SetBasePath(const std::string& basePath) { base_path_ = basePath; }

protected:
    std::string base_path_;
};

// Reads a file in text mode: the name inside the base directory, or the name itself when the base
// is empty. A file that cannot be opened throws FileNotFoundException.
class FileDocumentLoader : public AbstractDocumentLoader {
public:
    FileDocumentLoader() = default;
    explicit FileDocumentLoader(const std::string& baseDirectory) : AbstractDocumentLoader(baseDirectory) {}
    std::string LoadDocument(const std::string& name) override;
};

// Serves the entries of a map by exact name; an unknown name gives "".
class FileMapDocumentLoader : public AbstractDocumentLoader {
public:
    explicit FileMapDocumentLoader(const std::map<std::string, std::string>& files);
    std::string LoadDocument(const std::string& name) override;

private:
    std::map<std::string, std::string> files_;
};

// The process-wide state behind the include callbacks: the configuration whose schema cache they
// read and fill, and the loaders they ask for a document the cache does not hold.
namespace RefDocumentLoader {

// Includes nested deeper than this many documents are refused (real packages use a handful).
inline constexpr size_t kMaxNestedCompileDepth = 64;

// Registers the callbacks (again after CleanupParser) and makes configuration the one they serve.
void Init(const std::shared_ptr<Config>& configuration);
// libxml2's xmlCleanupParser, after which the callbacks are registered again.
void CleanupParser();
// Whether a document name is one the configuration's documents serve (a schema or stylesheet).
bool Serves(const char* name);
// The named document of the configuration as a parser input, or null when it has none of that
// name; never a file of the working directory.
xmlParserInputPtr OpenInput(const char* name, xmlParserCtxtPtr context);
void ClearLoaders();
void AddLoader(const std::shared_ptr<AbstractDocumentLoader>& loader);

// Marks a document name as being compiled on this thread. A document being compiled is served as
// text to what it includes but not compiled again, so that schemas that import each other end.
class CompilingScope {
public:
    explicit CompilingScope(const std::string& name);
    ~CompilingScope();
    CompilingScope(const CompilingScope&) = delete;
    CompilingScope& operator=(const CompilingScope&) = delete;

private:
    std::string name_;
    bool added_;
};

}  // namespace RefDocumentLoader

// The fields of one attribute as libxml2's SAX2 interface hands them over.
struct SaxAttribute {
    std::string localName;
    std::string prefix;
    std::string uri;
    std::string value;
    // entry: local name, prefix, URI, value start, value end.
    void Assign(const xmlChar** entry);
};

// Fills a Config from the text of "zelvik.xml" (elements by local name; see the grammar in the
// loader's documentation). A text that is not well-formed fills what came before the error.
class ConfigXmlParser {
public:
    ConfigXmlParser();
    void Parse(const std::string& text, const std::shared_ptr<Config>& configuration);

    static void OnStartElement(void* userData, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                               int namespaceCount, const xmlChar** namespaces, int attributeCount,
                               int defaultedCount, const xmlChar** attributes);
    static void OnEndElement(void* userData, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri);

private:
    void Start(const std::string& name, int attributeCount, const xmlChar** attributes);
    void End(const std::string& name);

    bool config_ = false;
    bool rules_ = false;
    bool rule_ = false;
    bool select_ = false;
    bool regex_ = false;
    bool validators_ = false;
    bool validator_ = false;
    bool transformers_ = false;
    bool transformer_ = false;
    bool centers_ = false;
    bool duplicate_check_ = false;
    xmlSAXHandler handler_;
    std::shared_ptr<Config> configuration_;
    std::shared_ptr<Rule> rule_object_;
    std::shared_ptr<RuleRegex> regex_object_;
};

// Loads the configuration file and its schema, fills the Config, validates the file and, with an
// XSL loader, compiles the rules' documents. Every failure is a ConfigLoadException.
class ConfigLoader {
public:
    ConfigLoader(std::shared_ptr<AbstractDocumentLoader> configLoader,
                 std::shared_ptr<AbstractDocumentLoader> schemaLoader,
                 std::shared_ptr<AbstractDocumentLoader> xslLoader);
    virtual ~ConfigLoader() = default;

    virtual void Load(const std::shared_ptr<Config>& configuration, const std::string& xmlName,
                      const std::string& xsdName);
    // "zelvik.xml" with "zelvik.xsd".
    virtual void Load(const std::shared_ptr<Config>& configuration);

    std::string GetConfigXml() const { return configXml_; }
    std::string GetSchemaXml() const { return schemaXml_; }

    // libxml2 input callbacks for schema and stylesheet resources (names containing ".xsd",
    // ".XSD", ".xsl" or ".XSL"), served from the current configuration's documents only.
    static int fileMatch(const char* uri);
    static void* fileOpen(const char* uri);
    static int fileRead(void* context, char* buffer, int length);
    static int fileClose(void* context);

protected:
    std::shared_ptr<AbstractDocumentLoader> configLoader_;
    std::shared_ptr<AbstractDocumentLoader> schemaLoader_;
    std::shared_ptr<AbstractDocumentLoader> xslLoader_;
    std::string configXml_;
    std::string schemaXml_;
};

}  // namespace velnor::zelvik
