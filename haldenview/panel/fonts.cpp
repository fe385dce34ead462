// SPDX-License-Identifier: GPL-2.0-or-later
#include "fonts.h"

#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace halden {

namespace {

constexpr int kCaptionCellHeight = 24;
constexpr int kCaptionAverageWidth = 8;
constexpr int kCaptionWeight = 12;

}  // namespace

QFont dialogFont() {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

QFont captionFont() {
  QFont font;
  font.setFamilies({QStringLiteral("Impact")});
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(static_cast<QFont::Weight>(kCaptionWeight));
  // A pixel size sets the em square; the cell adds the face's leading, so
  // scale the size until ascent plus descent is the requested cell.
  font.setPixelSize(kCaptionCellHeight);
  const qreal cell = QFontMetricsF(font).height();
  if (cell > 0) {
    font.setPixelSize(
        std::max(1, static_cast<int>(std::lround(kCaptionCellHeight * kCaptionCellHeight / cell))));
  }
  // The width is asked for as an average character width: stretch the face
  // to reach it.
  const qreal average = QFontMetricsF(font).averageCharWidth();
  if (average > 0) {
    font.setStretch(
        std::clamp(static_cast<int>(std::lround(100.0 * kCaptionAverageWidth / average)), 1, 4000));
  }
  return font;
}

}  // namespace halden
