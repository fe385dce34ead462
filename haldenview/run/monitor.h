// SPDX-License-Identifier: GPL-2.0-or-later
// The monitor's run: start-up in the board's required order, then the
// acquisition loop that scans the board and serves the panel in between.
// The loop owns the board's reads; the D/A and output writes go to the board
// writer's thread, whose reports come back as queued signals.
#pragma once

#include <signal.h>

#include <QAction>
#include <QFont>
#include <QInputDialog>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "board.h"
#include "board_writer.h"
#include "chart_keeper.h"
#include "library_messages.h"
#include "loop_guards.h"
#include "panel.h"
#include "panel_menu.h"
#include "recording_session.h"
#include "scaling.h"

namespace halden {

namespace testing {
class MonitorAccess;
}

// Everything the monitor keeps for its run: the volt ranges and the board.
struct MonitorState {
  ScalingSettings scaling;
  BoardState board;
};

class Monitor : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;

  // Pending panel events are served at the loop's dispatch points, but at
  // most this often: asking the window system at all 25 points would cost
  // more than the rest of the pass, and this keeps input well inside a
  // couple of milliseconds.
  static constexpr Clock::duration kServeInterval = std::chrono::microseconds(250);

  explicit Monitor(MonitorState &state);
  ~Monitor() override;

  // The ending signals the program reads from a signalfd, blocked in every
  // thread. While startUp() opens the library, before there is anything to
  // finish, they are let through to end the program at once by their
  // default action: the library may wait there for another program's lock
  // on the boards file, up to its limit, before any window is up. They are
  // let through the same way while settleBeforeEnding() waits: the signal
  // read was the first, and a second one must not wait for a disk that
  // takes nothing.
  void setEndingSignals(const sigset_t &ending) { endingSignals_ = ending; }
  // Fonts, records, scaling file, library and board (failures shown in a
  // message box, then carried on), panel, board set-up, start-up display.
  void startUp();
  // Streams from the board's own clock at `scansPerSecond` (--rate) from
  // now on, once a D/A or output write being made is done (the panel is
  // served meanwhile), so that a recording started next is timed by the
  // stream. False when there is no stream: the board refused the rate (the
  // library's line is in the status line and on standard error, with one of
  // the program's own) or the panel closed; the loop then scans as before.
  bool startStreaming(double scansPerSecond);
  // A stream runs on the board; its timing.
  bool streaming() const { return streaming_; }
  const StreamTiming &streamTiming() const { return timing_; }
  // The menu's entry: "Stream at a fixed rate..." or "Stop streaming".
  QAction &streamAction() { return streamAction_; }
  QInputDialog *rateDialog() const { return rateDialog_; }

  // Before a signal ends the program: the recording is stopped after a whole
  // line, the chart's place kept for the next run, and the D/A and output
  // writes still queued or being saved are made, so that none is lost and no
  // save is cut off half way. A second ending signal meanwhile ends the
  // program at once by its default action (a boards-file save under way
  // still holds it back until the file is whole).
  void settleBeforeEnding();
  // One acquisition pass: scan the channels the board has (sixteen on the
  // Halden board), or take the scans its stream holds, read the digital
  // inputs where it has them; panel events
  // are served at each of its dispatch points (up to 25) and the display is
  // refreshed there once per display frame. While a write asked of the
  // board writer has not been reported written, the pass leaves the board
  // alone. True when it scanned.
  bool pass();
  // One turn of run(): a pass, then, when the board does not pace the loop
  // (no board, one whose scans keep failing, or a D/A or output write being
  // made), a wait for the next event or display frame, so that the panel is
  // served without taking a whole core and the writer's thread has a
  // processor to itself. True when the pass scanned.
  bool step();
  // Steps until the panel is closed; returns the exit status. The board
  // paces the passes.
  int run();

  // The panel was asked to close: the loop scans no more, and while the
  // recording's last lines or a write asked for are still being made (a
  // write may wait for another program's lock, up to the library's limit),
  // it goes on serving the panel, whose title says it is finishing.
  bool finishing() const { return finishing_; }
  // Finished: the library is closed, the panel with it.
  bool closed() const { return closed_; }
  // A D/A or output write asked for has not been reported written yet.
  bool writing() const { return written_ < requested_; }
  Panel *panel() const { return panel_.get(); }
  ChartKeeper *chartKeeper() const { return chart_.get(); }
  RecordingSession *recordingSession() const { return recording_.get(); }
  PanelMenu *panelMenu() const { return menu_.get(); }

 private:
  // The tests and the benchmark count the frames painted and time the
  // writer's reports; the panel itself has no use for either from outside.
  friend class testing::MonitorAccess;

  bool dispatchPoint();  // false once the panel has been asked to close
  void serve(Clock::time_point now);
  void waitForEventOrFrame();
  // A scan for the chart and the recording.
  void takeScan(const Scan &scan) {
    chart_->take(scan);
    recording_->take(scan);
  }
  void onDaCodesChanged(const DaCodes &codes);
  void onOutputByteChanged(std::uint8_t byte);
  void onWritten(std::uint64_t upTo);
  void onCloseRequested();
  // The panel is closing: the recording is asked to end, the chart and the
  // record dialog close.
  void closeExtras();
  // Closes the library and the panel once nothing is left to wait for.
  void finishIfDone();
  // Streaming: the stream asked for is started (again, after an ending),
  // or the one running stopped when no stream or another rate is asked for.
  // Only between passes, with no write being made: the board is the
  // writer's until then.
  void followRate();
  // `restarted` after an ending that lost `lost` scans (0 where unknown).
  bool beginStream(double scansPerSecond, bool restarted = false, std::uint64_t lost = 0);
  // The pass of a stream: every scan the board's buffer holds goes to the
  // chart and the recording, the newest to the rows.
  bool streamPass();
  // The stream ended with `status` (an overrun, or the device failed): the
  // scans lost are passed on as such, and the next pass starts it again.
  void endStream(int status);
  void toggleStreaming();
  void showStreamAction();
  // A failure of the loop's own call: its reason in the status line, and on
  // standard error when it is not the one said last.
  void tellFailure(const char *call, int status);
  // The board reads again after a stretch of failures (a comedi device
  // detached and attached again comes back with its outputs reset): the
  // outputs the panel shows are written again, once, as at start.
  void writeOutputsAgain();

  MonitorState &state_;
  QFont captionFont_;
  std::unique_ptr<Panel> panel_;
  std::unique_ptr<CloseWatch> closeWatch_;  // removed from the event loop before the panel goes
  std::unique_ptr<FrameGate> gate_;
  std::unique_ptr<LibraryMessages> messages_;  // outlives the writer, whose calls may have some
  std::unique_ptr<BoardWriter> writer_;
  // What the panel offers besides its controls: the chart, the recording
  // and, after them (it refers to both), their menu.
  std::unique_ptr<ChartKeeper> chart_;
  std::unique_ptr<RecordingSession> recording_;
  std::unique_ptr<PanelMenu> menu_;
  std::uint64_t requested_ = 0;  // the newest write asked of the writer
  std::uint64_t written_ = 0;    // the newest it reported written
  std::uint64_t scans_ = 0;      // the scan passes so far
  int failedInARow_ = 0;         // the scans failed since the last that read
  Clock::duration frame_ = std::chrono::microseconds(16667);
  Clock::time_point nextServe_{};
  Clock::time_point nextFrame_{};
  bool finishing_ = false;
  bool closed_ = false;
  bool boardOpen_ = false;
  QString openingFailure_;  // why the library or the board did not open
  QString lastTold_;        // the failure said last on standard error
  std::optional<sigset_t> endingSignals_;
  QTimer frameDue_;                   // wakes the wait without a board
  std::optional<double> wantedRate_;  // the stream asked for; none: scans as the loop asks
  double streamRate_ = 0;             // the rate the running stream was asked for
  bool streaming_ = false;
  bool restart_ = false;         // the stream ended on its own and is to start again
  std::uint64_t lostAtEnd_ = 0;  // the scans it lost there, where counted
  StreamTiming timing_;
  std::uint64_t streamed_ = 0;  // the running stream's scans read
  QAction streamAction_;        // after menu_: it leaves the menu before the menu goes
  QPointer<QInputDialog> rateDialog_;
};

}  // namespace halden
