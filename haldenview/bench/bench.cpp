// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the real panel and acquisition loop on Qt's offscreen platform against
// a simulated board for a few seconds, with input injected from outside the
// loop, and prints the loop's rate, input latency, frame rate and memory.
//
// Usage: haldenview_bench [seconds] [--input-rate N] [--ad-rate N]
//                         [--naive | --bare | --chart-record | --chart | --record]
//   seconds        how long the loop runs (default 5)
//   --ad-rate      the default board's samples per second set to N
//   --input-rate   slider moves and check-box clicks per second, arriving at
//                  random moments (default 60, a slider dragged at display
//                  rate; 0 for none)
//   --naive        every dispatch point serves events and every row and lamp
//                  is repainted as soon as it is read: the baseline
//   --chart-record the panel with the chart open at its 60 s span and every
//                  scan recorded to a CSV file (in memory-backed storage)
//   --chart, --record  one of the two, to tell what each adds
//   --bare         the board alone, no panel: scan and read the inputs, what
//                  this machine allows at all
#include <sys/resource.h>

#include <dlfcn.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "board.h"
#include "monitor.h"
#include "monitor_access.h"

namespace {

using Clock = std::chrono::steady_clock;
using halden::testing::MonitorAccess;
using Micros = std::chrono::duration<double, std::micro>;

// When the last D/A or output write returned from the library, in steady-
// clock ticks: taken in the library call's wrapper below, before the writer
// reports the write and wakes the loop, which may take the processor from
// it for a while.
std::atomic<Clock::rep> lastWriteReturned{0};

template <class Call>
Call *realCall(const char *name) {
  return reinterpret_cast<Call *>(dlsym(RTLD_NEXT, name));
}

void noteWriteReturned() {
  lastWriteReturned.store(Clock::now().time_since_epoch().count());
}

// Counts the repaints the naive loop lets through (the monitor counts its own).
class UpdateCounter : public QObject {
 public:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::UpdateRequest) ++count;
    return false;
  }
  long count = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

void printLatency(const char *what, const std::vector<double> &values) {
  std::printf("  %-22s median %6.0f us  p99 %6.0f us  max %6.0f us  (%zu)\n", what,
              percentile(values, 0.5), percentile(values, 0.99), percentile(values, 1.0),
              values.size());
}

// The row's controls, found once by their layout ids.
struct RowControls {
  QProgressBar *bar;
  QLabel *code;
  QLabel *volts;
};

std::array<RowControls, halden::kChannels> rowControls(const halden::Panel &panel) {
  std::array<RowControls, halden::kChannels> rows{};
  for (int r = 0; r < halden::kChannels; ++r) {
    rows[r] = {qobject_cast<QProgressBar *>(panel.control(halden::kAdBarId + r)),
               qobject_cast<QLabel *>(panel.control(halden::kAdCodeId + r)),
               qobject_cast<QLabel *>(panel.control(halden::kAdVoltsId + r))};
  }
  return rows;
}

// The loop as first written: every dispatch point asks the window system
// and every row and lamp is set, and repainted, as soon as it is read.
void naivePass(halden::MonitorState &state, halden::Panel &panel,
               const std::array<RowControls, halden::kChannels> &rows) {
  QCoreApplication::processEvents();
  halden::scanChannels(state.board);
  for (int c = 0; c < halden::kChannels; ++c) {
    QCoreApplication::processEvents();
    const std::int16_t sample = state.board.samples[c];
    const RowControls &row = rows[halden::kRowOfChannel[c]];
    row.bar->setValue(halden::adBarPosition(sample));
    row.code->setText(QString::fromStdString(halden::adCodeText(sample)));
    row.volts->setText(QString::fromStdString(halden::adVoltText(state.scaling, sample)));
  }
  const std::uint8_t input = halden::readInputs(state.board);
  for (int b = 0; b < halden::kDigitalBits; ++b) {
    QCoreApplication::processEvents();
    panel.lamp(halden::positionOfBit(b)).setLit((input >> b) & 1u);
  }
}

}  // namespace

// The board writer's two library calls, wrapped: the benchmark's own links
// resolve to these, which call the library's and note when they returned.
extern "C" int zebDAConvertScan(BoardHandle handle, const DAScanRecord *scan) {
  static const auto real = realCall<int(BoardHandle, const DAScanRecord *)>("zebDAConvertScan");
  const int status = real(handle, scan);
  noteWriteReturned();
  return status;
}

extern "C" int zebDIOOutputByte(BoardHandle handle, uint8_t port, uint8_t value) {
  static const auto real = realCall<int(BoardHandle, uint8_t, uint8_t)>("zebDIOOutputByte");
  const int status = real(handle, port, value);
  noteWriteReturned();
  return status;
}

int main(int argc, char *argv[]) {
  double seconds = 5;
  double inputRate = 60;
  bool naive = false;
  bool bare = false;
  int askedAdRate = 0;
  bool chart = false;
  bool record = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--naive") == 0) {
      naive = true;
    } else if (std::strcmp(argv[i], "--chart-record") == 0) {
      chart = record = true;
    } else if (std::strcmp(argv[i], "--chart") == 0) {
      chart = true;
    } else if (std::strcmp(argv[i], "--record") == 0) {
      record = true;
    } else if (std::strcmp(argv[i], "--bare") == 0) {
      bare = true;
      inputRate = 0;
    } else if (std::strcmp(argv[i], "--input-rate") == 0 && i + 1 < argc) {
      inputRate = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--ad-rate") == 0 && i + 1 < argc) {
      askedAdRate = std::atoi(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  const auto dir = halden::bench::scratchFolder("haldenview_bench");
  if (!dir) return 1;
  const QString boards = halden::bench::boardsFile(*dir);
  if (askedAdRate > 0 && !halden::bench::setDefaultAdRate(boards, askedAdRate)) {
    std::fprintf(stderr, "haldenview_bench: cannot set the board's ad_rate\n");
    return 1;
  }

  halden::MonitorState state;
  halden::Monitor monitor(state);
  monitor.startUp();
  const int adRate = halden::bench::defaultAdRate(boards);
  if (adRate <= 0) {
    std::fprintf(stderr, "haldenview_bench: the library made no default data-acquisition board\n");
    return 1;
  }
  halden::Panel &panel = *monitor.panel();
  const auto rows = rowControls(panel);
  UpdateCounter naiveUpdates;
  if (naive) {
    // Repaints go through as they come.
    panel.removeEventFilter(&MonitorAccess::frameGate(monitor));
    panel.installEventFilter(&naiveUpdates);
  }
  const auto framesPainted = [&] {
    return naive ? naiveUpdates.count : MonitorAccess::frameGate(monitor).framesPainted();
  };
  halden::ChartKeeper &keeper = *monitor.chartKeeper();
  halden::RecordingSession &session = *monitor.recordingSession();
  if (chart) {
    keeper.open();
    keeper.chart()->spanButton(static_cast<int>(halden::kChartSpans.size()) - 1).click();
  }
  if (record) {
    std::string error;
    if (!session.start(QFile::encodeName(dir->filePath(QStringLiteral("bench.csv"))).toStdString(),
                       halden::RecordChoice{}, error)) {
      std::fprintf(stderr, "haldenview_bench: %s\n", error.c_str());
      return 1;
    }
  }

  // Input arrives from another thread at random moments, as the window
  // system's does, and is timed from its arrival to the moment the driver
  // write its handler asked for has returned on the board writer's thread
  // (these slots run right after the monitor's own handler). The loop is
  // the program's own, waits included, so the writer competes for the
  // processors as it does in the program.
  //
  // The writer numbers the writes in the order asked for, one per slider
  // move or click: counted here the same way. Its report is taken on its
  // own thread, with the moment its library call returned.
  struct Made {
    std::uint64_t upTo = 0;
    Clock::time_point at{};
  };
  std::mutex madeLock;
  const halden::BoardWriter *writer = &MonitorAccess::writer(monitor);
  Made lastMade;
  QObject::connect(
      writer, &halden::BoardWriter::written, writer,
      [&](std::uint64_t upTo) {
        const Clock::time_point at{Clock::duration(lastWriteReturned.load())};
        const std::lock_guard lock(madeLock);
        lastMade = {upTo, at};
      },
      Qt::DirectConnection);
  std::uint64_t asked = 0;
  struct Pending {
    Clock::time_point arrived;
    Clock::time_point served;
    std::uint64_t write;  // the writer's number for the write it asked for
    std::vector<double> *kind;
  };
  Clock::time_point arrived{};
  Clock::time_point served{};
  std::vector<Pending> pending;
  std::vector<double> toDriver, sliderToDriver, boxToDriver, queued, handled;
  const auto written = [&](std::vector<double> &kind) {
    pending.push_back({arrived, served, ++asked, &kind});
  };
  // An input is done when a write carrying its request has returned: the
  // write it asked for, or a later one of the same kind that replaced it.
  const auto settle = [&] {
    if (pending.empty()) return;
    Made made;
    {
      const std::lock_guard lock(madeLock);
      made = lastMade;
    }
    std::erase_if(pending, [&](const Pending &input) {
      if (input.write > made.upTo) return false;
      toDriver.push_back(Micros(made.at - input.arrived).count());
      input.kind->push_back(toDriver.back());
      queued.push_back(Micros(input.served - input.arrived).count());
      handled.push_back(Micros(made.at - input.served).count());
      return true;
    });
  };
  QObject::connect(&panel, &halden::Panel::daCodesChanged, &panel,
                   [&] { written(sliderToDriver); });
  QObject::connect(&panel, &halden::Panel::outputByteChanged, &panel,
                   [&] { written(boxToDriver); });
  // Found before the run: the window system hands a key to the focused
  // slider, with no search through the panel in between.
  std::array<QSlider *, halden::kDaChannels> sliders{};
  for (int k = 0; k < halden::kDaChannels; ++k) {
    sliders[k] = qobject_cast<QSlider *>(panel.control(halden::kDaSliderId + k));
  }
  std::atomic<bool> stop{false};
  // How late the injector's own sleeps end shows what waking a sleeping
  // thread costs on this machine at the time. The loop and the writer sleep
  // the same way, and an input waits for both to wake.
  std::vector<double> overshoot;
  std::thread injector([&] {
    if (inputRate <= 0) return;
    std::mt19937 random(4);
    std::exponential_distribution<double> pause(inputRate);
    for (int n = 0; !stop.load(); ++n) {
      const Clock::time_point due =
          Clock::now() +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause(random)));
      std::this_thread::sleep_until(due);
      const Clock::time_point arrival = Clock::now();
      overshoot.push_back(Micros(arrival - due).count());
      QMetaObject::invokeMethod(
          &panel,
          [&, arrival, n] {
            arrived = arrival;
            served = Clock::now();
            if (n % 4 != 3) {  // mostly slider steps, every fourth a click
              QTest::keyClick(sliders[n % halden::kDaChannels],
                              (n / 64) % 2 ? Qt::Key_Down : Qt::Key_Up);
            } else {
              QCheckBox &box = panel.outputBox((n / 4) % halden::kDigitalBits);
              QTest::mouseClick(&box, Qt::LeftButton, {}, box.rect().center());
            }
          },
          Qt::QueuedConnection);
    }
  });

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  long passes = 0;
  double longestPass = 0;
  const long framesBefore = framesPainted();
  long frames = framesBefore;
  Clock::time_point lastFrame{};
  double longestGap = 0;
  const Clock::time_point start = Clock::now();
  const auto length = std::chrono::duration<double>(seconds);
  for (Clock::time_point now = start; now - start < length;) {
    if (bare) {
      halden::scanChannels(state.board);
      halden::readInputs(state.board);
    } else if (naive) {
      naivePass(state, panel, rows);
    } else if (!monitor.step()) {
      settle();
      now = Clock::now();
      continue;  // no scan: the board was the writer's
    }
    settle();
    ++passes;
    const Clock::time_point then = now;
    now = Clock::now();
    longestPass = std::max(longestPass, Micros(now - then).count());
    if (framesPainted() != frames) {
      if (lastFrame != Clock::time_point{}) {
        longestGap = std::max(longestGap, Micros(now - lastFrame).count() / 1000);
      }
      frames = framesPainted();
      lastFrame = now;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  injector.join();
  std::size_t chartBytes = 0;
  std::uint64_t recorded = 0;
  bool recordFailed = false;
  if (chart) {
    chartBytes = keeper.chart()->levels().bytesHeld();
  }
  if (record) {
    halden::Recorder &recorder = *session.recorder();
    recorder.finish();
    recorded = recorder.scansWritten();
    recordFailed = recorder.failed();
  }
  panel.close();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpuSeconds = [](const rusage &u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu = cpuSeconds(usage) - cpuSeconds(before);
  const double rate = static_cast<double>(passes) / elapsed;
  const double limit = adRate / 16.0;
  std::printf("loop: %s, %.1f s, ad_rate %d, input %.0f/s\n",
              bare              ? "board alone"
              : naive           ? "naive"
              : chart && record ? "haldenview, chart at 60 s and recording"
              : chart           ? "haldenview, chart at 60 s"
              : record          ? "haldenview, recording"
                                : "haldenview",
              elapsed, adRate, inputRate);
  std::printf("scan passes            %.0f per second, ratio %.3f to ad_rate/16 = %.0f\n", rate,
              rate / limit, limit);
  std::printf("longest pass           %.0f us\n", longestPass);
  std::printf("processor time         %.1f%% of the run (%.0f us per pass)\n", 100 * cpu / elapsed,
              1e6 * cpu / static_cast<double>(passes));
  std::printf("input to driver write\n");
  printLatency("all", toDriver);
  printLatency("slider moves", sliderToDriver);
  printLatency("check-box clicks", boxToDriver);
  printLatency("waiting to be served", queued);
  printLatency("handler and driver", handled);
  std::printf("this machine's wake-up\n");
  printLatency("sleep ends late by", overshoot);
  std::printf(
      "frames painted         %.1f per second, longest gap %.1f ms (display frame %.1f ms)\n",
      static_cast<double>(frames - framesBefore) / elapsed, longestGap,
      1000.0 / (panel.screen() && panel.screen()->refreshRate() >= 1 ? panel.screen()->refreshRate()
                                                                     : 60.0));
  std::printf("peak memory            %ld KiB (ru_maxrss)\n", usage.ru_maxrss);
  if (chart) {
    std::printf("chart memory           %.1f MiB\n", static_cast<double>(chartBytes) / (1 << 20));
  }
  if (record) {
    std::printf("recorded               %llu scans of %ld passes%s\n",
                static_cast<unsigned long long>(recorded), passes,
                recordFailed ? " (the recording failed)" : "");
  }
  return 0;
}
