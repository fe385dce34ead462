// SPDX-License-Identifier: GPL-2.0-or-later
// The guards of the acquisition loop. Monitor::run() never hands the thread
// to Qt's event loop: it scans the board and serves the panel's events at
// the dispatch points of each pass (up to 25), and a dialog or menu shown
// from there may run a loop of its own inside one of those serves. Qt's
// widgets take for granted one loop that always gets the thread back; each
// guard here answers one way in which this program's loops are not that:
//
//   FrameGate             the loop's own dispatch points, which serve events
//                         far more often than the display shows frames:
//                         without it every serve would repaint the panel
//                         and the chart.
//   CloseWatch            the record dialog and its question whether to
//                         replace a file, modal but shown without a loop of
//                         their own (open(), not exec()): Qt drops a close
//                         of the panel they block; and the panel's window
//                         destroyed by another client, of which Qt takes
//                         no notice.
//   closeMenusAndDialogs  the loops that Qt's own dialogs run inside a serve
//                         (the record dialog's context menu, its question
//                         whether to delete a file): a close that comes
//                         from inside one ends it first, or the program's
//                         loop never gets the thread back.
//   RecordingNumbers      the serves themselves, which may stop a recording
//                         and start the next between two passes while the
//                         first one's thread still has its end report
//                         queued: the number tells that report from the
//                         new recording's.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <cstdint>
#include <functional>

class QWidget;

namespace halden {

// Holds the repaints of the panel and of the windows beside it (the chart)
// back to the display frames. The loop opens the gate while it serves a
// frame's events; a repaint asked for between frames is noted and asked for
// again at the next frame, so that the windows paint once a frame however
// fast the board is scanned.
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

// Tells of the close requests Qt passes over, so that the panel is never
// left running after one: its window destroyed by another X client
// (xdotool's windowclose does that), of which Qt takes no notice, and a
// close (WM_DELETE_WINDOW) that arrives while a modal window blocks the
// panel (the record dialog, or its question whether to replace a file),
// which Qt drops.
class CloseWatch : public QAbstractNativeEventFilter {
 public:
  // asked runs once, inside the event's handling. A window Qt destroys
  // itself (closing, ending, making it anew) is not ours by then, so not
  // told; a close that Qt passes on is left to it.
  CloseWatch(QWindow *window, std::function<void()> asked);

  bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

 private:
  QPointer<QWindow> window_;
  std::function<void()> asked_;
  // The X atoms a close is made of; 0 when not on X11.
  std::uint32_t protocols_ = 0;
  std::uint32_t deleteWindow_ = 0;
};

// Closes the menus and dialogs that are open: the close may have come from
// inside a loop one of them runs (the record dialog's context menu, its
// question whether to delete a file), and that loop has to end before the
// program's can.
void closeMenusAndDialogs();

// Numbers the recordings, so that a report queued by one recording's
// thread is not taken for the next one's.
class RecordingNumbers {
 public:
  // The new recording's number.
  std::uint64_t next() { return ++newest_; }
  // The report of recording `number` is the running one's.
  bool isNewest(std::uint64_t number) const { return number == newest_; }

 private:
  std::uint64_t newest_ = 0;
};

}  // namespace halden
