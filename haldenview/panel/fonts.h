// SPDX-License-Identifier: GPL-2.0-or-later
// The two fonts of the panel. Both need the application object to exist.
#pragma once

#include <QFont>

namespace halden {

// 8-point "MS Sans Serif"; fontconfig substitutes the nearest sans face.
QFont dialogFont();

// The "Halden Demo" caption: face "Impact", a 24-pixel cell (ascent plus
// descent), 8 pixels average character width, weight 12 on the 0..1000 scale.
QFont captionFont();

}  // namespace halden
