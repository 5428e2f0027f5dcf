// Saves what a display shows as a PNG: the whole screen, or one window by its native id.
//
//   screengrab [--window <id>] <output.png>
//
// The demo takes its pictures of the updater on a virtual display with it, where no desktop
// offers a screenshot of its own.

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption windowOption(QStringLiteral("window"),
                                          QStringLiteral("native id of the window to picture"),
                                          QStringLiteral("id"));
    parser.addOption(windowOption);
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("PNG file to write"));
    parser.process(app);

    const QStringList outputs = parser.positionalArguments();
    bool idValid = true;
    // base 0: decimal as xdotool prints ids, or 0x... as xwininfo does
    const WId window =
        parser.isSet(windowOption) ? parser.value(windowOption).toULongLong(&idValid, 0) : WId(0);
    if (outputs.size() != 1 || !idValid)
        parser.showHelp(2);

    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap picture = screen != nullptr ? screen->grabWindow(window) : QPixmap();
    if (picture.isNull()) {
        std::fprintf(stderr, "screengrab: nothing to picture\n");
        return 1;
    }
    if (!picture.save(outputs.first(), "PNG")) {
        std::fprintf(stderr, "screengrab: cannot write %s\n", qPrintable(outputs.first()));
        return 1;
    }
    return 0;
}
