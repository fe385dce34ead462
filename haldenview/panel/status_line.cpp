// SPDX-License-Identifier: GPL-2.0-or-later
#include "status_line.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace halden {

StatusLine::StatusLine(QWidget *parent) : QWidget(parent) {}

void StatusLine::setText(const QString &text, const QString &whole) {
  // An unchanged text leaves the tooltip alone and skips the repaint, so a message repeated every
  // frame costs nothing.
  if (text == text_) return;
  text_ = text;
  setToolTip(whole.isEmpty() ? text : whole);
  update();
}

QStringList StatusLine::shownLines() const {
  const QFontMetrics metrics = fontMetrics();
  // The count of lines that fit, at least one: a widget 40 pixels high with 15-pixel spacing gives
  // 2.
  const int most = std::max(height() / std::max(metrics.lineSpacing(), 1), 1);
  QTextLayout layout(text_, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Each line wraps at the widget's full width, the same width the elision uses.
    line.setLineWidth(width());
    if (lines.size() == most - 1) {
      // The last line that fits takes the rest, cut short if it is longer.
      lines << metrics.elidedText(text_.mid(line.textStart()), Qt::ElideRight, width());
      break;
    }
    // Trimming drops the space the wrap broke at.
    lines << text_.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines;
}

void StatusLine::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  const QFontMetrics metrics = fontMetrics();
  // The first baseline sits one ascent below the top, and each later line one line spacing lower.
  int y = metrics.ascent();
  for (const QString &line : shownLines()) {
    painter.drawText(0, y, line);
    y += metrics.lineSpacing();
  }
}

}  // namespace halden
