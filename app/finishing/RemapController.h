// The mirror-ball unwrap dialog (nib "RemapWindow"): the user picks the
// interpolation (nearest pixel, bilinear, Spline16) and confirms; the
// document then calls the remap of its kind of data while the dialog shows
// only a progress bar. The remap runs on a worker thread; the dialog's event
// loop keeps the bar moving until it ends.
#pragma once

#include "FinishingInterfaces.h"
#include "MirrorBallUnwrap.h"

#include <atomic>

class QButtonGroup;
class QProgressBar;
class QPushButton;

class RemapController : public IRemapController {
    Q_OBJECT
  public:
    explicit RemapController(QObject* parent = nullptr);
    ~RemapController() override;

    QByteArray hdrRemap(const QByteArray& rgbe, int largeur, int hauteur) override;
    QImage ldrRemap(const QImage& bitmap) override;

    // The selected interpolation (0 nearest, 1 bilinear, 2 Spline16).
    int interpolation() const;
    void setInterpolation(int tag);
    QProgressBar* progressBar() const { return progressBar_; }
    QPushButton* btnOK() const { return btnOK_; }
    QPushButton* btnCancel() const { return btnCancel_; }
    // Every progress value the bar showed during the last remap.
    const std::vector<int>& progressShown() const { return progressShown_; }

  public slots:
    void stuurOK();
    void kiesCancel();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    // Runs work(control) on a worker while the bar follows its progress.
    bool runRemap(const std::function<bool(const MirrorBall::Control&)>& work);
    bool refuseSmall(int w, int h);
    // Beside the document window where the screen has the room.
    void placeBesideDocument();

    QButtonGroup* mtrInterpolation_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPushButton *btnOK_ = nullptr, *btnCancel_ = nullptr;
    std::atomic<bool> stop_{false};
    std::vector<int> progressShown_;
};
