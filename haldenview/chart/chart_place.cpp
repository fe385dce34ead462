// SPDX-License-Identifier: GPL-2.0-or-later
#include "chart_place.h"

#include <QFile>
#include <QSettings>
#include <algorithm>
#include <cstdio>

#include "chart_view.h"
#include "program_error.h"
#include "scaling.h"

namespace halden {
namespace {

constexpr int kGap = 8;  // between the panel and the chart

const QString kPosition = QStringLiteral("chart/position");
const QString kSize = QStringLiteral("chart/size");
const QString kSpan = QStringLiteral("chart/span");

}  // namespace

QString chartSettingsFile() {
  const std::string folder = userConfigFolder();
  // Without a user folder the name is empty, and loading and saving then do nothing.
  return folder.empty() ? QString() : QFile::decodeName(folder.c_str()) + "/haldenview.conf";
}

std::optional<ChartPlace> loadChartPlace() {
  const QString file = chartSettingsFile();
  if (file.isEmpty()) return std::nullopt;
  const QSettings settings(file, QSettings::IniFormat);
  // Position and size must both be stored; a missing span reads as 0 and is replaced below.
  if (!settings.contains(kPosition) || !settings.contains(kSize)) return std::nullopt;
  ChartPlace place{settings.value(kPosition).toPoint(), settings.value(kSize).toSize(),
                   settings.value(kSpan).toInt()};
  if (!place.size.isValid() || place.size.isEmpty()) return std::nullopt;
  // Any span that is not one of kChartSpans, 0 included, falls back to the middle one.
  if (std::find(kChartSpans.begin(), kChartSpans.end(), place.span) == kChartSpans.end()) {
    place.span = kChartSpans[1];
  }
  return place;
}

void saveChartPlace(const ChartPlace &place) {
  const QString file = chartSettingsFile();
  if (file.isEmpty()) return;
  QSettings settings(file, QSettings::IniFormat);
  settings.setValue(kPosition, place.position);
  settings.setValue(kSize, place.size);
  settings.setValue(kSpan, place.span);
  // sync() writes the file now so status() can report a failure, which is told to the user and not
  // returned.
  settings.sync();
  if (settings.status() != QSettings::NoError) {
    tellError("cannot keep the chart's place in " + QFile::encodeName(file).toStdString());
  }
}

QRect insideScreen(const QRect &frame, const QRect &screen) {
  // The size is first cut to the screen's, which keeps each clamp's lower bound at or below its
  // upper one. Example: screen x 0..1919, frame 760 wide at x 1500: the upper bound is 1920 - 760
  // = 1160, so x becomes 1160.
  const QSize size = frame.size().boundedTo(screen.size());
  const int x = std::clamp(frame.x(), screen.left(), screen.right() + 1 - size.width());
  const int y = std::clamp(frame.y(), screen.top(), screen.bottom() + 1 - size.height());
  return {QPoint(x, y), size};
}

QRect besidePanel(const QRect &panel, const QSize &frame, const QRect &screen) {
  const QRect right(QPoint(panel.right() + 1 + kGap, panel.top()), frame);
  // Tried in order: right of the panel, below it, left of it, above it; the first that lies wholly
  // on the screen wins.
  for (const QRect &place :
       {right, QRect(QPoint(panel.left(), panel.bottom() + 1 + kGap), frame),
        QRect(QPoint(panel.left() - kGap - frame.width(), panel.top()), frame),
        QRect(QPoint(panel.left(), panel.top() - kGap - frame.height()), frame)}) {
    if (screen.contains(place)) return place;
  }
  // When none fits, the place on the right is pushed and cut to fit the screen.
  return insideScreen(right, screen);
}

}  // namespace halden
