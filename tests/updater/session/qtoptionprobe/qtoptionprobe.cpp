// Offers itself as the platform plugin "vantorprobe" and, as soon as it is loaded, leaves the
// file that VANTOR_PROBE_MARK names: a library that only a command-line option could bring in.
// Loading is all it is for; it is no working platform.

#include <QFile>
#include <QObject>
#include <QtPlugin>

namespace {

const bool g_marked = [] {
    QFile mark(QString::fromLocal8Bit(qgetenv("VANTOR_PROBE_MARK")));
    return !mark.fileName().isEmpty() && mark.open(QIODevice::WriteOnly);
}();

} // namespace

class QtOptionProbe : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                      "qtoptionprobe.json")
};

#include "qtoptionprobe.moc"
