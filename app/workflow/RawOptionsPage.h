// The raw options of the Selected Photos dialog: white balance (a preset or
// a temperature), output colour space, exposure fusion of the raw and lens
// correction, with a preview sheet that converts the raw at a small size
// so that the user can judge a white balance before confirming.
//
// The dialog hosts this box on the page of a raw photograph and talks to it
// through these calls only:
//   - prepareForRaw(path, rawInfo, metadata) when it fills the page (menus
//     reset, lens lookup on that photograph);
//   - lensCorrectionInfo() for a raw set's merge, and
//     singleRawProcessingOptions() on confirmation of one raw photograph
//     (the lens index renewed from the menu);
//   - the sheet is shown on the dialog's window (the box's window).
// Alerts go through the application's alert presenter. GUI thread only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QVariantMap>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;

class RawOptionsPage : public QWidget {
    Q_OBJECT
  public:
    explicit RawOptionsPage(QWidget* parent = nullptr);

    // The page of a raw photograph: both white-balance menus on "As Shot",
    // the temperature field empty and disabled, "Adobe RGB", and the lens
    // lookup of the photograph (240-byte capture record).
    void prepareForRaw(const QString& path, const QByteArray& rawInfo, const QByteArray& metadata);

    // ---- page ----
    void setWB();
    int getTemperature();
    int valTemperature() const { return valTemperature_; }
    void changeLensCorrection();
    const QVariantMap& lensCorrectionInfo() const { return lensCorrectionInfo_; }
    // "SingleRawProcessingOptions" of the page; the lens index is renewed
    // while the lens box is visible.
    QVariantMap singleRawProcessingOptions();

    // ---- preview sheet ----
    void setPreviewRaw();
    void setPreviewWB();
    void applyWB();
    void okRawPreview() { rawPreviewDidEnd(1); }
    void cancelRawPreview() { rawPreviewDidEnd(0); }
    void rawPreviewDidEnd(int returnCode);
    bool convertRawForWhiteBalancePreview();
    int previewTemperature() const { return previewTemperature_; }
    QSize previewSize() const { return {wPreviewWB_, hPreviewWB_}; }
    // The size asked of the conversion for the last preview.
    QSize requestedSize() const { return requested_; }
    const QImage& previewImage() const;

    QComboBox* cmbWB() const { return cmbWB_; }
    QLineEdit* txtTemperature() const { return txtTemperature_; }
    QComboBox* cmbOutColor() const { return cmbOutColor_; }
    QCheckBox* chkEnableFusion() const { return chkEnableFusion_; }
    QCheckBox* chkLensCorrection() const { return chkLensCorrection_; }
    QComboBox* cmbLens() const { return cmbLens_; }
    QDialog* rawPreview() const { return rawPreview_; }
    QComboBox* cmbPreviewWB() const { return cmbPreviewWB_; }
    QLineEdit* txtPreviewTemperature() const { return txtPreviewTemperature_; }
    QLabel* wbPreview() const { return wbPreview_; }

  private:
    void buildSheet();
    void fillWBMenu(QComboBox* menu);
    void selectTemperature(QComboBox* menu, int temperature);
    void lensLookup(const QString& path, const QByteArray& metadata);

    QString path_;
    QByteArray rawInfoData_;
    int valTemperature_ = 0, previewTemperature_ = 0;
    int wPreviewWB_ = 0, hPreviewWB_ = 0;
    QSize requested_;
    QVariantMap lensCorrectionInfo_;
    QStringList lensItems_;

    QComboBox *cmbWB_ = nullptr, *cmbOutColor_ = nullptr, *cmbLens_ = nullptr;
    QLineEdit* txtTemperature_ = nullptr;
    QCheckBox *chkEnableFusion_ = nullptr, *chkLensCorrection_ = nullptr;
    QPushButton* btnPreview_ = nullptr;
    QDialog* rawPreview_ = nullptr;
    QLabel *wbPreview_ = nullptr, *txtLoadRaw_ = nullptr, *txtRefresh_ = nullptr;
    QComboBox* cmbPreviewWB_ = nullptr;
    QLineEdit* txtPreviewTemperature_ = nullptr;
    QPushButton *btnApplyWB_ = nullptr, *btnPreviewOK_ = nullptr, *btnPreviewCancel_ = nullptr;
    QImage image_;
};
