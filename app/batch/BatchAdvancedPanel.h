// The advanced selection sheet of the bracketed batch window
// ("advancedPanel"): which frames of fixed-size sets are kept (partial
// selection), or how sets are detected from the photographs' exposure and
// capture time (automatic detection). It keeps its own menus consistent;
// the window controller reads the values and rebuilds the sets.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTableWidget;

class BatchAdvancedPanel : public QDialog {
    Q_OBJECT
  public:
    explicit BatchAdvancedPanel(QWidget* parent);

    // The controls' values.
    bool partialSelect() const;
    int framesNumberIndex() const;
    std::vector<int> selectedFrames() const;
    int autoFrom() const;
    int autoTo() const;
    bool autoEven() const;
    double autoTimeDiff() const;  // seconds
    // The largest time gap within a set for a slider value: 2^(v / 25 - 1) s.
    static double timeDiffForSlider(int v);

    // Refills the To menu from the From menu (odd sizes only unless Even).
    void updateAvancedAutoTo();
    // Rows of the frames table for the selected set size.
    void reloadFrames();

    QRadioButton* btnAdvancedPartialSelect = nullptr;
    QRadioButton* btnAdvancedAutoDetect = nullptr;
    QComboBox* cmbAdvancedFramesNumber = nullptr;
    QTableWidget* tblAdvancedFramesSelected = nullptr;
    QComboBox* cmbAdvancedAutoFrom = nullptr;
    QComboBox* cmbAdvancedAutoTo = nullptr;
    QCheckBox* chkAdvancedAutoEven = nullptr;
    QSlider* sldAdvancedAutoTimeDiff = nullptr;
    QLabel* lblAdvancedAutoTimeDiff = nullptr;
    QLabel* lblAdvancedNote = nullptr;
    QPushButton* btnAdvancedOK = nullptr;
    QPushButton* btnAdvancedCancel = nullptr;

  private:
    void modeChanged();
    void evenChanged();
};
