// SPDX-License-Identifier: GPL-2.0-or-later
#include "recording_indicator.h"

#include <QFileInfo>
#include <QLocale>

namespace halden {

namespace {

// "0:07", "12:40", "3:05:12".
QString elapsedText(double seconds) {
  // Truncation drops the fraction, so 7.9 seconds shows as "0:07".
  const auto whole = static_cast<long long>(seconds);
  // For 3912 seconds: h = 1, m = 65 % 60 = 5, s = 12, giving "1:05:12".
  const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  // Hours appear only from one hour up; below that the minutes go unpadded and only the seconds
  // take two digits.
  if (h > 0)
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
  return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

}  // namespace

QString countText(std::uint64_t count) {
  // A fixed English locale puts commas between thousands, so 61035 reads "61,035" whatever the
  // user's locale.
  return QLocale(QLocale::English).toString(qulonglong(count));
}

QString sizeText(std::uint64_t bytes) {
  // SI units count in powers of 1000 with one decimal, so 12000 bytes read "12.0 kB"; the C locale
  // keeps the point as the decimal sign.
  return QLocale::c().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
}

RecordingIndicator::RecordingIndicator(QWidget *parent) : QLabel(parent) {
  setTextFormat(Qt::RichText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void RecordingIndicator::show(const RecordingShown &shown) {
  // Kept so that shown() returns what was displayed last.
  shown_ = shown;
  const QFileInfo file(shown.path);
  // The name may be long; the panel's width is fixed.
  QString name = file.fileName();
  // A name over 22 characters keeps its first 21 and gains an ellipsis, so it never shows more
  // than 22.
  if (name.size() > 22) name = name.left(21) + QChar(0x2026);
  const QString mark = shown.recording
                           ? QStringLiteral("<b style=\"color:#d00000\">\u25cf REC</b>")
                           : QStringLiteral("<b style=\"color:#606060\">\u25a0 Recorded</b>");
  // The label shows rich text, so the file name is escaped; the other parts come from the
  // formatting functions above.
  setText(QStringLiteral("%1 %2 \u00b7 %3 scans \u00b7 %4 \u00b7 %5")
              .arg(mark, name.toHtmlEscaped(), countText(shown.scans), elapsedText(shown.seconds),
                   sizeText(shown.bytes)));
  QString tip = file.absoluteFilePath();
  // The tooltip gives the full path and, after a stop on its own, the reason on a second line.
  if (!shown.failure.isEmpty()) tip += QStringLiteral("\nstopped: ") + shown.failure;
  setToolTip(tip);
  setVisible(true);
}

}  // namespace halden
