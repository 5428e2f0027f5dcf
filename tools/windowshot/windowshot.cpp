// Renders the updater's real window into a PNG, for the documentation.
//
//   windowshot [--language zh|en] [--progress <percent> [--gauge-only]] <output.png>
//
// The gauge's animation is driven frame by frame instead of by the clock, so that two runs
// give the same picture.

#include "deploymentprofile.h"
#include "dwaterprogress.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <cstdio>

namespace {

// About one and a half seconds of animation: the bubbles have left the bottom by then.
constexpr int kFrames = 45;

// Margin around the gauge in --gauge-only pictures, wide enough for its shadow.
constexpr int kGaugeMargin = 24;

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption languageOption(QStringLiteral("language"),
                                            QStringLiteral("zh (default) or en"),
                                            QStringLiteral("language"), QStringLiteral("zh"));
    const QCommandLineOption progressOption(QStringLiteral("progress"),
                                            QStringLiteral("level of the gauge, 0 to 100"),
                                            QStringLiteral("percent"));
    const QCommandLineOption gaugeOnlyOption(QStringLiteral("gauge-only"),
                                             QStringLiteral("picture only the gauge"));
    parser.addOptions({languageOption, progressOption, gaugeOnlyOption});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("PNG file to write"));
    parser.process(app);

    const QStringList outputs = parser.positionalArguments();
    const QString language = parser.value(languageOption);
    bool progressValid = true;
    const int progress =
        parser.isSet(progressOption) ? parser.value(progressOption).toInt(&progressValid) : 0;
    if (outputs.size() != 1 ||
        (language != QLatin1String("zh") && language != QLatin1String("en")) || !progressValid ||
        progress < 0 || progress > 100) {
        parser.showHelp(2);
    }

    QTranslator translator;
    if (language == QLatin1String("en")) {
        if (!translator.load(kEnglishTranslation)) {
            std::fprintf(stderr, "windowshot: cannot load the English translation\n");
            return 1;
        }
        QCoreApplication::installTranslator(&translator);
    }

    MainWindow window;
    auto *gauge = window.findChild<DWaterProgress *>(QStringLiteral("waterProgress"));
    auto *clock = gauge != nullptr ? gauge->findChild<QTimer *>() : nullptr;
    if (clock == nullptr) {
        std::fprintf(stderr, "windowshot: the window has no animated gauge\n");
        return 1;
    }
    gauge->stop();
    if (progress > 0) {
        gauge->setValue(progress);
        for (int i = 0; i < kFrames; ++i) {
            // The gauge's own frame step, as its clock would trigger it.
            QMetaObject::invokeMethod(clock, "timeout", Qt::DirectConnection);
        }
    }

    window.show();
    const QDeadlineTimer deadline(5000);
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) &&
           !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QCoreApplication::processEvents();

    QPixmap shot = window.grab();
    if (parser.isSet(gaugeOnlyOption)) {
        // The status line sits just below the gauge's shadow.
        for (QWidget *sibling : gauge->parentWidget()->findChildren<QWidget *>()) {
            if (sibling != gauge && !gauge->isAncestorOf(sibling)) {
                sibling->hide();
            }
        }
        const QRect area(gauge->mapTo(&window, QPoint(0, 0)), gauge->size());
        shot = window.grab(area.adjusted(-kGaugeMargin, -kGaugeMargin, kGaugeMargin, kGaugeMargin));
    }
    if (!shot.save(outputs.first(), "PNG")) {
        std::fprintf(stderr, "windowshot: cannot write %s\n", qPrintable(outputs.first()));
        return 1;
    }
    return 0;
}
