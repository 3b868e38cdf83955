/*
 * Looks up the program's texts in one fixed table whose rows hold a base id with a German and a
 * French text. A French request is an id above kFrenchOffset; it is mapped back to the base id and
 * served from the row's French column. LoadStringFor adds the offset when French is wanted, and
 * LoadLocalizedString takes that choice from the platform's interface language. Every text
 * returned is cut to kMaxStringLength characters, and an id with no row gives an empty string.
 */
#include "ui/core/string_table.h"

#include <string_view>

#include "platform/ui_language.h"

namespace zelvikui {

namespace {

// One row of the table: the base id (below kFrenchOffset) with its two texts.
struct Entry {
    int id;
    std::u16string_view german;
    std::u16string_view french;  // empty: no French id exists
};

// Letters outside ASCII are written as escapes so that no tool can re-encode them.
constexpr Entry kTable[] = {
    {101, u"ZELVIKUI", {}},
    {102, u"ZELVIKTMAIN", {}},
    {103, u"ZELVIKDETAILS", {}},
    {104, u"ZELVIKCONFIG", {}},
    {105, u"ZELVIKINFO", {}},
    {106, u"ZELVIKPRGRS", {}},
    {107, u"ZELVIKVIEWER", {}},
    {108, u"ZELVIKINVOICE", {}},
    {110, u"Zelvik Dorvan", u"Zelvik Dorvan"},
    {111, u"\u00DCbersicht", u"Aper\u00E7u"},
    {112, u"Details", u"Details"},
    {113, u"Konfiguration", u"Configuration"},
    {114, u"Info", u"Info"},
    {115, u"Hilfe", u"Aide"},
    {116, u"Beenden", u"Terminer"},
    {117, u"Bei Fragen wenden Sie sich bitte an Ihr TrustCenter",
     u"Pour toute question merci de contacter votre TrustCenter"},
    {118, u"Dropvault Log", u"Dropvault Log"},
    {119, u"Sind Sie sicher, dass Sie Rechnungen ans '%s' \u00FCbermitteln wollen?",
     u"Voulez vous vraiment envoyer des factures \u00E0 '%s'?"},
    {120, u"Auto", u"Auto"},
    {121, u"Einlesen", u"Lire"},
    {122, u"\u00DCberpr\u00FCfen", u"V\u00E9rifier"},
    {123, u"Anonymisieren", u"Anonymiser"},
    {124, u"Senden/Empfangen", u"Envoyer/Recevoir"},
    {125, u"Abbrechen", u"Interrompre"},
    {126, u"Noch nicht gesendet", u"Pas encore envoy\u00E9"},
    {127, u"Archiv", u"Archives"},
    {128, u"Fehler", u"Erreurs"},
    {129, u"Logs", u"Logs"},
    {130, u"L\u00F6schen", u"Effacer"},
    {131, u"Trust Center:", u"Trust Center:"},
    {132, u"Rechnungsverzeichnis:", u"R\u00E9pertoire des factures:"},
    {133, u"Basisverzeichnis:", u"R\u00E9pertoire de base:"},
    {134, u"Mit Rechnungsbild (PDF):", u"Image de la facture (PDF):"},
    {135, u"Archivieren:", u"Archiver:"},
    {136, u"HIN Login:", u"Login HIN:"},
    {137, u"Durchsuchen...", u"Parcourir..."},
    {138, u"EAN:", u"EAN:"},
    {139, u"Token-Prefix:", u"Token-Prefix:"},
    {140, u"Arzt:\r\n", u"M\u00E9decin:\r\n"},
    {141, u"Patient:\r\n", u"Patient:\r\n"},
    {142, u"Behandlung von / bis:\r\n", u"Traitement du / au:\r\n"},
    {143, u"\r\nRechnung-Nr: ", u"\r\nNum\u00E9ro de facture: "},
    {144, u"\r\nRechnungsdatum: ", u"\r\nDate de facture: "},
    {145, u"Unbekanntes Dateiformat", u"Format de fichier inconu"},
    {146, u"DEBUG", u"DEBUG"},
    {147, u"INFO", u"INFO"},
    {148, u"WARNUNG", u"ATTENTION"},
    {149, u"FEHLER", u"ERREUR"},
    {150, u"FATALER FEHLER", u"ERREUR FATALE"},
    {151, u"\r\nPatient-ID: ", u"\r\nID patient: "},
    {152, u"\r\nGeschlecht: ", u"\r\nSexe: "},
    {153, u"\r\nGeburtsdatum: ", u"\r\nDate de naissance: "},
    {155, u"Antwortverzeichnis:", u"R\u00E9pertoire des r\u00E9ponses:"},
    {201, u"Noch nicht ausgelesen", u"Pas encore lu"},
    {202, u"Archiv", u"Archives"},
    {203, u"Rechnungen", u"Factures"},
    {204, u"Antworten", u"R\u00E9ponses"},
    {205, u"Logs", u"Logs"},
    {206, u"Auslesen", u"D\u00E9placer"},
    {207, u"Rechnungsantworten empfangen f\u00FCr folgende ZSR-Nummer:", u"Recevoir r\u00E9ponses pour les RCC suivants:"},
    {208, u"AutoOne", u"AutoOne"},
};

// Keeps at most kMaxStringLength UTF-16 units; substr with a count past the end takes only what is
// there, so shorter texts pass unchanged.
std::u16string Limited(std::u16string_view text) {
    return std::u16string(text.substr(0, kMaxStringLength));
}

}  // namespace

std::u16string LoadPlainString(int id) {
    // An id is French only when strictly above the offset: 2111 maps to row 111 and its French
    // column, while 2000 stays 2000 and, having no row, gives an empty string.
    const bool french = id > kFrenchOffset;
    const int base = french ? id - kFrenchOffset : id;
    // A linear scan; the first row with the id wins.
    for (const Entry& entry : kTable) {
        if (entry.id != base) continue;
        // A French request on a row whose French column is empty (101 to 108) gives an empty
        // string; it never falls back to the German text.
        return Limited(french ? entry.french : entry.german);
    }
    return {};
}

// LoadStringFor(125, true) looks up 2125, which maps back to row 125 and returns "Interrompre".
std::u16string LoadStringFor(int id, bool french) { return LoadPlainString(french ? id + kFrenchOffset : id); }

std::u16string LoadLocalizedString(int id) {
    // Any language other than French, including one the platform cannot tell, gives the German
    // text.
    return LoadStringFor(id, platform::UserUiLanguage() == platform::UiLanguage::kFrench);
}

}  // namespace zelvikui
