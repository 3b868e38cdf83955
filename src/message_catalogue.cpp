/*
 * Holds the German and French tables of the numbered user texts and a process-wide catalogue that
 * maps a language code to a registered table and remembers the selected one. RegisterMessageTable
 * stores a table pointer under a code, SelectMessageLanguage points the selection at the table
 * registered under a code, and GetMessageText reads from the selection. A mutex guards all three.
 * Text is looked up by position in the array, not by the id field, so the record at position n
 * must carry id n, as both tables here do. An empty text reads as "".
 */
#include "message_catalogue.h"

#include <map>
#include <mutex>
#include <string>

namespace velnor::zelvik {

// Texts in UTF-8, written as escapes so that no tool re-encodes them.
const MessageRecord kGermanMessages[kMessageCount] = {
    {0, "Zelvik"},
    {1, "Zelvik Dorvan"},
    {2, "Eine neue Version der Software ist erh\xc3""\xa4""ltlich. Jetzt upgraden?"},
    {3, "ASAS Initialisierung gestartet"},
    {4, "ASAS Login '%s' ist ung\xc3""\xbc""ltig. G\xc3""\xbc""ltige Logins sind: %s"},
    {5, "ASAS Login wechseln: "},
    {6, "ASAS l\xc3""\xa4""uft..."},
    {7, "ASAS l\xc3""\xa4""uft nicht..."},
    {8, "ASAS Initialisierung OK"},
    {9, "%d Dateien werden bearbeitet"},
    {10, "Anonymisieren"},
    {11, "Datei anonymisiert"},
    {12, "Datei kann nicht anonymisiert werden"},
    {13, "Datei verschl\xc3""\xbc""sselt"},
    {14, "Senden/Empfangen"},
    {15, "Datei \xc3""\xbc""bermittelt"},
    {16, "Keine Verbindung"},
    {17, "\xc3""\x9c""bermittlung fehlgeschlagen"},
    {18, "Einlesen"},
    {19, "\xc3""\x9c""berpr\xc3""\xbc""fen"},
    {20, "G\xc3""\xbc""ltiges Dateiformat"},
    {21, "Unbekanntes Dateiformat"},
    {22, "Unvollst\xc3""\xa4""ndige Rechnung"},
    {23, "Doppelte Rechnung"},
    {24, "Unreferenzierte PDF-Datei"},
    {25, "Datei ist f\xc3""\xbc""r ein anderes Trust Center verschl\xc3""\xbc""sselt"},
    {26, "Auslesen"},
    {27, "%s gestartet"},
    {28, "%s abgeschlossen: %d kopiert, %d fehlerhafte Rechnungsdateien"},
    {29, "Datei erfolgreich kopiert"},
    {30, "Datei nicht kopiert"},
    {31, "Keine Datei gefunden"},
    {32, "Bearbeitung abgebrochen"},
    {33, "Rechnungsverzeichnis nicht gesetzt"},
    {34, "Basisverzeichnis nicht gesetzt"},
    {35, "ASAS Login nicht gesetzt"},
    {36, "Trust Center nicht gesetzt"},
    {37, "Unerwartete Datei"},
    {38, ""},
    {39, ""},
    {40, ""},
    {41, "Unreferenzierte PDF-Datei"},
    {42, ""},
    {43, "ASAS nicht installiert"},
    {44, "Trust Center Rcpt nicht gesetzt"},
    {45, "Trust Center URL nicht gesetzt"},
    {46, "Basisverzeichnis ung\xc3""\xbc""ltig"},
    {47, ""},
    {48, "Rechnungsverzeichnis ung\xc3""\xbc""ltig"},
    {49, "Antwortverzeichnis nicht gesetzt"},
    {50, "Antwortverzeichnis ung\xc3""\xbc""ltig"},
    {51, "Empfang gestartet"},
    {52, "Datei empfangen"},
    {53, "Empfang der Datei fehlgeschlagen"},
    {54, "Empfang abgeschlossen"},
    {55, "Fehler beim Starten des Sicherheits-Clients"},
    {56, "Diese Zelvik Dorvan Version ist zu alt, bitte upgraden."},
    {57, "Rechnungsversion wird nicht unterst\xc3""\xbc""tzt"},
    {58, "Konfiguration ist nicht komplett"},
    {59, "Download Konfiguration"},
    {60, "Konfiguration ist komplett"},
    {61, "Datei nicht gefunden"},
    {62, "Warte auf HIN-Client Login (%s)..."},
    {63, "HIN-Client Login erfolgreich"},
};

// Same positions as the German table; kMessageCount fixes the length of both arrays.
const MessageRecord kFrenchMessages[kMessageCount] = {
    {0, "Zelvik"},
    {1, "Zelvik Dorvan"},
    {2, "Une nouvelle version de Zelvik-Ostrel est pr\xc3""\xaa""t. Installer maintenant?"},
    {3, "Initialisation ASAS d\xc3""\xa9""mar\xc3""\xa9""e"},
    {4, "Login ASAS '%s' est invalide. Logins valides sont: %s"},
    {5, "Changer le login ASAS: "},
    {6, "ASAS marche..."},
    {7, "ASAS ne marche pas..."},
    {8, "Initialisation ASAS ok"},
    {9, "%d Fichiers en travail"},
    {10, "Anonymiser"},
    {11, "Fichier anonymis\xc3""\xa9"""},
    {12, "Fichier ne peut pas \xc3""\xaa""tre anonymis\xc3""\xa9"""},
    {13, "Fichier cod\xc3""\xa9"""},
    {14, "Envoyer/Recevoir"},
    {15, "Fichier transmis"},
    {16, "Pas de connection"},
    {17, "Transmission \xc3""\xa9""chou\xc3""\xa9""e"},
    {18, "Lire"},
    {19, "V\xc3""\xa9""rifier"},
    {20, "Format de fichier valide"},
    {21, "Format de fichier inconu"},
    {22, "Facture incompl\xc3""\xa8""te"},
    {23, "Facture double"},
    {24, "Fichier PDF sans r\xc3""\xa9""f\xc3""\xa9""rence"},
    {25, "Fichier crypt\xc3""\xa9"" pour an autre centre de fiduciaire"},
    {26, "D\xc3""\xa9""placer"},
    {27, "%s d\xc3""\xa9""marr\xc3""\xa9"""},
    {28, "%s t\xc3""\xa9""rmin\xc3""\xa9"": %d copi\xc3""\xa9""s, %d erreurs dans les fichiers des factures"},
    {29, "Fichier copi\xc3""\xa9"" avec succ\xc3""\xa8""s"},
    {30, "Fichier pas copi\xc3""\xa9"""},
    {31, "Aucun fichier trouv\xc3""\xa9"""},
    {32, "Proces interompu"},
    {33, "R\xc3""\xa9""pertoire de factures non renseign\xc3""\xa9"""},
    {34, "R\xc3""\xa9""pertoire de base non renseign\xc3""\xa9"""},
    {35, "Login ASAS non renseign\xc3""\xa9"""},
    {36, "Centre de fiduciaire non"},
    {37, "Unerwartete Datei"},
    {38, ""},
    {39, ""},
    {40, ""},
    {41, "Fichier PDF sans r\xc3""\xa9""f\xc3""\xa9""rence"},
    {42, ""},
    {43, "ASAS non install\xc3""\xa9"""},
    {44, "Centre de fiduciaire (Rcpt) non renseign\xc3""\xa9"""},
    {45, "Centre de fiduciaire (URL) non renseign\xc3""\xa9"""},
    {46, "R\xc3""\xa9""pertoire de base invalide"},
    {47, "Fichier inattendu"},
    {48, "R\xc3""\xa9""pertoire de factures invalide"},
    {49, "R\xc3""\xa9""pertoire de r\xc3""\xaa""ponses non renseign\xc3""\xa9"""},
    {50, "R\xc3""\xa9""pertoire de r\xc3""\xaa""ponses invalide"},
    {51, "Reception d\xc3""\xa9""marr\xc3""\xa9""e"},
    {52, "Fichier re\xc3""\xa7""u"},
    {53, "Reception de fichier \xc3""\xa9""chou\xc3""\xa9""e"},
    {54, "Reception t\xc3""\xa9""rmin\xc3""\xa9""e"},
    {55, "Erreur au d\xc3""\xa9""marrage du client de s\xc3""\xa9""curit\xc3""\xa9"""},
    {56, "Cette version de Zelvik est obsol\xc3""\xa8""te, merci de faire une mise \xc3""\xa0"" jour"},
    {57, "La version de compte n'est pas support\xc3""\xa9"""},
    {58, "Configuration n'est pas compl\xc3""\xa8""te"},
    {59, "T\xc3""\xa9""l\xc3""\xa9""charger configuration"},
    {60, "La configuration est enti\xc3""\xa8""rement"},
    {61, "Fichier introuvable"},
    {62, "Attendre au HIN-Client de %s..."},
    {63, "Identification du HIN-Client r\xc3""\xa9""ussie"},
};

namespace {

// Shared state behind the three functions; every access takes the mutex.
struct Catalogue {
    std::mutex mutex;
    // Stores pointers only; the caller keeps ownership, and a table must hold kMessageCount
    // records and outlive its use.
    std::map<std::string, const MessageRecord*> tables;
    // Points into a registered table, so registering again under the selected code does not change
    // the selection until SelectMessageLanguage runs again.
    const MessageRecord* selected = nullptr;
};

Catalogue& TheCatalogue() {
    // A function-local static is built on first use, so registration can happen during other
    // static initialization.
    static Catalogue catalogue;
    return catalogue;
}

}  // namespace

void RegisterMessageTable(const char* language, const MessageRecord* table) {
    Catalogue& catalogue = TheCatalogue();
    std::lock_guard<std::mutex> lock(catalogue.mutex);
    // A null code is stored as "", the same key SelectMessageLanguage uses for null.
    catalogue.tables[language ? language : ""] = table;
}

void SelectMessageLanguage(const char* language) {
    Catalogue& catalogue = TheCatalogue();
    std::lock_guard<std::mutex> lock(catalogue.mutex);
    auto found = catalogue.tables.find(language ? language : "");
    // An unknown code clears the selection, after which every lookup returns "".
    catalogue.selected = found == catalogue.tables.end() ? nullptr : found->second;
}

const char* GetMessageText(int id) {
    Catalogue& catalogue = TheCatalogue();
    std::lock_guard<std::mutex> lock(catalogue.mutex);
    // Bounds checked against kMessageCount, so ids 0 to 63 are read and 64 or -1 give "".
    if (!catalogue.selected || id < 0 || id >= kMessageCount) return "";
    // The pointer stays valid after the lock is released because it points into the table, not
    // into the catalogue.
    return catalogue.selected[id].text;
}

}  // namespace velnor::zelvik
