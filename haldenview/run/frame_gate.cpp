// SPDX-License-Identifier: GPL-2.0-or-later
#include "frame_gate.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace halden {

FrameGate::FrameGate(QWidget &panel) : panel_(panel) {
  panel_.installEventFilter(this);
}

void FrameGate::hold(QWidget &window) {
  window.installEventFilter(this);
}

void FrameGate::open() {
  if (owed_) {
    // Qt does not ask again for a repaint it was refused: the panel's is
    // asked for here, and the chart asks for its own every frame.
    owed_ = false;
    QCoreApplication::postEvent(&panel_, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
  }
  open_ = true;
}

bool FrameGate::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::UpdateRequest) {
    if (!open_) {
      owed_ = true;
      return true;
    }
    if (watched == &panel_) ++frames_;  // the panel's frames; the chart paints with them
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace halden
