// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench_board.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "board.h"

namespace halden::bench {

std::unique_ptr<QTemporaryDir> scratchFolder(const char *program) {
  auto dir = std::make_unique<QTemporaryDir>(
      QDir(QStringLiteral("/dev/shm")).exists()
          ? QStringLiteral("/dev/shm/haldenview-bench-XXXXXX")
          : QDir::tempPath() + QStringLiteral("/haldenview-bench-XXXXXX"));
  if (!dir->isValid()) {
    std::fprintf(stderr, "%s: cannot make a scratch folder\n", program);
    return nullptr;
  }
  qunsetenv("ZEBUD_SIM");
  qunsetenv("ZEBUD_TRACE");
  qunsetenv("ZEBUD_BACKEND");
  qputenv("XDG_STATE_HOME", dir->path().toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", dir->path().toLocal8Bit());  // no hald.cfg nor settings of the user's
  if (chdir(dir->path().toLocal8Bit().constData()) != 0) {  // no hald.cfg there
    std::fprintf(stderr, "%s: cannot work in %s\n", program, qPrintable(dir->path()));
    return nullptr;
  }
  return dir;
}

QString boardsFile(const QTemporaryDir &dir) {
  return dir.filePath(QStringLiteral("zebud/boards.json"));
}

int defaultAdRate(const QString &boardsFile) {
  QFile file(boardsFile);
  if (!file.open(QIODevice::ReadOnly)) return 0;
  for (const QJsonValue board : QJsonDocument::fromJson(file.readAll())["boards"].toArray()) {
    if (board["kind"] == QStringLiteral("daq")) return board["ad_rate"].toInt();
  }
  return 0;
}

bool setDefaultAdRate(const QString &boardsFile, int adRate) {
  // Opening and at once closing the library makes it write its default boards file; a failed open
  // returns false before the file is touched.
  if (zebInit(kLibraryVersion) != ZEB_OK) return false;
  zebFree();
  QFile file(boardsFile);
  if (!file.open(QIODevice::ReadWrite)) return false;
  QJsonObject doc = QJsonDocument::fromJson(file.readAll()).object();
  QJsonArray boards = doc["boards"].toArray();
  // Every board of kind "daq" gets the rate, while defaultAdRate reads only the first such board.
  for (QJsonValueRef board : boards) {
    QJsonObject daq = board.toObject();
    if (daq["kind"] != QStringLiteral("daq")) continue;
    daq["ad_rate"] = adRate;
    // toObject gives a detached object, so the changed object must be assigned back through the
    // reference for the array to change.
    board = daq;
  }
  doc["boards"] = boards;
  const QByteArray text = QJsonDocument(doc).toJson();
  // readAll left the position at the end, so the file is emptied and rewound before the new text
  // is written; a short write returns false.
  return file.resize(0) && file.seek(0) && file.write(text) == text.size();
}

}  // namespace halden::bench
