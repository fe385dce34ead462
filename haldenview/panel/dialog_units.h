// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's layout is given in dialog units: a quarter of the dialog font's
// average character width across, an eighth of its height down. Converting
// with the font actually in use keeps the panel's proportions on any font.
#pragma once

#include <QFont>
#include <QRect>

namespace halden {

class DialogUnits {
 public:
  DialogUnits(int baseWidth, int baseHeight) : baseWidth_(baseWidth), baseHeight_(baseHeight) {}
  // Average width of the 52 Latin letters, rounded as the classic dialog
  // manager does, and the font's full cell height.
  static DialogUnits forFont(const QFont &font);

  int x(int units) const { return scale(units, baseWidth_, 4); }
  int y(int units) const { return scale(units, baseHeight_, 8); }
  QRect rect(int x, int y, int width, int height) const {
    return QRect(this->x(x), this->y(y), this->x(width), this->y(height));
  }
  int baseWidth() const { return baseWidth_; }
  int baseHeight() const { return baseHeight_; }

 private:
  // units * base / divisor, rounded to nearest (half away from zero).
  static int scale(int units, int base, int divisor) {
    const int product = units * base;
    return product >= 0 ? (product + divisor / 2) / divisor : -((-product + divisor / 2) / divisor);
  }
  int baseWidth_;
  int baseHeight_;
};

}  // namespace halden
