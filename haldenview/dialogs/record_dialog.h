// SPDX-License-Identifier: GPL-2.0-or-later
// The record dialog: Qt's own file chooser (so that it runs without a loop
// of its own and the panel scans on, also while it asks whether to replace a
// file), with what to record under the file name: the channels and every how
// many scans. The name chosen is passed on
// as the bytes of the file it names, also where those are not UTF-8.
#pragma once

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <string>

#include "record_choice.h"

namespace halden {

// The bytes of the path the dialog chose: each part of it that names an
// existing file or folder only by how the dialog showed it (a name that is
// not UTF-8, shown with a replacement character) is given the bytes of that
// file's own name; the rest, typed by the user, is taken as UTF-8.
std::string chosenPathBytes(const QString &path);

class RecordDialog : public QFileDialog {
  Q_OBJECT
 public:
  RecordDialog(QWidget *parent, const RecordChoice &choice);

  QLineEdit &channelsEdit() const { return *channels_; }
  QLineEdit &everyEdit() const { return *every_; }
  // Why the dialog was not accepted, or empty.
  QString problem() const { return problem_->text(); }

 signals:
  // Accepted: the file's bytes and what to record.
  void chosen(const std::string &path, const halden::RecordChoice &choice);

 public slots:
  // Refuses a channel list or scan count that cannot be read, saying why;
  // asks before a file that exists is replaced.
  void accept() override;

 private:
  void askWhetherToReplace(const QString &path);

  QLineEdit *channels_;
  QLineEdit *every_;
  QLabel *problem_;
  RecordChoice choice_;
};

}  // namespace halden
