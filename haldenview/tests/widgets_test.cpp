// SPDX-License-Identifier: GPL-2.0-or-later
#include <QApplication>
#include <QImage>
#include <QSlider>
#include <QTest>

#include "widgets.h"

namespace {

// Sets a slider up as the panel's D/A sliders are, at the size and value given.
void setUp(QSlider &slider, QSize size, int value, bool inverted, bool enabled) {
  slider.setRange(0, 4095);
  slider.setPageStep(4095 / 5);
  slider.setInvertedAppearance(inverted);
  slider.setInvertedControls(inverted);
  slider.setValue(value);
  slider.setEnabled(enabled);
  slider.resize(size);
}

}  // namespace

class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void daSliderLooksLikeQSlider_data();
  void daSliderLooksLikeQSlider();
};

void WidgetsTest::daSliderLooksLikeQSlider_data() {
  QTest::addColumn<QSize>("size");
  QTest::addColumn<int>("value");
  QTest::addColumn<bool>("inverted");
  QTest::addColumn<bool>("enabled");
  QTest::newRow("panel size, middle") << QSize(33, 154) << 2048 << true << true;
  QTest::newRow("panel size, top") << QSize(33, 154) << 4095 << true << true;
  QTest::newRow("panel size, bottom") << QSize(33, 154) << 0 << true << true;
  QTest::newRow("panel size, disabled") << QSize(33, 154) << 1000 << true << false;
  QTest::newRow("not inverted") << QSize(33, 154) << 3000 << false << true;
  QTest::newRow("short") << QSize(33, 40) << 2048 << true << true;
  QTest::newRow("tall") << QSize(33, 437) << 1234 << true << true;
}

void WidgetsTest::daSliderLooksLikeQSlider() {
  QFETCH(QSize, size);
  QFETCH(int, value);
  QFETCH(bool, inverted);
  QFETCH(bool, enabled);
  QSlider plain(Qt::Vertical);
  halden::DaSlider ours(Qt::Vertical);
  setUp(plain, size, value, inverted, enabled);
  setUp(ours, size, value, inverted, enabled);
  const QImage expected = plain.grab().toImage();
  const QImage painted = ours.grab().toImage();
  QCOMPARE(painted.size(), expected.size());
  QVERIFY(painted == expected);
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
