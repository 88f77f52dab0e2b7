// The raw white balance of the Merge to HDR Options window: a global menu
// for all photographs of a raw set and a preview sheet that converts the
// middle exposure at a small size and applies a white balance to all
// photographs, to the underexposed ones or to the normal and overexposed
// ones, listing each photograph's white balance. The options window hosts
// it in its raw box and reads valTemperature() and whiteBalanceInfoPerPhoto()
// for the loader. GUI thread only.
#pragma once

#include <QImage>
#include <QVariantList>
#include <QWidget>

#include <vector>

class QComboBox;
class QDialog;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The raw preview sheets' row of busy notes ("Loading raw file...",
// "Refreshing..."), hidden and in the refresh colour, then a stretch.
QHBoxLayout* rawPreviewBusyRow(QLabel** loading, QLabel** refreshing);

class RawWhiteBalancePanel : public QWidget {
    Q_OBJECT
  public:
    explicit RawWhiteBalancePanel(QWidget* parent = nullptr);

    // The set: paths and relative exposures in load order; the colour-space
    // menu of the window whose index the preview converts with.
    void setPhotographs(const QStringList& paths, const std::vector<float>& exposures);
    void setOutColorMenu(QComboBox* menu) { cmbOutColor_ = menu; }

    void buildWhiteBalanceMenu(QComboBox* menu, bool hasMultipleWB);
    void updateGlobalWB();
    void setPreviewRaw();
    void okRawPreview() { rawPreviewDidEnd(1); }
    void cancelRawPreview();
    void rawPreviewDidEnd(int code);
    int handleTemperatureDisplayForText(QLineEdit* text, QComboBox* menu);
    void setPreviewWB();
    void typePreviewTemperature();
    void chooseApplyWB();
    void typeApplyTemperature();
    void applyWhiteBalancePerPhoto();
    void refreshPreviewWB();
    void refreshWhiteBalancePreviewImage();
    // Skins the sheet for the user's scheme (done each time it opens).
    void applyColorScheme();

    int valTemperature() const { return valTemperature_; }
    int previewTemperature() const { return previewTemperature_; }
    int applyTemperature() const { return applyTemperature_; }
    const QVariantList& whiteBalanceInfoPerPhoto() const { return entries_; }
    QString rawFileName() const { return rawFileName_; }
    const QImage& previewImage() const { return image_; }

    QComboBox* cmbWB() const { return cmbWB_; }
    QLineEdit* txtTemperature() const { return txtTemperature_; }
    QPushButton* btnPreviewWB() const { return btnPreviewWB_; }
    QDialog* rawPreview() const { return rawPreview_; }
    QComboBox* cmbPreviewWB() const { return cmbPreviewWB_; }
    QLineEdit* txtPreviewTemperature() const { return txtPreviewTemperature_; }
    QComboBox* cmbApplyWB() const { return cmbApplyWB_; }
    QLineEdit* txtApplyTemperature() const { return txtApplyTemperature_; }
    QComboBox* cmbPhotosToApplyWB() const { return cmbPhotosToApplyWB_; }
    QTableWidget* tblWhiteBalanceInfoPerPhoto() const { return tbl_; }

  private:
    void buildSheet();
    void reloadTable();
    int typed(QLineEdit* text);

    QStringList paths_;
    std::vector<float> exposures_;
    int valTemperature_ = 0, previewTemperature_ = 0, applyTemperature_ = 0;
    int wPreviewWB_ = 0, hPreviewWB_ = 0;
    QString rawFileName_;
    QByteArray rawInfoData_;
    QVariantList entries_, savedEntries_;
    QImage image_;

    QComboBox *cmbWB_ = nullptr, *cmbOutColor_ = nullptr;
    QLineEdit* txtTemperature_ = nullptr;
    QPushButton* btnPreviewWB_ = nullptr;
    QDialog* rawPreview_ = nullptr;
    QLabel *wbPreview_ = nullptr, *txtRefresh_ = nullptr, *txtLoadRaw_ = nullptr;
    QComboBox *cmbPreviewWB_ = nullptr, *cmbApplyWB_ = nullptr, *cmbPhotosToApplyWB_ = nullptr;
    QLineEdit *txtPreviewTemperature_ = nullptr, *txtApplyTemperature_ = nullptr;
    QTableWidget* tbl_ = nullptr;
    QPushButton *btnApply_ = nullptr, *btnPreviewOK_ = nullptr, *btnPreviewCancel_ = nullptr;
};
