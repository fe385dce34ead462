// SPDX-License-Identifier: GPL-2.0-or-later
#include "record_dialog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTreeView>
#include <memory>

namespace halden {
namespace {

bool exists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder, or a link to one: the dialog opens it.
bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `folder` the dialog shows as `shown`, when there is exactly one.
std::optional<std::string> entryShownAs(const std::string &folder, const QString &shown) {
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent *entry = ::readdir(dir.get())) {
    if (QFile::decodeName(entry->d_name) != shown) continue;
    if (found) return std::nullopt;  // two names look alike: neither is taken for the other
    found = entry->d_name;
  }
  return found;
}

}  // namespace

std::string chosenPathBytes(const QString &path) {
  std::string out;
  const QStringList parts = path.split(QLatin1Char('/'));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    const QString &part = parts[i];
    if (part.isEmpty()) continue;
    const std::string folder = out.empty() ? "." : out;
    std::string bytes = QFile::encodeName(part).toStdString();
    std::string asGiven = folder + '/';
    asGiven += bytes;
    // Only a name that is not UTF-8 is shown with the replacement character.
    if (part.contains(QChar::ReplacementCharacter) && !exists(asGiven)) {
      if (std::optional<std::string> entry = entryShownAs(folder, part)) bytes = *entry;
    }
    out += bytes;
  }
  return out;
}

// The columns of QFileSystemModel, which the detail view shows.
constexpr int kTypeColumn = 2;
constexpr int kDateColumn = 3;

RecordDialog::RecordDialog(QWidget *parent, const RecordChoice &choice)
    : QFileDialog(parent, tr("Record to file"), QString(), tr("CSV files (*.csv);;All files (*)")),
      choice_(choice) {
  setAcceptMode(QFileDialog::AcceptSave);
  setDefaultSuffix(QStringLiteral("csv"));
  // Qt's own dialog: the platform's would run a loop of its own, and has no
  // room for the rows below.
  setOption(QFileDialog::DontUseNativeDialog);
  // Qt's own question whether to replace a file runs a loop of its own, in
  // which the panel is not scanned; this dialog asks it without one.
  setOption(QFileDialog::DontConfirmOverwrite);
  // The detail view's Type and Date columns keep Qt's fixed widths, which
  // cut "CSV document" and a date with its time: they follow their text.
  if (auto *details = findChild<QTreeView *>(QStringLiteral("treeView"))) {
    for (const int column : {kTypeColumn, kDateColumn}) {
      details->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
  }
  channels_ = new QLineEdit(QString::fromStdString(channelListText(choice.channels)), this);
  channels_->setObjectName(QStringLiteral("channelsEdit"));
  channels_->setToolTip(tr("A/D channels 0 to 15, such as 0-3,8"));
  every_ = new QLineEdit(QString::number(choice.every), this);
  every_->setObjectName(QStringLiteral("everyEdit"));
  every_->setToolTip(tr("1 records every scan, 10 every 10th"));
  problem_ = new QLabel(this);
  if (auto *grid = qobject_cast<QGridLayout *>(layout())) {
    const int row = grid->rowCount();
    grid->addWidget(new QLabel(tr("Channels:"), this), row, 0);
    grid->addWidget(channels_, row, 1);
    grid->addWidget(new QLabel(tr("Every Nth scan:"), this), row + 1, 0);
    grid->addWidget(every_, row + 1, 1);
    grid->addWidget(problem_, row + 2, 0, 1, grid->columnCount());
  }
  connect(this, &QFileDialog::fileSelected, this,
          [this](const QString &path) { emit chosen(chosenPathBytes(path), choice_); });
}

void RecordDialog::accept() {
  const std::optional<ChannelSet> channels =
      parseChannelList(channels_->text().trimmed().toStdString());
  const std::optional<std::uint32_t> every = parseEvery(every_->text().trimmed().toStdString());
  if (!channels) {
    problem_->setText(tr("Channels: 0 to 15 and ranges of them, such as 0-3,8"));
    channels_->setFocus();
    return;
  }
  if (!every) {
    problem_->setText(tr("Every Nth scan: a whole number from 1 to %1").arg(kMostEvery));
    every_->setFocus();
    return;
  }
  problem_->clear();
  choice_ = {*channels, *every};
  // Asked also of a file whose name is not UTF-8, picked from the list.
  const QString path = selectedFiles().value(0);
  const std::string bytes = chosenPathBytes(path);
  if (exists(bytes) && !isFolder(bytes)) {
    askWhetherToReplace(path);
    return;
  }
  QFileDialog::accept();  // a folder is opened, a new file taken
}

void RecordDialog::askWhetherToReplace(const QString &path) {
  auto *question = new QMessageBox(
      QMessageBox::Warning, windowTitle(),
      tr("%1 already exists.\nDo you want to replace it?").arg(QFileInfo(path).fileName()),
      QMessageBox::Yes | QMessageBox::No, this);
  question->setDefaultButton(QMessageBox::No);
  question->setAttribute(Qt::WA_DeleteOnClose);
  connect(question, &QMessageBox::finished, this, [this, question, path] {
    if (question->clickedButton() == question->button(QMessageBox::Yes) &&
        selectedFiles().value(0) == path) {
      QFileDialog::accept();
    }
  });
  question->open();  // modal to this dialog, and no loop of its own
}

}  // namespace halden
