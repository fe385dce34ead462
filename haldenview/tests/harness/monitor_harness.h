// SPDX-License-Identifier: GPL-2.0-or-later
// Shared fixture for the QTests that run Haldenview's panel and acquisition
// loop in-process against a simulated board: a session whose folder is the
// current one, the state and the monitor, the timer that keeps the loop going while
// a test waits, and the library's trace. A test class holds one as a member
// and calls setUp() from init() and tearDown() from cleanup().
#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "board.h"
#include "monitor.h"
#include "panel.h"
#include "support/env.h"
#include "support/files.h"
#include "support/sim_session.h"

namespace halden::testing {

class MonitorHarness {
 public:
  // A fresh session on the simulated board, with the trace on unless told
  // otherwise, and its folder made the current one (where "hald.cfg" is
  // looked for).
  void setUp(testsupport::SimSession::Trace trace = testsupport::SimSession::Trace::kOn) {
    session_ = std::make_unique<testsupport::SimSession>(trace);
    inside_ = std::make_unique<testsupport::ScopedCurrentDir>(session_->dir().path());
    // Only a scaling file a test makes is read.
    userConfig_.emplace("XDG_CONFIG_HOME", session_->dir().file("config"));
    passes_ = 0;
  }

  void tearDown() {
    loop_.reset();
    // Closing frees the library, so the next case's zebInit reads its own
    // file; the loop runs until the close has finished.
    if (monitor_ && monitor_->panel() && !monitor_->closed()) {
      monitor_->panel()->close();
      monitor_->run();
    }
    monitor_.reset();
    state_.reset();
    userConfig_.reset();
    inside_.reset();
    session_.reset();
  }

  const testsupport::SimSession &session() const { return *session_; }
  QString path(const char *name) const {
    return QFile::decodeName(session_->dir().file(name).c_str());
  }

  // A new state and a monitor on it, not yet started: the caller starts it
  // up, so that it can arrange what start-up runs under.
  Monitor &makeMonitor() {
    state_ = std::make_unique<MonitorState>();
    monitor_ = std::make_unique<Monitor>(*state_);
    return *monitor_;
  }

  // Runs the loop a pass at a time whenever the test waits, until the panel
  // is closed; stop loop() to have only the test call pass().
  void runLoop() {
    loop_ = std::make_unique<QTimer>();
    QObject::connect(loop_.get(), &QTimer::timeout, loop_.get(), [this] {
      if (monitor_->closed()) return;
      monitor_->pass();
      ++passes_;
    });
    loop_->start(0);
  }

  // Waits up to 5 s for the board writer to report every D/A and output
  // write asked for, without running the loop meanwhile (so the trace ends
  // with them): only the writer's reports are taken in.
  bool writesDone() const {
    const QDeadlineTimer deadline(5000);
    while (monitor_->writing()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::sendPostedEvents(monitor_.get(), QEvent::MetaCall);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The library's calls so far, one a line.
  QStringList trace() const {
    QStringList lines;
    for (const std::string &line : session_->traceLines()) lines << QString::fromStdString(line);
    return lines;
  }

  MonitorState &state() const { return *state_; }
  Monitor &monitor() const { return *monitor_; }
  Panel &panel() const { return *monitor_->panel(); }
  // D/A channel k's slider, found by its layout id as a user's tool would.
  QSlider *slider(int k) const { return qobject_cast<QSlider *>(panel().control(kDaSliderId + k)); }
  QTimer &loop() const { return *loop_; }
  long passes() const { return passes_; }

 private:
  std::unique_ptr<testsupport::SimSession> session_;
  std::unique_ptr<testsupport::ScopedCurrentDir> inside_;
  std::unique_ptr<MonitorState> state_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<QTimer> loop_;
  std::optional<testsupport::ScopedEnv> userConfig_;
  long passes_ = 0;
};

// While it runs, answers each message box with OK as a user would and notes
// "caption | text". Start-up shows its boxes modally, so only a timer can
// reach them. A check, if given, looks at each box first; a box it fails is
// left unanswered.
class MessageBoxAnswerer {
 public:
  explicit MessageBoxAnswerer(std::function<void(QMessageBox &)> check = {})
      : check_(std::move(check)) {
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      seen_ << box->windowTitle() + " | " + box->text();
      if (check_) {
        check_(*box);
        if (QTest::currentTestFailed()) return;
      }
      QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    timer_.start(10);
  }
  MessageBoxAnswerer(const MessageBoxAnswerer &) = delete;
  MessageBoxAnswerer &operator=(const MessageBoxAnswerer &) = delete;

  void stop() { timer_.stop(); }
  const QStringList &seen() const { return seen_; }

 private:
  std::function<void(QMessageBox &)> check_;
  QTimer timer_;
  QStringList seen_;
};

}  // namespace halden::testing
