// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration file: BASEADDRESS and eight port sections, CR LF lines.
#pragma once

#include <string>

#include "board.h"

namespace portwise {

// The file's text for the image, 33 lines.
std::string formatConfigFile(const BoardImage &image);

// Saves the image. A regular file (or a new name) is replaced as
// fileio::replaceFile does, keeping its mode, owner and links; anything
// else (a terminal, a pipe, a device) is written in place. A link another
// user planted in a shared folder is not followed.
// Prints "Configuration Saved\n\n" or "Could not save file\n".
bool writeConfigFile(State &state, const std::string &name);

// Loads the image with the tolerant reader: fields whose line does not match
// keep their values; the image counts as loaded whenever the file opened.
bool readConfigFile(State &state, const std::string &name);

}  // namespace portwise
