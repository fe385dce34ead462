// SPDX-License-Identifier: GPL-2.0-or-later
// What the Haldenview benchmarks share: a scratch folder in memory-backed
// storage that holds the library's default boards file, and the default
// board's sample rate.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace halden::bench {

// A scratch folder made the current one and the library's state and
// configuration folders (no hald.cfg, no simulated-boards file of the
// user's), in /dev/shm where there is one: the simulated board writes its
// file back at every D/A and output write, and on a busy disk that alone
// can stall for a second. Null, with a line on standard error, on failure.
std::unique_ptr<QTemporaryDir> scratchFolder(const char *program);

// The library's default boards file in that folder.
QString boardsFile(const QTemporaryDir &dir);
// Its data-acquisition board's samples per second; 0 when there is none.
int defaultAdRate(const QString &boardsFile);
// Sets that rate: the library is opened once so that it writes its default
// boards file, whose data-acquisition board then gets the rate.
bool setDefaultAdRate(const QString &boardsFile, int adRate);

}  // namespace halden::bench
