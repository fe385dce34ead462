// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's own sign that it records, and where: a red REC mark with the
// file's name, the scans written, the time and the size, its folder on
// hover. The window title says as much, but a window manager cuts it at the
// panel's fixed width and never shows the folder. After a stop the final
// state stays until the next recording; before the first, nothing shows.
#pragma once

#include <QLabel>
#include <QString>
#include <cstdint>

namespace halden {

// The numbers a recording is shown with, in the title, the indicator and
// standard error alike, whatever the user's locale: "61,035" scans,
// "4.6 GB", "310.2 MB", "12.0 kB" (a kilobyte being 1000 bytes).
QString countText(std::uint64_t count);
QString sizeText(std::uint64_t bytes);

struct RecordingShown {
  bool recording = false;  // false: how the last one ended
  QString path;            // as the user named it, folder and all
  std::uint64_t scans = 0;
  double seconds = 0;
  std::uint64_t bytes = 0;
  QString failure;  // why it stopped on its own, if it did
};

class RecordingIndicator : public QLabel {
 public:
  explicit RecordingIndicator(QWidget *parent);

  void show(const RecordingShown &shown);
  const RecordingShown &shown() const { return shown_; }

 private:
  RecordingShown shown_;
};

}  // namespace halden
