// SPDX-License-Identifier: GPL-2.0-or-later
#include "dialog_units.h"

#include <QFontMetrics>

namespace halden {

DialogUnits DialogUnits::forFont(const QFont &font) {
  const QFontMetrics metrics(font);
  const int letters = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // letters/26 is twice the average width of the 52 letters, and +1 then /2 rounds it: 312 pixels
  // gives (12+1)/2 = 6.
  return DialogUnits((letters / 26 + 1) / 2, metrics.height());
}

}  // namespace halden
