// The merge-options sheet of the bracketed batch window ("hdrPanel"):
// alignment, deghosting, noise and chromatic-aberration reduction of the
// sources, and the raw conversion (white balance, colour space, lens
// correction, the white-balance preview button). It keeps its own texts in
// step with its sliders; the window controller reads the values, checks the
// temperature on OK and opens the preview.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class WQSlider;

class BatchMergePanel : public QDialog {
    Q_OBJECT
  public:
    explicit BatchMergePanel(QWidget* parent);

    // The largest shift in percent: the slider's value, at least 1.
    float getMaxShift() const;
    void updateAlignmentShift(float percent);
    // The strength's slider, text and moving word.
    void updateDeghostingStrength(int v);
    // A typed strength, clamped to 1..100 in the field itself.
    void typeDeghostingStrength();
    void updateStrengthNR(int v);
    // Turning alignment on turns cropping on; cropping, perspective and the
    // largest shift are offered only while aligning (their states are kept
    // when they are not).
    void chooseAlign();
    // The controls of each option (aligning, deghosting, noise) on while it
    // is ticked and off, greyed with their labels, while it is not; again
    // after the scheme coloured the labels.
    void changeAlign();
    // Brings the three texts up to date after a slider's double click.
    void sliderDoubleClicked();

    QCheckBox* chkAlign = nullptr;
    QCheckBox* chkCrop = nullptr;
    QCheckBox* chkPerspective = nullptr;
    QLabel* lblAlignmentShift = nullptr;
    WQSlider* sldAlignmentShift = nullptr;
    QLabel* txtAlignmentShift = nullptr;
    QCheckBox* chkGhost = nullptr;
    WQSlider* sldDeghostingStrength = nullptr;
    QLineEdit* txtDeghostingStrength = nullptr;
    QLabel* lblDeghostingStrength = nullptr;
    QComboBox* cmbDeghostingBaseExposure = nullptr;
    QCheckBox* chkNR = nullptr;
    QComboBox* cmbWhoNR = nullptr;
    WQSlider* sldNR = nullptr;
    QLabel* txtNR = nullptr;
    QCheckBox* chkCA = nullptr;
    QComboBox* cmbWB = nullptr;
    QLineEdit* txtTemperature = nullptr;
    QComboBox* cmbOutColor = nullptr;
    QCheckBox* chkLensCorrection = nullptr;
    QPushButton* btnPreviewWB = nullptr;
    QPushButton* btnHDROK = nullptr;

  private:
    QLabel* lblGhostStrength_ = nullptr;
    QLabel* lblBaseExposure_ = nullptr;
    QLabel* lblNoiseStrength_ = nullptr;
};
