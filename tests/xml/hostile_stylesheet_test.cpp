// Downloaded stylesheets and schemas may not read local files by path, write or create anything,
// or reach the network; plain document names still load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <libexslt/exslt.h>
#include <libxml/xmlIO.h>

#include "foundation/common/exception.h"
#include "support/test_support.h"
#include "config.h"
#include "config_loader.h"
#include "xml_doc.h"
#include "xml_resource_policy.h"

using velnor::common::RuntimeException;
using velnor::zelvik::RestrictedResourceScope;
using velnor::zelvik::XmlDoc;
using velnor::zelvik::XsdDoc;
using velnor::zelvik::XslDoc;
using namespace testsupport;

namespace {

// Declaring exsl as an extension prefix makes exsl:document an instruction rather than a literal
// result element.
const char kHead[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
    " xmlns:exsl=\"http://exslt.org/common\" extension-element-prefixes=\"exsl\">";
const char kTail[] = "</xsl:stylesheet>";

std::string Stylesheet(const std::string& templateBody) {
    return std::string(kHead) + "<xsl:template match=\"/\">" + templateBody + "</xsl:template>" + kTail;
}

// A listening loopback socket: any connection attempt lands in its backlog.
class Listener {
public:
    // Binding to port 0 lets the kernel choose a free loopback port, and getsockname reads which
    // one it chose. A failure is recorded, but the test goes on.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listener: " << std::strerror(errno);
        port_ = ntohs(address.sin_port);
        // Non-blocking, so accept in WasContacted returns at once when nothing is waiting.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Listener() { close(fd_); }
    std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    // Takes at most one pending connection out of the backlog. A second call after one connection
    // returns false.
    bool WasContacted() const {
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return false;
        close(client);
        return true;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class HostileStylesheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        exsltRegisterAll();  // exsl:document must exist to be refused
        WriteFileBytes(dir_ / "secret.xml", "<s>SECRET</s>");
        WriteFileBytes(dir_ / "secret.txt", "SECRET");
    }
    std::shared_ptr<XmlDoc> Input() const { return std::make_shared<XmlDoc>("<a/>"); }
    TempDir dir_;
};

TEST_F(HostileStylesheetTest, DocumentOfLocalFileIsRefused) {
    // The three references are an absolute path, a file URL, and a relative path that climbs out
    // and back in by the folder's last name. For /tmp/abc that gives ../abc/secret.xml.
    const std::string references[] = {dir_ / "secret.xml", "file://" + dir_ / "secret.xml",
                                      "../" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/secret.xml"};
    for (const std::string& reference : references) {
        SCOPED_TRACE(reference);
        const std::string text = Stylesheet("<out><xsl:value-of select=\"document('" + reference + "')/s\"/></out>");
        XslDoc xsl(text);
        // A refused read makes Transform return null instead of output.
        EXPECT_EQ(xsl.Transform(Input(), {}), nullptr);
    }
    // The same stylesheet does read the file where nothing forbids it.
    WriteFileBytes(dir_ / "probe.xsl", Stylesheet("<out><xsl:value-of select=\"document('" + dir_ / "secret.xml" +
                                                  "')/s\"/></out>"));
    // The control case: xsltproc reads the same stylesheet and prints SECRET. This shows the
    // stylesheet really does reach the file when nothing stops it.
    EXPECT_NE(RunCommand("echo '<a/>' | xsltproc " + ShellQuote(dir_ / "probe.xsl") + " - 2>/dev/null")
                  .output.find("SECRET"),
              std::string::npos);
}

TEST_F(HostileStylesheetTest, WritingDocumentsIsRefused) {
    // The three targets are an absolute file, a file in a folder that does not exist yet, and a
    // bare name that would land in the working directory.
    const std::string bodies[] = {
        "<exsl:document href=\"" + dir_ / "written.xml" + "\"><w/></exsl:document><out/>",
        "<exsl:document href=\"" + dir_ / "sub/written.xml" + "\"><w/></exsl:document><out/>",
        "<exsl:document href=\"written.xml\"><w/></exsl:document><out/>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        XslDoc xsl(Stylesheet(body));
        EXPECT_EQ(xsl.Transform(Input(), {}), nullptr);
    }
    // The version 1.1 xsl:document element is a second way for a stylesheet to write a file.
    XslDoc xsl11(
        "<xsl:stylesheet version=\"1.1\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:template match=\"/\"><xsl:document href=\"" + dir_ / "written11.xml" + "\"><w/></xsl:document><out/>"
        "</xsl:template></xsl:stylesheet>");
    EXPECT_EQ(xsl11.Transform(Input(), {}), nullptr);
    // The files are checked only after every attempt, and the last check covers the working
    // directory.
    EXPECT_FALSE(PathExists(dir_ / "written.xml"));
    EXPECT_FALSE(PathExists(dir_ / "sub"));
    EXPECT_FALSE(PathExists(dir_ / "written11.xml"));
    EXPECT_FALSE(PathExists("written.xml"));
}

TEST_F(HostileStylesheetTest, ExternalEntitiesAndDtdsByPathAreRefused) {
    // The four texts reach the file through a general entity by path, the same entity by file URL,
    // a parameter entity, and an external DTD subset.
    const std::string texts[] = {
        "<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"" + dir_ / "secret.txt" + "\">]>" +
            Stylesheet("<out>&e;</out>"),
        "<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"file://" + dir_ / "secret.txt" + "\">]>" +
            Stylesheet("<out>&e;</out>"),
        "<!DOCTYPE xsl:stylesheet [<!ENTITY % p SYSTEM \"" + dir_ / "secret.txt" + "\"> %p;]>" +
            Stylesheet("<out/>"),
        "<!DOCTYPE xsl:stylesheet SYSTEM \"" + dir_ / "secret.txt" + "\">" + Stylesheet("<out/>"),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 90));
        try {
            XslDoc xsl(text);
            ADD_FAILURE() << "compiled";
        } catch (const RuntimeException& e) {
            // Each refusal must fail while the stylesheet compiles, with exactly this message.
            EXPECT_EQ(e.DisplayText(), "Runtime exception: XslDoc::LoadFromMemeory: unable to parse xsl from memory");
        }
    }
}

// libxml2 opens a file name that does not exist once more URI-unescaped, so an escaped absolute
// path or ".." segment must be refused like the plain one.
TEST_F(HostileStylesheetTest, EscapedPathsAreRefused) {
    std::string escaped;
    // Every slash is escaped. For example, /tmp/d/secret.txt becomes %2Ftmp%2Fd%2Fsecret.txt.
    for (char c : dir_ / "secret.txt") escaped += c == '/' ? std::string("%2F") : std::string(1, c);
    // %2E%2E is ".." escaped, so this reference climbs out and back into the temporary folder.
    const std::string parent = "%2E%2E/" + dir_.path().substr(dir_.path().rfind('/') + 1) + "/secret.txt";
    // The last reference puts an escaped NUL before a harmless-looking suffix.
    for (const std::string& reference : {escaped, "file%3A%2F%2F" + escaped, parent, escaped + "%00.xsd"}) {
        SCOPED_TRACE(reference);
        // The name check has to reject each form on its own, before any loading is tried.
        EXPECT_FALSE(RestrictedResourceScope::IsPlainName(reference.c_str()));
        try {
            XslDoc xsl("<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"" + reference + "\">]>" +
                       Stylesheet("<out>&e;</out>"));
            auto out = xsl.Transform(Input(), {});
            // Compiling at all counts as a failure, and the output is shown to help diagnose it.
            ADD_FAILURE() << "compiled: " << (out ? out->ToString(nullptr) : std::string("no result"));
        } catch (const RuntimeException& e) {
            EXPECT_EQ(e.DisplayText(), "Runtime exception: XslDoc::LoadFromMemeory: unable to parse xsl from memory");
        }
    }
}

// A plain name that is no document of the configuration is not read from the working directory.
TEST_F(HostileStylesheetTest, LocalFilesByRelativeNameAreNotRead) {
    const auto old = std::filesystem::current_path();
    // With the temporary folder as the working directory, the bare names below would resolve to
    // the secret files.
    std::filesystem::current_path(dir_.path());
    std::string outputs;
    for (const std::string& text :
         {"<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"secret.txt\">]>" + Stylesheet("<out>&e;</out>"),
          Stylesheet("<out><xsl:value-of select=\"document('secret.xml')/s\"/></out>"),
          Stylesheet("<out><xsl:value-of select=\"document('secret.xml%00.xsl')/s\"/></out>")}) {
        // Either kind of refusal, a throw or no output, is accepted. Only output that contains
        // SECRET fails the test.
        try {
            XslDoc xsl(text);
            auto out = xsl.Transform(Input(), {});
            if (out) outputs += out->ToString(nullptr);
        } catch (const RuntimeException&) {
        }
    }
    // A stylesheet that refers to itself still works.
    XslDoc self(std::string(kHead) + "<xsl:variable name=\"v\">SELF</xsl:variable><xsl:template match=\"/\">"
                "<out><xsl:value-of select=\"document('')/*/xsl:variable\"/></out></xsl:template>" + kTail);
    auto out = self.Transform(Input(), {});
    // The working directory is restored before any assertion, so a failing ASSERT cannot leave it
    // changed.
    std::filesystem::current_path(old);
    EXPECT_EQ(outputs.find("SECRET"), std::string::npos) << outputs;
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->ToString(nullptr).find("<out>SELF</out>"), std::string::npos);
}

TEST_F(HostileStylesheetTest, NetworkIsNeverContacted) {
    Listener listener;
    {
        // A fetch by URL inside document() makes the transform fail instead of connecting.
        XslDoc xsl(Stylesheet("<out><xsl:value-of select=\"document('" + listener.Url("x.xml") + "')\"/></out>"));
        EXPECT_EQ(xsl.Transform(Input(), {}), nullptr);
    }
    // An external entity and an include by URL must both fail at compile time.
    EXPECT_THROW(XslDoc("<!DOCTYPE xsl:stylesheet [<!ENTITY e SYSTEM \"" + listener.Url("e.txt") + "\">]>" +
                        Stylesheet("<out>&e;</out>")),
                 RuntimeException);
    EXPECT_THROW(XslDoc(std::string(kHead) + "<xsl:include href=\"" + listener.Url("inc.xsl") + "\"/>" + kTail),
                 RuntimeException);
    // Whether this schema loads is not checked; only the absence of a connection matters.
    XsdDoc schema("<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                  "<xs:include schemaLocation=\"" + listener.Url("inc.xsd") + "\"/>"
                  "<xs:element name=\"a\"/></xs:schema>");
    // Checked once after all four attempts, so a connection from any one of them makes this true.
    EXPECT_FALSE(listener.WasContacted());
}

TEST_F(HostileStylesheetTest, SchemaEntityOfLocalFileIsNotRead) {
    // An external entity may not stand in an attribute value, so the file declares an internal one
    // that the enumeration uses; the declaration behind it counts only when the file is not read.
    WriteFileBytes(dir_ / "secret.ent", "<!ENTITY e \"SECRET\">");
    // In XML, the first declaration of an entity wins. If the file is read, e is SECRET; if it is
    // not, the later empty declaration applies, and the only allowed value is the empty string.
    const std::string text = "<!DOCTYPE xs:schema [<!ENTITY % p SYSTEM \"" + dir_ / "secret.ent" +
                             "\"> %p; <!ENTITY e \"\">]>"
                             "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"a\">"
                             "<xs:simpleType><xs:restriction base=\"xs:string\"><xs:enumeration value=\"&e;\"/>"
                             "</xs:restriction></xs:simpleType></xs:element></xs:schema>";
    // Where nothing forbids it, the file's text is the one value allowed.
    WriteFileBytes(dir_ / "probe.xsd", text);
    WriteFileBytes(dir_ / "secret-value.xml", "<a>SECRET</a>");
    // Exit code 0 from xmllint shows that the file is read there and SECRET is accepted.
    EXPECT_EQ(RunCommand("xmllint --noout --schema " + ShellQuote(dir_ / "probe.xsd") + " " +
                         ShellQuote(dir_ / "secret-value.xml") + " 2>/dev/null")
                  .exitCode,
              0);
    XsdDoc schema(text);
    ASSERT_NE(schema.GetDoc(), nullptr);
    // SECRET must be rejected, which proves the file's declaration never took effect.
    EXPECT_FALSE(schema.Validate(std::make_shared<XmlDoc>("<a>SECRET</a>")));
    EXPECT_TRUE(schema.Validate(std::make_shared<XmlDoc>("<a></a>")));
}

// Includes by plain name are served from the configuration's documents, and only from them.
class ConfigurationDocumentsTest : public HostileStylesheetTest {
protected:
    // Replaces whatever was served before with exactly these name-to-text documents.
    void Serve(const std::map<std::string, std::string>& documents) {
        velnor::zelvik::RefDocumentLoader::Init(config_);
        velnor::zelvik::RefDocumentLoader::ClearLoaders();
        velnor::zelvik::RefDocumentLoader::AddLoader(std::make_shared<velnor::zelvik::FileMapDocumentLoader>(documents));
    }
    // Clears the loaders and the configuration, so later tests start with nothing served.
    void TearDown() override {
        velnor::zelvik::RefDocumentLoader::ClearLoaders();
        velnor::zelvik::RefDocumentLoader::Init(nullptr);
    }
    std::shared_ptr<velnor::zelvik::Config> config_ = std::make_shared<velnor::zelvik::Config>();
};

TEST_F(ConfigurationDocumentsTest, PlainNamesStillLoad) {
    // Serves a single stylesheet under a plain name, which the include below asks for.
    Serve({{"zk-test-included.xsl",
            "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
            "<xsl:template name=\"included\"><included/></xsl:template></xsl:stylesheet>"}});
    XslDoc xsl(std::string(kHead) + "<xsl:include href=\"zk-test-included.xsl\"/>" +
               "<xsl:template match=\"/\"><out><xsl:call-template name=\"included\"/></out></xsl:template>" + kTail);
    auto out = xsl.Transform(Input(), {});
    ASSERT_NE(out, nullptr);
    // The called template's output shows that the include was served from the map.
    EXPECT_NE(out->ToString(nullptr).find("<out><included/></out>"), std::string::npos);
}

// Schema and stylesheet names in the working directory are never read: not before the first
// configuration is served, not while one is, and not after the parser was cleaned up.
TEST_F(ConfigurationDocumentsTest, SchemaAndStylesheetNamesNeverComeFromTheWorkingDirectory) {
    // secret.xsl is plain XML, not a stylesheet, so document() would return its text if it read
    // it.
    WriteFileBytes(dir_ / "secret.xsl", "<s>SECRET</s>");
    WriteFileBytes(dir_ / "secret.xsd",
                   "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"secret\"/></xs:schema>");
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // A load that returns null is accepted. Only SECRET in the output, or the secret element
    // validating, fails.
    auto probe = [this](const char* when) {
        SCOPED_TRACE(when);
        XslDoc xsl(Stylesheet("<out><xsl:value-of select=\"document('secret.xsl')/s\"/></out>"));
        auto out = xsl.Transform(Input(), {});
        if (out) {
            EXPECT_EQ(out->ToString(nullptr).find("SECRET"), std::string::npos);
        }
        XsdDoc schema("<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:include schemaLocation=\"secret.xsd\"/>"
                      "<xs:element name=\"a\"/></xs:schema>");
        if (schema.GetDoc() != nullptr) {
            // <secret/> can only be valid if secret.xsd was included from the working directory.
            EXPECT_FALSE(schema.Validate(std::make_shared<XmlDoc>("<secret/>")));
        }
    };
    probe("before any configuration");
    Serve({{"other.xsl", Stylesheet("<x/>")}});
    probe("with a configuration");
    xmlCleanupParser();  // as a library user may call it: the registered input callbacks are gone
    probe("after libxml2's own cleanup");
    // The probe after this call checks that the restriction still holds once the loader's own
    // parser cleanup has run.
    velnor::zelvik::RefDocumentLoader::CleanupParser();
    probe("after a parser cleanup");
    // And the configuration's own documents still load after the cleanup.
    Serve({{"secret.xsd",
            "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:element name=\"served\"/></xs:schema>"}});
    // The served document shares the name secret.xsd with the file in the folder. A valid
    // <served/> shows the served text won.
    XsdDoc served("<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"><xs:include schemaLocation=\"secret.xsd\"/>"
                  "</xs:schema>");
    std::filesystem::current_path(old);
    ASSERT_NE(served.GetDoc(), nullptr);
    EXPECT_TRUE(served.Validate(std::make_shared<XmlDoc>("<served/>")));
}

// Accepted names are relative, including "./" and ".." inside a longer segment such as "a..b" or
// "..a". Rejected names are empty, absolute, UNC, URL-scheme, drive-letter, parent segments with
// either separator, and a bare "..".
TEST(RestrictedResourceScopeTest, PlainNames) {
    for (const char* name : {"a.xsd", "sub/a.xsd", "a..b.xsl", "./a.xsd", "x/..a/b.xsd"})
        EXPECT_TRUE(RestrictedResourceScope::IsPlainName(name)) << name;
    for (const char* name : {"", "/etc/passwd", "\\\\host\\share\\a.xsd", "file:///etc/passwd", "http://h/a.xsd",
                             "ftp://h/a", "C:\\a.xsd", "c:a.xsd", "../a.xsd", "a/../../b.xsd", "a\\..\\b", "..",
                             "jar:file:a!/b"})
        EXPECT_FALSE(RestrictedResourceScope::IsPlainName(name)) << name;
    // A null pointer counts as no plain name.
    EXPECT_FALSE(RestrictedResourceScope::IsPlainName(nullptr));
}

}  // namespace
