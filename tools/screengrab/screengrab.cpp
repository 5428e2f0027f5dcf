// Saves what a display shows as a PNG: the whole screen, or one window by its native id.
//
//   screengrab [--window <id> | --area <x>,<y>,<width>,<height>] <output.png>
//   screengrab --hold
//
// The demo takes its pictures of the updater on a virtual display with it, where no desktop
// offers a screenshot of its own. --hold covers the screen with a window that has no
// background and never paints, and keeps it until ended: where a window above it closes,
// nothing repaints the screen, so an --area picture taken afterwards shows that window's last
// frame. (The root window cannot do this: Xvfb paints its background whatever it is told.)

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption windowOption(QStringLiteral("window"),
                                          QStringLiteral("native id of the window to picture"),
                                          QStringLiteral("id"));
    const QCommandLineOption areaOption(QStringLiteral("area"),
                                        QStringLiteral("part of the screen to picture"),
                                        QStringLiteral("x,y,width,height"));
    const QCommandLineOption holdOption(
        QStringLiteral("hold"), QStringLiteral("keep what closed windows showed on the screen"));
    parser.addOptions({windowOption, areaOption, holdOption});
    parser.addPositionalArgument(QStringLiteral("output"), QStringLiteral("PNG file to write"));
    parser.process(app);

    const QStringList outputs = parser.positionalArguments();
    QScreen *screen = QGuiApplication::primaryScreen();
    if (parser.isSet(holdOption)) {
        if (!outputs.isEmpty() || parser.isSet(windowOption) || parser.isSet(areaOption))
            parser.showHelp(2);
        if (screen == nullptr) {
            std::fprintf(stderr, "screengrab: no screen to hold\n");
            return 1;
        }
        // A plain window has no backing store: Qt neither clears nor paints it.
        QWindow keeper;
        keeper.setFlags(Qt::Window | Qt::FramelessWindowHint);
        keeper.setTitle(QStringLiteral("screengrab-hold"));
        keeper.setGeometry(screen->geometry());
        keeper.show();
        return app.exec();
    }
    bool argumentsValid = true;
    // base 0: decimal as xdotool prints ids, or 0x... as xwininfo does
    const WId window = parser.isSet(windowOption)
                           ? parser.value(windowOption).toULongLong(&argumentsValid, 0)
                           : WId(0);
    QList<int> area{0, 0, -1, -1};
    if (parser.isSet(areaOption)) {
        const QStringList parts = parser.value(areaOption).split(QLatin1Char(','));
        area.clear();
        for (const QString &part : parts) {
            bool valid = false;
            area.append(part.toInt(&valid));
            argumentsValid = argumentsValid && valid;
        }
        argumentsValid = argumentsValid && area.size() == 4 && area[2] > 0 && area[3] > 0;
    }
    if (outputs.size() != 1 || !argumentsValid ||
        (parser.isSet(windowOption) && parser.isSet(areaOption)))
        parser.showHelp(2);

    const QPixmap picture = screen != nullptr
                                ? screen->grabWindow(window, area[0], area[1], area[2], area[3])
                                : QPixmap();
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
