#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "message_catalogue.h"

using namespace velnor::zelvik;

TEST(MessageCatalogue, SelectionAndOddEntries) {
    SelectMessageLanguage("de");  // nothing registered yet in this process
    EXPECT_STREQ(GetMessageText(1), "");
    RegisterMessageTable("de", kGermanMessages);
    RegisterMessageTable("fr", kFrenchMessages);
    SelectMessageLanguage("it");
    EXPECT_STREQ(GetMessageText(1), "");

    SelectMessageLanguage("fr");
    EXPECT_STREQ(GetMessageText(37), "Unerwartete Datei");
    EXPECT_STREQ(GetMessageText(47), "Fichier inattendu");
    EXPECT_STREQ(GetMessageText(41), GetMessageText(24));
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
    std::snprintf(text, sizeof text, GetMessageText(28), GetMessageText(18), 3, 1);
    EXPECT_STREQ(text, "Einlesen abgeschlossen: 3 kopiert, 1 fehlerhafte Rechnungsdateien");
}

TEST(MessageCatalogue, TablesAreNumberedInOrder) {
    for (int i = 0; i < kMessageCount; ++i) {
        EXPECT_EQ(kGermanMessages[i].id, i);
        EXPECT_EQ(kFrenchMessages[i].id, i);
    }
}
