// Checks a picture of the updater's window, as the demo takes them from a display:
//
//   windowcheck [--gauge <low>-<high>] [--changed-from <other.png>] <picture.png>
//
// It prints what the picture shows (its size, whether the window is drawn, the gauge's level)
// and exits 0 when the window is drawn and the picture meets every condition named:
//   --gauge         the gauge's level lies within low..high percent, whatever the waves hide
//   --changed-from  the gauge shows another frame than in other.png (the window is alive)
// It exits 1 when it does not, saying why, and 2 on a wrong command line.

#include "windowpicture.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <cstdio>

namespace {

int refuse(const QString &picture, const QString &reason)
{
    std::fprintf(stderr, "windowcheck: %s: %s\n", qPrintable(picture), qPrintable(reason));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption gaugeOption(QStringLiteral("gauge"),
                                         QStringLiteral("range the gauge's level must lie in"),
                                         QStringLiteral("low-high"));
    const QCommandLineOption changedOption(QStringLiteral("changed-from"),
                                           QStringLiteral("earlier picture of the same window"),
                                           QStringLiteral("picture"));
    parser.addOptions({gaugeOption, changedOption});
    parser.addPositionalArgument(QStringLiteral("picture"), QStringLiteral("PNG file to check"));
    parser.process(app);

    const QStringList pictures = parser.positionalArguments();
    int wantedLowest = 0;
    int wantedHighest = 100;
    if (parser.isSet(gaugeOption)) {
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^(\\d{1,3})-(\\d{1,3})$"))
                .match(parser.value(gaugeOption));
        if (!match.hasMatch())
            parser.showHelp(2);
        wantedLowest = match.captured(1).toInt();
        wantedHighest = match.captured(2).toInt();
        if (wantedLowest > wantedHighest || wantedHighest > 100)
            parser.showHelp(2);
    }
    if (pictures.size() != 1)
        parser.showHelp(2);

    const QString path = pictures.first();
    const QString name = QFileInfo(path).fileName();
    const QImage image(path);
    if (image.isNull())
        return refuse(name, QStringLiteral("cannot read it as a picture"));
    const WindowPicture picture(image);

    QString reason;
    if (!picture.isDrawn(&reason))
        return refuse(name, QStringLiteral("the window is not drawn: %1").arg(reason));
    WindowPicture::GaugeRange range;
    if (!picture.readGauge(&range, &reason))
        return refuse(name, reason);
    std::printf("%s: %dx%d, drawn, gauge %d-%d %%\n", qPrintable(name), image.width(),
                image.height(), range.lowest, range.highest);

    if (range.lowest < wantedLowest || range.highest > wantedHighest)
        return refuse(
            name,
            QStringLiteral("the gauge is not within %1-%2 %").arg(wantedLowest).arg(wantedHighest));
    if (parser.isSet(changedOption)) {
        const QImage earlier(parser.value(changedOption));
        if (earlier.isNull())
            return refuse(name, QStringLiteral("cannot read the earlier picture %1")
                                    .arg(parser.value(changedOption)));
        if (!picture.gaugeDiffersFrom(WindowPicture(earlier)))
            return refuse(name, QStringLiteral("the gauge shows the same frame as in %1")
                                    .arg(QFileInfo(parser.value(changedOption)).fileName()));
    }
    return 0;
}
