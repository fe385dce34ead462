// SPDX-License-Identifier: GPL-2.0-or-later
// Where the chart window opens: the first time beside the panel, inside the
// panel's screen; after that where the user left it, on the span last shown.
// The place and span are kept between runs in haldenview.conf in the user's
// folder for Haldenview (userConfigFolder()).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <optional>

namespace halden {

struct ChartPlace {
  QPoint position;  // the top left of the window's frame
  QSize size;       // inside the frame
  int span = 0;     // seconds
};

// The settings file; empty without a user folder.
QString chartSettingsFile();
// The place an earlier run kept, if it kept a whole one.
std::optional<ChartPlace> loadChartPlace();
// Keeps the place for the next run; a file that cannot be written is told on
// standard error (the chart then opens beside the panel next time).
void saveChartPlace(const ChartPlace &place);

// The frame of a window of size `frame` opened beside the panel's frame in
// `screen` (the usable part of the panel's screen): to its right, or else
// below, to its left or above it, the first of those with room; with room
// in none, inside the screen at the right of the panel, over part of it.
QRect besidePanel(const QRect &panel, const QSize &frame, const QRect &screen);
// The frame moved, and made smaller where it is larger, into the screen.
QRect insideScreen(const QRect &frame, const QRect &screen);

}  // namespace halden
