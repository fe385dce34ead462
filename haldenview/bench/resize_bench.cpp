// SPDX-License-Identifier: GPL-2.0-or-later
// What a change of the chart's size costs the scanning: the real panel and
// acquisition loop on Qt's offscreen platform against the default simulated
// board at a high rate, the chart open at its 60 s span holding a full
// minute of scans, every scan recorded. First a quiet phase, then one in
// which the chart is resized in steps; each phase records to a file of its
// own. Prints, for each phase, the longest pass of the loop after each step
// (or in each stretch of the same length when quiet), the largest gap
// between two recorded scans, and the scan rate.
//
// Usage: haldenview_resize_bench [seconds] [--ad-rate N] [--step-ms N]
//   seconds     each phase's length (default 10)
//   --ad-rate   the default board's samples per second (default 1,000,000)
//   --step-ms   time between two resize steps (default 200)
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QFile>
#include <QRadioButton>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_board.h"
#include "monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The processor time this thread has had, in ms: on a busy machine a pass's
// wall time is mostly the wait for a processor.
double threadMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double largest(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The recording's lines: the largest step in the `seconds` column, and in
// the `scan` column where the file has one (0 without).
struct Recorded {
  long lines = 0;
  double seconds = 0;        // first to last line
  double largestGap = 0;     // ms between two lines
  long largestScanJump = 0;  // scan numbers missing between two lines
  bool scanColumn = false;
};

Recorded readRecording(const QString &path) {
  Recorded out;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return out;
  int secondsAt = -1;
  int scanAt = -1;
  double first = -1;
  double last = -1;
  long lastScan = -1;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QList<QByteArray> fields = line.split(',');
    if (secondsAt < 0) {  // the column names
      secondsAt = static_cast<int>(fields.indexOf("seconds"));
      scanAt = static_cast<int>(fields.indexOf("scan"));
      out.scanColumn = scanAt >= 0;
      continue;
    }
    const double seconds = fields.value(secondsAt).toDouble();
    if (first < 0) first = seconds;
    if (last >= 0) out.largestGap = std::max(out.largestGap, 1000 * (seconds - last));
    last = seconds;
    if (scanAt >= 0) {
      const long scan = fields.value(scanAt).toLong();
      if (lastScan >= 0) out.largestScanJump = std::max(out.largestScanJump, scan - lastScan - 1);
      lastScan = scan;
    }
    ++out.lines;
  }
  out.seconds = last - first;
  return out;
}

}  // namespace

int main(int argc, char *argv[]) {
  double seconds = 10;
  int askedAdRate = 1'000'000;
  int stepMs = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ad-rate") == 0 && i + 1 < argc) {
      askedAdRate = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--step-ms") == 0 && i + 1 < argc) {
      stepMs = std::max(std::atoi(argv[++i]), 1);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const auto dir = halden::bench::scratchFolder("haldenview_resize_bench");
  if (!dir) return 1;
  const QString boards = halden::bench::boardsFile(*dir);
  if (!halden::bench::setDefaultAdRate(boards, askedAdRate)) {
    std::fprintf(stderr, "haldenview_resize_bench: cannot set the board's ad_rate\n");
    return 1;
  }

  halden::MonitorState state;
  halden::Monitor monitor(state);
  monitor.startUp();
  const int adRate = halden::bench::defaultAdRate(boards);
  halden::ChartKeeper &keeper = *monitor.chartKeeper();
  halden::RecordingSession &session = *monitor.recordingSession();
  keeper.open();
  halden::ChartWindow &chart = *keeper.chart();
  chart.resize(760, 460);
  chart.spanButton(static_cast<int>(halden::kChartSpans.size()) - 1).click();

  // A full minute of scans at the board's rate, as the chart holds after
  // running that long: a sine on every channel, ending now.
  const double scanRate = adRate / 16.0;
  const auto spacing = static_cast<std::int64_t>(1e9 / scanRate);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  const auto minute = static_cast<std::int64_t>(60 * scanRate);
  for (std::int64_t i = 0; i < minute; ++i) {
    halden::Samples samples;
    for (int c = 0; c < halden::kChannels; ++c) {
      samples[c] = static_cast<std::int16_t>(20000 * std::sin(i * 1e-4 * (c + 1)));
    }
    chart.take(now - (minute - i) * spacing, samples);
  }

  // One phase: recording to its own file, the loop run for the phase's
  // length; with `resizing`, the chart's width changes by a step every
  // stepMs, between 700 and 1100 pixels. The longest pass of each stretch
  // of stepMs is noted.
  const auto phase = [&](const char *name, bool resizing) {
    const QString path = dir->filePath(QString::fromLatin1(name) + QStringLiteral(".csv"));
    std::string error;
    if (!session.start(QFile::encodeName(path).toStdString(), halden::RecordChoice{}, error)) {
      std::fprintf(stderr, "haldenview_resize_bench: %s\n", error.c_str());
      std::exit(1);
    }
    std::vector<double> longest;
    std::vector<double> longestCpu;
    double stretchLongest = 0;
    double stretchLongestCpu = 0;
    long passes = 0;
    int width = 700;
    int direction = 1;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextStep = start + std::chrono::milliseconds(stepMs);
    Clock::time_point last = start;
    double lastCpu = threadMillis();
    const auto length = std::chrono::duration<double>(seconds);
    while (last - start < length) {
      if (monitor.step()) ++passes;
      const Clock::time_point done = Clock::now();
      const double doneCpu = threadMillis();
      stretchLongest = std::max(stretchLongest, Millis(done - last).count());
      stretchLongestCpu = std::max(stretchLongestCpu, doneCpu - lastCpu);
      last = done;
      lastCpu = doneCpu;
      if (done < nextStep) continue;
      longest.push_back(stretchLongest);
      longestCpu.push_back(stretchLongestCpu);
      stretchLongest = 0;
      stretchLongestCpu = 0;
      nextStep += std::chrono::milliseconds(stepMs);
      if (!resizing) continue;
      if (width >= 1100 || width <= 700) direction = width >= 1100 ? -1 : 1;
      width += direction * 20;
      chart.resize(width, chart.height());
    }
    const double elapsed = std::chrono::duration<double>(last - start).count();
    session.finish();  // the file complete before it is read
    const Recorded recorded = readRecording(path);
    std::printf("%s: %zu stretches of %d ms, %.1f s\n", name, longest.size(), stepMs, elapsed);
    std::printf("  longest pass a stretch   median %7.2f ms  max %7.2f ms  (wall)\n",
                median(longest), largest(longest));
    std::printf("                           median %7.2f ms  max %7.2f ms  (processor)\n",
                median(longestCpu), largest(longestCpu));
    std::printf("  scan passes              %.0f per second, ratio %.3f to ad_rate/16\n",
                static_cast<double>(passes) / elapsed,
                static_cast<double>(passes) / elapsed / scanRate);
    std::printf("  recorded                 %ld lines over %.1f s, largest gap %.2f ms",
                recorded.lines, recorded.seconds, recorded.largestGap);
    if (recorded.scanColumn) {
      std::printf(", largest jump in scan numbers %ld", recorded.largestScanJump);
    }
    std::printf("\n");
  };

  std::printf("chart at 60 s holding %lld scans, ad_rate %d (%.0f scans/s), recording\n",
              static_cast<long long>(minute), adRate, scanRate);
  phase("quiet", false);
  phase("resizing", true);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory              %ld KiB (ru_maxrss)\n", usage.ru_maxrss);
  monitor.panel()->close();
  return 0;
}
