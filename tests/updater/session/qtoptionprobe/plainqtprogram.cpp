// A Qt program as most are written, handing its command line to the application object: the
// updater's end-to-end test shows with it that the probe plugin is loaded when Qt is asked to.

#include <QGuiApplication>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    return 0;
}
