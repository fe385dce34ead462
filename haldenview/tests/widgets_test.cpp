// SPDX-License-Identifier: GPL-2.0-or-later
#include <QApplication>
#include <QImage>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QSlider>
#include <QTest>

#include "widgets.h"

namespace {

// Sets a slider up as the panel's D/A sliders are, at the size and value given.
void setUp(QSlider &slider, QSize size, int value, bool inverted, bool enabled) {
  // The range is 0 to 4095, and a page step of 4095 / 5 is 819 in integer division.
  slider.setRange(0, 4095);
  slider.setPageStep(4095 / 5);
  slider.setInvertedAppearance(inverted);
  slider.setInvertedControls(inverted);
  slider.setValue(value);
  slider.setEnabled(enabled);
  slider.resize(size);
}

// A paint device that draws nothing and counts the pixmaps and images drawn
// on it, and how many of them with the smooth-pixmap hint on: the hint that
// sends a raster draw of a tall pixmap to Qt's thread pool.
class HintCounter : public QPaintDevice {
 public:
  // The engine keeps a reference to this device and is a member of it, so the two live and die
  // together.
  explicit HintCounter(QSize size) : size_(size), engine_(*this) {}
  // paintEngine() is const yet hands out a non-const engine, which is why engine_ is mutable.
  QPaintEngine *paintEngine() const override { return &engine_; }
  int drawn = 0;
  int smooth = 0;

 protected:
  // Reports a 32-bit, 96 dpi device of the given size. Millimetres come from pixels times 25.4 /
  // 96 in integer arithmetic, so 33 pixels give 8382 / 960, which is 8 mm.
  int metric(PaintDeviceMetric metric) const override {
    constexpr int kDpi = 96;
    switch (metric) {
      case PdmWidth:
        return size_.width();
      case PdmHeight:
        return size_.height();
      case PdmWidthMM:
        return size_.width() * 254 / (10 * kDpi);
      case PdmHeightMM:
        return size_.height() * 254 / (10 * kDpi);
      case PdmDepth:
        return 32;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY:
        return kDpi;
      case PdmDevicePixelRatio:
        return 1;
      case PdmDevicePixelRatioScaled:
        return static_cast<int>(devicePixelRatioFScale());
      case PdmNumColors:  // no palette, as a 32-bit image
      default:
        return 0;
    }
  }

 private:
  class Engine : public QPaintEngine {
   public:
    explicit Engine(HintCounter &device) : QPaintEngine(AllFeatures), device_(device) {}
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    // Hints reach the engine only in state updates flagged DirtyHints, so the last set seen is the
    // one in force for each later draw.
    void updateState(const QPaintEngineState &state) override {
      if (state.state() & DirtyHints) hints_ = state.renderHints();
    }
    // Paths draw nothing and count nothing; only pixmaps and images are counted.
    void drawPath(const QPainterPath &) override {}
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { count(); }
    void drawImage(const QRectF &, const QImage &, const QRectF &,
                   Qt::ImageConversionFlags) override {
      count();
    }
    Type type() const override { return User; }

   private:
    // Each pixmap or image adds to drawn, and also to smooth when the hints last set include
    // SmoothPixmapTransform.
    void count() {
      ++device_.drawn;
      if (hints_ & QPainter::SmoothPixmapTransform) ++device_.smooth;
    }
    HintCounter &device_;
    // Starts empty, so draws made before any hint update never count as smooth.
    QPainter::RenderHints hints_;
  };

  QSize size_;
  mutable Engine engine_;
};

}  // namespace

class WidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void daSliderLooksLikeQSlider_data();
  void daSliderLooksLikeQSlider();
  void daSliderDrawsItsPixmapsWithoutTheSmoothHint();
};

// Covers the panel's 33 x 154 size at the middle and both ends of the range, disabled, not
// inverted, and a short and a tall height.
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
  // Both sliders get the same set-up, so any pixel that differs in the grabbed images comes from
  // how the two paint.
  QSlider plain(Qt::Vertical);
  halden::DaSlider ours(Qt::Vertical);
  setUp(plain, size, value, inverted, enabled);
  setUp(ours, size, value, inverted, enabled);
  const QImage expected = plain.grab().toImage();
  const QImage painted = ours.grab().toImage();
  // Sizes are compared first, so a size mismatch is reported as such rather than as a bare failed
  // equality.
  QCOMPARE(painted.size(), expected.size());
  QVERIFY(painted == expected);
}

void WidgetsTest::daSliderDrawsItsPixmapsWithoutTheSmoothHint() {
  QSlider plain(Qt::Vertical);
  halden::DaSlider ours(Qt::Vertical);
  setUp(plain, QSize(33, 154), 2048, true, true);
  setUp(ours, QSize(33, 154), 2048, true, true);
  HintCounter qtPainted(plain.size());
  HintCounter ourPainted(ours.size());
  plain.render(&qtPainted);
  ours.render(&ourPainted);
  // Qt's own slider shows that the count sees the hint where it is on.
  QVERIFY(qtPainted.smooth > 0);
  // A draw count above zero makes the zero smooth count mean pixmaps were drawn without the hint,
  // not that none were drawn.
  QVERIFY(ourPainted.drawn > 0);
  QCOMPARE(ourPainted.smooth, 0);
}

// Creates the application and runs each private slot, feeding daSliderLooksLikeQSlider one run per
// row of its _data slot.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
