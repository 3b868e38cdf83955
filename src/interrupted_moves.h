#pragma once
// Moves of a file between two folders that write the new file before the old one goes, made safe
// against a process that ends in between. Such a move runs as:
//   1. the new content is written and synced as "<target>/.zelvik-TAG.part";
//   2. the input is renamed to "<source>/.zelvik-TAG.moving.NAME" (hidden from every step);
//   3. the part gets its final name in the target folder;
//   4. the hidden input is removed.
// A run cut off after 2 leaves the hidden input: with its part still there the move is undone
// (the input gets its name back, the part goes), without it the move had finished and only the
// hidden input goes. Parts without a hidden input are from a cut-off step 1 and go too.
//
// The send step parks an invoice under "<source>/.zelvik-sending.NAME" while it is uploaded; one
// found there by a later run was cut off between the upload and its record as sent. One the trust
// center accepted but whose record could not be written waits as "<source>/.zelvik-unrecorded.NAME".
// A move out of a parked name keeps that name in its hidden input, so undoing it parks it again.
#include <string>
#include <vector>

#include "common/path.h"

namespace velnor::zelvik {

// Names the moves use for themselves (".zelvik-..."); no step takes such a file as an invoice.
bool IsReservedFileName(const std::string& name);

// A tag no other move of this or any earlier process uses.
std::string NewMoveTag();
std::string PartFileName(const std::string& tag);
std::string MovingFileName(const std::string& tag, const std::string& name);

inline constexpr const char kSendingPrefix[] = ".zelvik-sending.";
std::string SendingFileName(const std::string& name);
// The invoice's own name when fileName is a parked upload, else "".
std::string NameOfSendingFile(const std::string& fileName);

// Finishes or undoes every cut-off move out of source (see above). The part of a move lies in one
// of partFolders or in any folder directly below one of datedRoots (the dated folders of earlier
// days); orphan parts are removed only from ownedFolders (folders no other step writes). A move
// whose part cannot be looked for everywhere is left for a later run. Returns the number of
// inputs given back to source.
int RecoverInterruptedMoves(const common::Path& source, const std::vector<common::Path>& partFolders,
                            const std::vector<common::Path>& ownedFolders,
                            const std::vector<common::Path>& datedRoots = {});

inline constexpr const char kUnrecordedPrefix[] = ".zelvik-unrecorded.";
std::string UnrecordedFileName(const std::string& name);
// The invoice's own name when fileName is an accepted upload without its record, else "".
std::string NameOfUnrecordedFile(const std::string& fileName);

// Whether both hidden names of an upload of this name (in the program's code page) fit in a
// directory entry, counted in the bytes of the name as the system spells it. A file of a longer
// name cannot be parked, so no step takes it in.
bool FitsParkedNames(const std::string& name);

// The names of the parked uploads in folder (the hidden names of both kinds), sorted.
std::vector<std::string> ListParkedUploads(const common::Path& folder);

}  // namespace velnor::zelvik
