// SPDX-License-Identifier: GPL-2.0-or-later
// Holds the repaints of the panel and of the windows beside it (the chart)
// back to the display frames. The loop opens the gate while it serves a
// frame's events; a repaint asked for between frames is noted and asked for
// again at the next frame, so that the windows paint once a frame however
// fast the board is scanned.
#pragma once

#include <QObject>

class QWidget;

namespace halden {

class FrameGate : public QObject {
 public:
  // The panel's repaints are held from here on; its frames are counted.
  explicit FrameGate(QWidget &panel);

  // Another window whose repaints wait for the frames; it may be deleted
  // whenever its owner likes.
  void hold(QWidget &window);

  // The loop serves a display frame's events between these two.
  void open();
  void close() { open_ = false; }

  long framesPainted() const { return frames_; }  // the panel's repaints let through

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  QWidget &panel_;
  bool open_ = false;
  bool owed_ = false;  // a repaint was held back until the next frame
  long frames_ = 0;
};

}  // namespace halden
