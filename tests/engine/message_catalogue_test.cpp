/*
 * Checks the message tables and the process-wide language selection. GetMessageText looks up an ID
 * in the table registered for the selected language, and gives an empty text for an unregistered
 * language, an ID out of range or an empty row. The tests also pin single rows byte for byte and
 * pass every text to Python to check its encoding. Because the selection is global, the order of
 * calls within the first test matters.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "message_catalogue.h"
#include "support/test_support.h"

using namespace velnor::zelvik;

TEST(MessageCatalogue, SelectionAndOddEntries) {
    SelectMessageLanguage("de");  // nothing registered yet in this process
    EXPECT_STREQ(GetMessageText(1), "");
    RegisterMessageTable("de", kGermanMessages);
    RegisterMessageTable("fr", kFrenchMessages);
    // 'it' was never registered, so lookups give an empty text rather than falling back to another
    // table.
    SelectMessageLanguage("it");
    EXPECT_STREQ(GetMessageText(1), "");

    SelectMessageLanguage("fr");
    // The texts are pinned exactly as the French table holds them, and rows 41 and 24 must hold
    // the same text.
    EXPECT_STREQ(GetMessageText(37), "Unerwartete Datei");
    EXPECT_STREQ(GetMessageText(47), "Fichier inattendu");
    EXPECT_STREQ(GetMessageText(41), GetMessageText(24));
    // The tables hold IDs 0 to 63 (two tables of kMessageCount rows make the 128 of the last
    // test), so 64 and -1 both fall outside and give ''.
    EXPECT_STREQ(GetMessageText(64), "");
    EXPECT_STREQ(GetMessageText(-1), "");

    SelectMessageLanguage("de");
    EXPECT_STREQ(GetMessageText(47), "");
    EXPECT_STREQ(GetMessageText(5), "ASAS Login wechseln: ");
    for (int empty : {38, 39, 40, 42}) EXPECT_STREQ(GetMessageText(empty), "") << empty;
    // UTF-8 kept as written
    EXPECT_STREQ(GetMessageText(17), "\xc3\x9c" "bermittlung fehlgeschlagen");
    EXPECT_STREQ(GetMessageText(19), "\xc3\x9c" "berpr\xc3\xbc" "fen");

    char text[200];
    // Row 28 is a format with one %s and two %d, and row 18 fills the %s, which gives the sentence
    // below.
    std::snprintf(text, sizeof text, GetMessageText(28), GetMessageText(18), 3, 1);
    EXPECT_STREQ(text, "Einlesen abgeschlossen: 3 kopiert, 1 fehlerhafte Rechnungsdateien");
}

TEST(MessageCatalogue, TablesAreNumberedInOrder) {
    for (int i = 0; i < kMessageCount; ++i) {
        // Each row's id must equal its index, because rows are fetched as table[id], as
        // RowsByteForByte does.
        EXPECT_EQ(kGermanMessages[i].id, i);
        EXPECT_EQ(kFrenchMessages[i].id, i);
    }
}

TEST(MessageCatalogue, RowsByteForByte) {
    struct Row {
        const MessageRecord* table;
        int id;
        const char* bytes;
    };
    const Row rows[] = {
        {kGermanMessages, 2, "Eine neue Version der Software ist erh\xc3\xa4ltlich. Jetzt upgraden?"},
        {kGermanMessages, 25, "Datei ist f\xc3\xbcr ein anderes Trust Center verschl\xc3\xbcsselt"},
        {kGermanMessages, 62, "Warte auf HIN-Client Login (%s)..."},
        {kFrenchMessages, 2, "Une nouvelle version de Zelvik-Ostrel est pr\xc3\xaat. Installer maintenant?"},
        {kFrenchMessages, 28, "%s t\xc3\xa9rmin\xc3\xa9: %d copi\xc3\xa9s, %d erreurs dans les fichiers des factures"},
        {kFrenchMessages, 36, "Centre de fiduciaire non"},
        {kFrenchMessages, 52, "Fichier re\xc3\xa7u"},
        {kFrenchMessages, 56, "Cette version de Zelvik est obsol\xc3\xa8te, merci de faire une mise \xc3\xa0 jour"},
        {kFrenchMessages, 63, "Identification du HIN-Client r\xc3\xa9ussie"},
    };
    for (const Row& row : rows) EXPECT_STREQ(row.table[row.id].text, row.bytes) << row.id;
}

// Python decodes every text strictly as UTF-8; each must also fit Latin-1, as the session log and
// the event write them, and none may be encoded twice.
TEST(MessageCatalogue, EveryTextIsUtf8ThatFitsLatin1) {
    testsupport::TempDir dir;
    std::string dump;
    for (const MessageRecord* table : {kGermanMessages, kFrenchMessages})
        for (int i = 0; i < kMessageCount; ++i) dump += std::to_string(table[i].id) + "\t" + table[i].text + "\n";
    testsupport::WriteFileBytes(dir / "texts", dump);
    // The dump is split at '\n' and the empty piece after the last one is dropped, so 128 rows
    // also shows that no text holds a line break; a code point above 255 cannot be written as
    // Latin-1, and U+00C3 marks UTF-8 bytes that were encoded a second time.
    auto python = testsupport::RunCommand(
        "/usr/bin/python3 -c 'import sys\n"
        "rows=open(sys.argv[1],\"rb\").read().split(b\"\\n\")[:-1]\n"
        "bad=[r for r in rows if max(map(ord, r.decode(\"utf-8\")), default=0) > 255 or \"\\u00c3\" in r.decode(\"utf-8\")]\n"
        "print(len(rows), bad)' " + testsupport::ShellQuote(dir / "texts"));
    // A text that is not valid UTF-8 makes decode raise, so Python exits non-zero and the
    // traceback appears in the failure output.
    ASSERT_EQ(python.exitCode, 0) << python.output;
    EXPECT_EQ(python.output, "128 []\n");
}
