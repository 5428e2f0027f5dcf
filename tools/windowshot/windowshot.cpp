// Renders the updater's real window into a PNG, for the documentation.
//
//   windowshot [--language zh|en] <output.png>
//
// The gauge's animation is held still so that two runs give the same picture.

#include "deploymentprofile.h"
#include "dwaterprogress.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QTranslator>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption languageOption(QStringLiteral("language"),
                                            QStringLiteral("zh (default) or en"),
                                            QStringLiteral("language"), QStringLiteral("zh"));
    parser.addOption(languageOption);
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("PNG file to write"));
    parser.process(app);

    const QStringList outputs = parser.positionalArguments();
    const QString language = parser.value(languageOption);
    if (outputs.size() != 1 ||
        (language != QLatin1String("zh") && language != QLatin1String("en"))) {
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
    if (auto *gauge = window.findChild<DWaterProgress *>(QStringLiteral("waterProgress"))) {
        gauge->stop();
    }
    window.show();
    const QDeadlineTimer deadline(5000);
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) &&
           !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    QCoreApplication::processEvents();

    const QPixmap shot = window.grab();
    if (!shot.save(outputs.first(), "PNG")) {
        std::fprintf(stderr, "windowshot: cannot write %s\n", qPrintable(outputs.first()));
        return 1;
    }
    return 0;
}
