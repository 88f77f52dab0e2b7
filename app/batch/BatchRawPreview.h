// The raw white-balance preview sheet of the bracketed batch window
// ("rawPreview2"): one raw file converted quickly at the size of the view,
// with the white balance the user tries. The window controller loads the
// file and takes the chosen white balance back when the sheet closes.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>

#include "wq_rawconv.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class BatchRawPreview : public QDialog {
    Q_OBJECT
  public:
    explicit BatchRawPreview(QWidget* parent);

    // Identifies a raw file and sizes the preview for it; false (and
    // nothing changed) when the file is no readable raw file.
    bool loadRaw(const QString& path);
    // Starts from a white-balance value (0, -1 or kelvin).
    void startFrom(int temperature);
    // Renders the preview with the current temperature and colour space.
    void setQV();
    // The menu's choice (setPreviewWB2:) and Apply (applyWB:).
    void setPreviewWB2();
    void applyWB();

    int previewTemperature() const { return previewTemperature_; }
    int qvW() const { return qvW_; }
    int qvH() const { return qvH_; }
    const QString& rawFileName() const { return rawFileName_; }
    // The size asked of the last conversion (RawInfo ints 2 and 3).
    int requestedWidth() const;
    int requestedHeight() const;
    void setOutColor(int index) { outColor_ = index; }

    // The quick conversion (raw_convert); tests replace it to see what is
    // asked and to feed sizes no test file has.
    using Converter = std::function<int(int threads, const QString& path,
                                        const RawConvParams& params, RawInfo& info, void* out)>;
    static void setConverter(Converter converter);
    // The identification (get_raw_info), replaceable the same way.
    using Identifier = std::function<int(const QString& path, RawInfo& info)>;
    static void setIdentifier(Identifier identifier);

    QLabel* wbPreview = nullptr;
    QLabel* txtLoadRaw = nullptr;
    QLabel* txtRefresh = nullptr;
    QComboBox* cmbPreviewWB = nullptr;
    QLineEdit* txtPreviewTemperature = nullptr;
    QPushButton* btnApply = nullptr;
    QPushButton* btnPreviewOK = nullptr;
    QPushButton* btnPreviewCancel = nullptr;

  private:
    QString rawFileName_;
    QByteArray rawInfoData_;
    int qvW_ = 0, qvH_ = 0;
    int previewTemperature_ = 0;
    int outColor_ = 1;
};
