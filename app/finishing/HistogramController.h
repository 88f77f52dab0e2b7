// The two modal histogram windows of a document.
//
// HistogramController (nib "HistogramWindow"): the brightness curve and the
// red, green and blue curves of the picture shown in the document window,
// 256 bins each, with the mean and median brightness. Each curve view reads
// its own histogram, so all four stay right whenever they are redrawn.
//
// Hist32Controller (nib "Hist32Window"): for a 32-bit document the
// logarithmic brightness histogram between its smallest and largest
// luminance with exposure-value marks, statistics and the dynamic range;
// for a 16-bit document a linear 512-bin histogram labelled in absolute
// 16-bit levels. Its columns are drawn by Hist16View.
//
// Both windows are filled once, when they load, and end their modal loop
// with code 1 through their OK button (`envoiClose`).
#pragma once

#include "FinishingInterfaces.h"
#include "InspectionModel.h"
#include "SmallViews.h"

#include <QByteArray>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QPushButton;

// The columns of the deep histogram: one a point, at most 512, cut at the
// largest count below 2 % of those shown.
class Hist16View : public QWidget {
    Q_OBJECT
  public:
    explicit Hist16View(QWidget* parent = nullptr) : QWidget(parent) {}
    void setHisto16Data(const std::vector<int32_t>& bins) {
        histo16Data_ = bins;
        update();
    }
    const std::vector<int32_t>& histo16Data() const { return histo16Data_; }
    // The cap for the first `columns` bins (at least 1).
    static int capFor(const std::vector<int32_t>& bins, int columns);

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    std::vector<int32_t> histo16Data_;
};

class HistogramController : public IHistogramController {
    Q_OBJECT
  public:
    explicit HistogramController(QObject* parent = nullptr);
    ~HistogramController() override;

    // The four histograms the window shows (brightness, red, green, blue).
    const Inspection::Bins256& histogram(int channel) const { return histos_[size_t(channel)]; }
    int histMax() const { return histMax_; }
    int bps() const { return bps_; }
    int mean() const { return mean_; }
    int median() const { return median_; }
    QLabel* histMean() const { return histMean_; }
    QLabel* histMedian() const { return histMedian_; }
    QLabel* txtGrad256() const { return txtGrad256_; }
    HistoLumView* curveView(int channel) const { return views_[size_t(channel)]; }
    QPushButton* histOK() const { return histOK_; }

  public slots:
    void envoiClose();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    std::array<Inspection::Bins256, 4> histos_{};
    int histMax_ = 1, bps_ = 0, mean_ = 0, median_ = 0;
    std::array<HistoLumView*, 4> views_{};
    std::array<std::unique_ptr<IHistoDataSource>, 4> sources_;
    QLabel *histMean_ = nullptr, *histMedian_ = nullptr, *txtGrad0_ = nullptr,
           *txtGrad256_ = nullptr;
    QPushButton* histOK_ = nullptr;
};

class Hist32Controller : public IHist32Controller {
    Q_OBJECT
  public:
    explicit Hist32Controller(QObject* parent = nullptr);

    const Inspection::DeepStats& stats() const { return stats_; }
    Hist16View* hist32View() const { return hist32View_; }
    QLabel* field(const char* name) const;
    // The exposure-value marks, left to right.
    const std::array<QLabel*, 9>& marks() const { return marks_; }
    // Places the marks for a range of `stops`; nothing for 0 or less.
    void positionneCoord(float stops);
    // Hides the marks and their captions (16-bit documents).
    void remove32();
    // Shows the window centred on its screen, its frame inside the
    // screen's available area.
    void showWindow() override;
    // `frame` moved as little as possible to lie inside `available` (a
    // frame larger than it keeps its top-left corner there).
    static QRect fittedFrame(const QRect& frame, const QRect& available);

  public slots:
    void envoiClose();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    Inspection::DeepStats stats_;
    Hist16View* hist32View_ = nullptr;
    std::array<QLabel*, 9> marks_{};
    std::array<QLabel*, 4> levels_{};
    QLabel *lbl32bit_ = nullptr, *lblLog2_ = nullptr;
    QLabel *txtMean_ = nullptr, *txtMedian_ = nullptr, *txtMinAbs_ = nullptr, *txtMaxAbs_ = nullptr,
           *txtMinPerc_ = nullptr, *txtMaxPerc_ = nullptr, *txtDR_ = nullptr;
    QPushButton* histOK_ = nullptr;
};
