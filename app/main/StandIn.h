// Stand-ins of the workflow windows until their subsystem exists: a
// Selected Photos dialog that opens a single photograph as a document, a
// plain document window that shows the photograph, and a small workflow
// shortcuts window with a Load Photos button.
#pragma once

#include "MyDocument.h"
#include "WorkflowInterfaces.h"

class AppDelegate;

// A plain window (nib "MyDocument") showing the document's photograph.
class StandInDocumentWindow : public WindowController {
    Q_OBJECT
  public:
    explicit StandInDocumentWindow(QObject* parent = nullptr)
        : WindowController("MyDocument", parent) {}

  protected:
    QWidget* loadWindow() override;
};

// Opens a photograph (any format Qt reads) as an 8-bit RGB document with
// its stand-in window; null when it cannot be read.
Document* openStandInDocument(const QString& path);

class StandInLoadPhotosController : public ILoadPhotosController {
    Q_OBJECT
  public:
    explicit StandInLoadPhotosController(AppDelegate* delegate) : delegate_(delegate) {}
    QString getTabDialog() override;
    void processLoadPhotos(const QString& tab, bool isDirect) override;
    void selectDialogTab() override {}
    void setInputFiles(const QStringList& paths) override { paths_ = paths; }
    void setIsExportedFromLr(bool) override {}
    // One photograph opens as a document instead of showing the dialog.
    void showWindow() override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
    QStringList paths_;
};

class StandInOverviewController : public IOverviewController {
    Q_OBJECT
  public:
    explicit StandInOverviewController(AppDelegate* delegate) : delegate_(delegate) {}
    QWidget* accessoryOpenView() override { return nullptr; }
    void hideWQRInterfaceFor(const QString& mode) override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
};

// Installs the stand-in makers of the Selected Photos dialog and the
// workflow shortcuts window, and the stand-in document opener.
void installStandIns(AppDelegate* delegate);
