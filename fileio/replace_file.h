// SPDX-License-Identifier: LGPL-2.1-or-later
// Replacing a file without losing it or what it is (its mode, owner, other
// names), and cleaning up after a save that was killed half way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fileio {

// Whether a replaced file must reach the disk before the call returns.
// Documents a user keeps are synced; a file rewritten on every small change,
// whose loss in a power cut only loses that change, need not be.
enum class Sync { toDisk, none };

// Why replaceFile() wrote a file in place instead of replacing it by rename.
enum class InPlace {
  no,              // replaced by rename (or the save failed)
  hardLinks,       // the file has other hard links, which must see the new text too
  ownerNotKept,    // a new file could not be given the old one's owner (not root)
  folderShut,      // the file may be written, its folder not
  notReplaceable,  // a mount point, or a sticky folder's file that is not ours to rename over
  throughLink,     // a new file made where a link points
};

// A fault point for tests, called when a file written in place holds the
// first half of its new text and not yet the rest: the moment a writer
// preempted between two writes, or a slow disk, shows to a reader that does
// not wait for the file's lock.
using HalfWritten = std::function<void()>;

// "it has other hard links", ...: the reason, to follow "written in place as".
const char *inPlaceReason(InPlace why);

// Replaces the regular file at path with text; creates it when missing.
// - A symbolic link is kept: the file it points to is replaced (a link that
//   plantedLink() refuses is not followed, nothing is written).
// - The new text goes to a file of its own in the file's folder and takes the
//   file's place by rename only when every byte is written: a reader, or a
//   process killed half way, sees the old file or the new one, whole. Where
//   the file system allows, that file has no name (O_TMPFILE) until it is
//   linked in just before the rename; elsewhere it is "<name>.XXXXXX" with
//   six random letters, made with O_EXCL (so never through a link). Once
//   written it carries a mark that removeLeftCopies() knows it by: a SIGKILL
//   between the link and the rename still leaves it named.
// - The file keeps its mode, owner and group. Where the owner cannot be kept
//   (not root), the file has more than one hard link, the folder is not
//   writable but the file is, or the file cannot be renamed over (a mount
//   point), it is written in place instead, and *inPlace says why. The room
//   for the new text is reserved first, so that a file-size limit or a full
//   disk fails the save before a byte of the file changes; only a kill that
//   cannot be held back (SIGKILL), a power cut or a failing disk can then
//   leave it cut short.
// - SIGINT, SIGTERM and SIGHUP, in whichever thread, wait until the file is
//   whole and no temporary file is left (held_signals.h); a file-size limit
//   gives "File too large" instead of killing the process with SIGXFSZ.
// A new file gets mode 0666 less the umask. On failure why holds the reason,
// the old file is as it was and no temporary file is left.
// A file written in place is written in two halves with halfWritten called
// between, when one is given.
[[nodiscard]] bool replaceFile(const std::string &path, std::string_view text, Sync sync,
                               std::string &why, InPlace *inPlace = nullptr,
                               const HalfWritten &halfWritten = {});

// Removes what a save of the file at path that was killed (SIGKILL, a power
// cut) between naming its new file and renaming it over the file left
// beside it: "<name>.XXXXXX" files that carry replaceFile()'s mark (a file
// the user named so, or copied, carries it by a one in a billion chance) and
// belong to the file's owner or the caller. Only for a caller that knows no
// other save of that file is under way (the boards file's lock): it would
// take such a save's new file from under it. Returns how many it removed.
int removeLeftCopies(const std::string &path);

}  // namespace fileio
