// SPDX-License-Identifier: GPL-2.0-or-later
#include "recording_session.h"

#include <QFile>
#include <QFileInfo>

#include "escaped.h"
#include "program_error.h"

namespace halden {
namespace {

constexpr auto kTitleInterval = std::chrono::seconds(1);

std::int64_t nanoseconds(RecordingSession::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

QString decoded(const std::string &bytes) {
  return QFile::decodeName(QByteArray::fromStdString(bytes));
}

// The file's name as the title shows it.
QString shownName(const std::string &path) {
  return QFileInfo(decoded(path)).fileName();
}

// A line for standard error about the recording of `path`: its name as
// typed, escaped where a terminal would take it for a control sequence.
void tellRecording(const std::string &path, const char *how, std::uint64_t scans,
                   const QString &reason) {
  tellError("recording " + terminal::escaped(path) + " " + how + " after " +
            countText(scans).toStdString() + " scans: " + reason.toLocal8Bit().toStdString());
}

}  // namespace

RecordingSession::RecordingSession(QWidget &panel, const ScalingSettings &scaling)
    : panel_(panel), scaling_(scaling), baseTitle_(panel.windowTitle()) {}

RecordingSession::~RecordingSession() {
  finish();
}

void RecordingSession::present(Clock::time_point now) {
  if (!recorder_) return;
  recorder_->handOver();
  if (now >= nextTitle_) {
    showTitle(now);
    nextTitle_ = now + kTitleInterval;
  }
}

void RecordingSession::warmUp(const std::string &path, const RecordChoice &choice,
                              double scansPerSecond) const {
  std::string ignored;  // start() says why the channels will not do
  if (const std::optional<ChannelSet> channels =
          channelsOnTheBoard(choice.channels, adChannels_, ignored)) {
    Recorder::warmUp(path, static_cast<int>(channels->count()), scansPerSecond);
  }
}

bool RecordingSession::start(const std::string &path, const RecordChoice &choice,
                             std::string &error) {
  finish();
  std::string why;
  const Clock::time_point now = Clock::now();
  // Only channels the board has are recorded; asked for others, the file is
  // not touched.
  RecordChoice kept = choice;
  const std::optional<ChannelSet> channels = channelsOnTheBoard(choice.channels, adChannels_, why);
  if (channels) {
    kept.channels = *channels;
    kept.input = choice.input && inputPort_;
    recorder_ = Recorder::start(path, scaling_, kept, nanoseconds(now), why, timing_);
  }
  recordingName_ = shownName(path);
  if (!recorder_) {
    error = "cannot record to " + terminal::escaped(path) + ": " + why;
    panel_.setWindowTitle(baseTitle_ + QStringLiteral(" \u2014 cannot record to %1: %2")
                                           .arg(decoded(path), QString::fromLocal8Bit(why)));
    return false;
  }
  recordingStart_ = now;
  const std::uint64_t recording = recordings_.next();
  // The thread ends on its own when a write fails, the file is deleted or
  // the disk falls behind, and after stop() once the file is complete.
  connect(
      recorder_.get(), &Recorder::stopped, this,
      [this, recording](const QString &reason, std::uint64_t scans) {
        if (!recordings_.isNewest(recording) || !recorder_) return;
        recorder_->finish();  // the thread has ended: this only collects it
        end(reason, scans);
      },
      Qt::QueuedConnection);
  // Given up on while a write may wait for the disk for good: told now,
  // not when the write returns, which may be never.
  connect(recorder_.get(), &Recorder::givenUp, this, &RecordingSession::tellGivenUp,
          Qt::DirectConnection);
  emit started();
  showTitle(now);
  nextTitle_ = now + kTitleInterval;
  // Stopped before it could be heard (its header did not fit): said at once.
  if (recorder_->ended()) finish();
  return true;
}

void RecordingSession::stop() {
  if (!recorder_ || recorder_->stopAsked()) return;
  recorder_->stop();
  // The thread writes what is left at the disk's pace; the panel goes on.
  emit stopping();
  showTitle(Clock::now());
}

void RecordingSession::finish() {
  if (!recorder_) return;
  const RecordingEnd &end = recorder_->finish();
  this->end(QString::fromLocal8Bit(end.reason), end.file.scans);
}

void RecordingSession::close() {
  if (recorder_) recorder_->stop();
}

void RecordingSession::end(const QString &failure, std::uint64_t scans) {
  if (!failure.isEmpty()) {
    // It stopped on its own, perhaps with nobody looking at the panel: a
    // log or the terminal it was started from has the line.
    panel_.setWindowTitle(baseTitle_ +
                          QStringLiteral(" \u2014 recording %1 stopped after %2 scans: %3")
                              .arg(recordingName_, countText(scans), failure));
    tellRecording(recorder_->path(), "stopped", scans, failure);
  } else {
    panel_.setWindowTitle(
        baseTitle_ +
        QStringLiteral(" \u2014 recorded %1: %2 scans").arg(recordingName_, countText(scans)));
  }
  showIndicator(Clock::now(), false);
  recorder_.reset();
  emit ended();
}

void RecordingSession::tellGivenUp(const QString &reason, std::uint64_t scans) {
  // The count is the file's so far; the line for its end follows once the
  // thread has ended, with the final count.
  tellRecording(recorder_->path(), "stopping", scans, reason);
  showTitle(Clock::now());
}

void RecordingSession::showIndicator(Clock::time_point now, bool recording) {
  RecordingShown shown;
  shown.recording = recording;
  shown.path = decoded(recorder_->path());
  shown.scans = recorder_->scansWritten();
  shown.seconds = std::chrono::duration<double>(now - recordingStart_).count();
  shown.bytes = recorder_->bytesWritten();
  shown.failure = QString::fromLocal8Bit(recorder_->failure());
  emit recordingShown(shown);
}

void RecordingSession::showTitle(Clock::time_point now) {
  showIndicator(now, true);
  const Recorder &recorder = *recorder_;
  const std::uint64_t scans = recorder.scansWritten();
  if (const std::string failure = recorder.failure(); !failure.empty()) {
    // Given up on (the disk fell too far behind) while a write still waits
    // for the disk: the final count follows once it has returned.
    panel_.setWindowTitle(
        baseTitle_ + QStringLiteral(" \u2014 recording %1 stopping after %2 scans: %3")
                         .arg(recordingName_, countText(scans), QString::fromLocal8Bit(failure)));
    return;
  }
  QString details = countText(scans) + QStringLiteral(" scans");
  const double seconds = std::chrono::duration<double>(now - recordingStart_).count();
  if (!recorder.stopAsked() && seconds >= 1 && scans > 0) {
    // What an hour at the scans' current pace comes to, with the lines as
    // long as those written so far.
    const double bytesPerLine =
        static_cast<double>(recorder.bytesWritten()) / static_cast<double>(scans);
    const double linesPerSecond = static_cast<double>(recorder.linesTaken()) / seconds;
    details += QStringLiteral(", %1 an hour")
                   .arg(sizeText(static_cast<std::uint64_t>(bytesPerLine * linesPerSecond * 3600)));
  }
  const std::uint64_t waiting = recorder.backlog();
  if (waiting >= kShownBacklog || (recorder.stopAsked() && waiting > 0)) {
    details += QStringLiteral(", %1 waiting for the disk").arg(countText(waiting));
  }
  panel_.setWindowTitle(baseTitle_ + (recorder.stopAsked()
                                          ? QStringLiteral(" \u2014 finishing %1\u2026 (%2)")
                                          : QStringLiteral(" \u2014 recording %1 (%2)"))
                                         .arg(recordingName_, details));
}

}  // namespace halden
