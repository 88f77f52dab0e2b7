// make_manual: turns the user manual (one HTML file, Qt's rich-text subset)
// into the PDF the application opens from its Help menu.
//
//   make_manual <manual.html> <output.pdf>
//
// Exit codes: 0 written, 1 wrong arguments, 2 the HTML cannot be read,
// 3 the PDF cannot be written (no file is left behind then). Needs only a
// Qt platform plug-in for fonts; runs offscreen.
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QUrl>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: make_manual <manual.html> <output.pdf>\n");
        return 1;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make_manual: cannot read %s\n", qPrintable(args[1]));
        return 2;
    }
    const QString html = QString::fromUtf8(in.readAll());

    QSaveFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "make_manual: cannot write %s\n", qPrintable(args[2]));
        return 3;
    }
    {
        QPdfWriter pdf(&out);
        pdf.setTitle(QStringLiteral("Tonvantara Pro Manual"));
        pdf.setCreator(QStringLiteral("Tonvantara make_manual"));
        pdf.setResolution(300);
        // The document keeps its own 2 cm margins and numbers the pages.
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                      QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));

        QTextDocument doc;
        QFont body(QStringLiteral("DejaVu Serif"));
        body.setPointSizeF(10.5);
        doc.setDefaultFont(body);
        doc.setBaseUrl(QUrl::fromLocalFile(QFileInfo(args[1]).absolutePath() + "/"));
        doc.setHtml(html);
        doc.print(&pdf);
    }
    if (!out.commit()) {
        std::fprintf(stderr, "make_manual: cannot write %s\n", qPrintable(args[2]));
        return 3;
    }
    return 0;
}
