// SPDX-License-Identifier: GPL-2.0-or-later
#include "panel_menu.h"

namespace halden {

PanelMenu::PanelMenu(QWidget &panel, ChartKeeper &chart, RecordingSession &recording)
    : panel_(panel),
      chart_(chart),
      recording_(recording),
      chartAction_(tr("Chart\u2026")),
      recordAction_(tr("Record to file\u2026")) {
  chartAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  recordAction_.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  for (QAction *action : {&chartAction_, &recordAction_}) {
    action->setShortcutVisibleInContextMenu(true);
    panel_.addAction(action);
    menu_.addAction(action);
  }
  // The chart window answers the same shortcuts.
  chart_.setWindowActions({&chartAction_, &recordAction_});
  connect(&chartAction_, &QAction::triggered, this, [this] { chart_.open(); });
  connect(&recordAction_, &QAction::triggered, this, &PanelMenu::toggleRecording);
  connect(&recording_, &RecordingSession::started, this,
          [this] { recordAction_.setText(tr("Stop recording")); });
  // The thread writes what is left at the disk's pace: nothing to choose
  // until it has.
  connect(&recording_, &RecordingSession::stopping, this, [this] {
    recordAction_.setText(tr("Finishing recording\u2026"));
    recordAction_.setEnabled(false);
  });
  connect(&recording_, &RecordingSession::ended, this, [this] {
    recordAction_.setText(tr("Record to file\u2026"));
    recordAction_.setEnabled(true);
  });
  // A right click anywhere on the panel, its controls included (they pass
  // the request on). The menu pops up without a loop of its own, so the
  // panel keeps scanning while it is open.
  panel_.setContextMenuPolicy(Qt::CustomContextMenu);
  connect(&panel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &at) { menu_.popup(panel_.mapToGlobal(at)); });
}

void PanelMenu::close() {
  // Hidden, not deleted: the close may come from inside a loop the dialog
  // runs (its context menu's), and it goes with the panel.
  if (dialog_) dialog_->reject();
}

void PanelMenu::toggleRecording() {
  if (recording_.recording()) {
    recording_.stop();
  } else {
    askForFile();
  }
}

void PanelMenu::askForFile() {
  if (dialog_ && dialog_->isVisible()) {
    dialog_->raise();
    return;
  }
  delete dialog_;  // the last one, answered: the panel's loop runs none of its code now
  // Shown without a loop of its own (open(), not exec()): the panel goes on
  // scanning while the user picks a name.
  // Every channel is offered as the channels the board has.
  RecordChoice offered = choice_;
  if (const ChannelSet board = channelsOf(recording_.adChannels());
      choice_.channels.all() && board.any()) {
    offered.channels = board;
  }
  dialog_ = new RecordDialog(&panel_, offered);
  connect(dialog_, &RecordDialog::chosen, this,
          [this](const std::string &path, const RecordChoice &choice) {
            choice_ = choice;  // offered again next time
            std::string error;
            recording_.start(path, choice, error);  // the title says why not
          });
  dialog_->open();
}

}  // namespace halden
