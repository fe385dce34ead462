// SPDX-License-Identifier: GPL-2.0-or-later
// What the panel offers besides its own controls, in its context menu and
// by shortcut: the chart window (Ctrl+G) and recording to a file (Ctrl+R),
// whose dialog asks for the file and what to record. The menu's entry for
// the recording says what a choice of it does now: start, stop, or nothing
// while the recording finishes.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "chart_keeper.h"
#include "record_choice.h"
#include "record_dialog.h"
#include "recording_session.h"

namespace halden {

class PanelMenu : public QObject {
  Q_OBJECT
 public:
  // The menu pops up on `panel`, whose shortcuts reach its entries too.
  PanelMenu(QWidget &panel, ChartKeeper &chart, RecordingSession &recording);

  // What the record dialog offers at first (the command line's choice).
  void setRecordChoice(const RecordChoice &choice) { choice_ = choice; }
  // The panel is closing: the record dialog is put away.
  void close();

  QAction &chartAction() { return chartAction_; }
  QAction &recordAction() { return recordAction_; }
  QMenu &menu() { return menu_; }
  RecordDialog *recordDialog() const { return dialog_; }

 private:
  void toggleRecording();
  void askForFile();

  QWidget &panel_;
  ChartKeeper &chart_;
  RecordingSession &recording_;
  QAction chartAction_;
  QAction recordAction_;
  QMenu menu_;
  RecordChoice choice_;
  QPointer<RecordDialog> dialog_;
};

}  // namespace halden
