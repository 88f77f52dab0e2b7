// Small views and controls the windows share: one histogram channel, a
// preset thumbnail, a favourite star, the contrast-curve view and a slider
// whose double click restores its default. Each reports through the
// default notification centre with itself as sender.
//
// Conventions: GUI thread. Colours come from the current colour scheme
// (MiscUtils) at each drawing.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPainterPath>
#include <QSizeF>
#include <QSlider>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

// Where a HistoLumView reads its 256 counts (the histogram panel).
class IHistoDataSource {
  public:
    virtual ~IHistoDataSource() = default;
    // 256 int32 counts (1024 bytes) of the selected channel, or empty.
    virtual QByteArray histoData() const = 0;
};

class HistoLumView : public QWidget {
    Q_OBJECT
  public:
    explicit HistoLumView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setClr(int c) { clr_ = c; }
    int clr() const { return clr_; }
    void setHistMax(int m) { histMax_ = m; }
    int histMax() const { return histMax_; }
    void setDrawHisto(bool draw) {
        if (draw) update();
        drawHisto_ = draw;
    }
    bool drawHisto() const { return drawHisto_; }
    void setCurHistoPath(const QPainterPath& p) { curHistoPath_ = p; }
    const QPainterPath& curHistoPath() const { return curHistoPath_; }
    void setDataSource(IHistoDataSource* s) { source_ = s; }
    // The curve of `counts` (256 int32) for a view of width x height: one
    // vertical line per column from y = 0 (bottom) to the scaled count.
    static QPainterPath curveFor(const int32_t* counts, int width, float height, int histMax);
    // The line height of each column (what curveFor draws).
    static std::vector<float> columnHeights(const int32_t* counts, int width, float height,
                                            int histMax);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    int clr_ = 0, histMax_ = 0;
    bool drawHisto_ = true;
    QPainterPath curHistoPath_;
    IHistoDataSource* source_ = nullptr;
};

class WQPresetThumbView : public QWidget {
    Q_OBJECT
  public:
    explicit WQPresetThumbView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setImage(const QImage& img) {
        image_ = img;
        update();
    }
    void setPresetMethod(int m) { presetMethod_ = m; }
    int presetMethod() const { return presetMethod_; }
    void setPresetParam(const QByteArray& p) { presetParam_ = p; }
    const QByteArray& presetParam() const { return presetParam_; }
    void setPresetLabel(const QString& l) { presetLabel_ = l; }
    const QString& presetLabel() const { return presetLabel_; }
    void setNeedsDisableClick(bool v) { needsDisableClick_ = v; }
    bool isSelectedPreset() const { return isSelectedPreset_; }
    void setIsSelectedPreset(bool sel, QSizeF frameSize) {
        isSelectedPreset_ = sel;
        thumbFrameSize_ = frameSize;
        update();
    }
    static QColor getColorForSelectedThumbnail() {
        return QColor::fromRgbF(0.8556f, 0.8556f, 0.8556f, 1.0f);
    }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    QImage image_;
    int presetMethod_ = 0;
    QByteArray presetParam_;
    QString presetLabel_;
    bool needsDisableClick_ = false, isSelectedPreset_ = false;
    QSizeF thumbFrameSize_;
};

class WQFavoriteRatingView : public QWidget {
    Q_OBJECT
  public:
    explicit WQFavoriteRatingView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setRatingState(int s) {
        ratingState_ = s;
        update();
    }
    int ratingState() const { return ratingState_; }
    void setPresetType(int t) { presetType_ = t; }
    void setPresetID(const QString& id) { presetID_ = id; }
    const QString& presetID() const { return presetID_; }
    // "star-yellow" for state 1, "star-grey" otherwise.
    QString imageName() const { return ratingState_ == 1 ? "star-yellow" : "star-grey"; }

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    int ratingState_ = 0, presetType_ = 0;
    QString presetID_;
};

class CurveView : public QWidget {
    Q_OBJECT
  public:
    explicit CurveView(QWidget* parent = nullptr) : QWidget(parent) {}
    void setDrawCurve(bool d) {
        if (d) update();
        drawCurve_ = d;
    }
    // The curve in view coordinates (y upwards from the bottom).
    void setCurCurvePath(const QPainterPath& p) {
        curCurvePath_ = p;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    bool drawCurve_ = false;
    QPainterPath curCurvePath_;
};

// The slider cell adds nothing to the toolkit's own; the name is kept for
// the windows that build sliders with it.
class WQSliderCell {};

class WQSlider : public QSlider {
    Q_OBJECT
  public:
    explicit WQSlider(Qt::Orientation o = Qt::Horizontal, QWidget* parent = nullptr)
        : QSlider(o, parent) {}
    void setDefaultValue(float v) { defaultValue_ = v; }
    float defaultValue() const { return defaultValue_; }

  protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

  private:
    float defaultValue_ = 0;
};
