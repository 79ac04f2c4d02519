// rscan/rscan_association.cpp — the form's scan-file association (".kvd"): a MIME type, its icons
// and a desktop entry in the user's data folder, registered with xdg-utils.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "rscan/rscan.h"

namespace {
// Registration goes in stages: two texts are built in memory, compared with what the user's data
// folder holds, and on a difference written with two drawn icons to a temporary folder.
// Command-line tools then install them from there one after the other, and the first failure ends
// the work with its text in `error`. The names below tie the pieces together: MIME type and icon
// name must read the same in the XML, the desktop entry and the tools' arguments.
constexpr char kMimeType[] = "application/x-tallyfern-scan";
constexpr char kIconName[] = "application-x-tallyfern-scan";
constexpr char kMimeFile[] = "tallyfern-kvd.xml";
constexpr char kDesktopFile[] = "tallyfern-tfrscan.desktop";

// The text is put together from constants alone, so it comes out the same on every start; the byte
// comparison in holds() relies on that.
QByteArray mimeXml() {
  return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                    "  <mime-type type=\"") +
         kMimeType + "\">\n    <comment>" + kRScanAssociationDescription + "</comment>\n    <icon name=\"" + kIconName +
         "\"/>\n    <glob pattern=\"*" + kRScanAssociationExtension + "\"/>\n  </mime-type>\n</mime-info>\n";
}

QByteArray desktopEntry(const std::string& program) {
  // The desktop entry's quoting: the program in double quotes, its \, ", ` and $ escaped.
  std::string quoted;
  for (char c : program) {
    // Two backslashes go in because reading the file's string value turns them into one before the
    // Exec quoting is looked at: a $ in a folder's name is written as \\$.
    if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += "\\\\";
    quoted += c;
  }
  return QByteArray("[Desktop Entry]\nType=Application\nName=") + kRScanTitle + "\nComment=" +
         kRScanAssociationDescription + "\nExec=\"" + quoted.c_str() + "\" %f\nIcon=" + kIconName + "\nMimeType=" +
         kMimeType + ";\nNoDisplay=true\nTerminal=false\n";
}

//! The icon: the product band with a white page, `size` pixels square.
bool writeIcon(const QString& path, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(QColor(0x2a, 0x6f, 0x97));
  QPainter p(&image);
  // At size 48 the margin is 9, the page 30 pixels square, and the bar on it starts at 15, 24 and
  // measures 18 by 5.
  const int m = size / 5;
  p.fillRect(m, m, size - 2 * m, size - 2 * m, Qt::white);
  p.fillRect(m + size / 8, size / 2, size - 2 * m - size / 4, size / 10 + 1, QColor(0x2a, 0x6f, 0x97));
  // The painter has to finish before the image it draws on is saved.
  p.end();
  return image.save(path, "PNG");
}

bool run(const QStringList& command, const QString& dataHome, std::string& error) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The tools install below this folder, so it must be the one the caller checks with holds().
  env.insert("XDG_DATA_HOME", dataHome);
  process.setProcessEnvironment(env);
  // Error output joins standard output, so the readAll() below also picks up a failing tool's
  // complaint.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(command.first(), command.mid(1));
  if (!process.waitForStarted(10000)) {
    error = command.first().toStdString() + " did not start";
    return false;
  }
  if (!process.waitForFinished(30000)) {
    process.kill();
    // The second wait lets the killed process end before the QProcess object is destroyed.
    process.waitForFinished(5000);
    error = command.join(' ').toStdString() + " did not finish";
    return false;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
    error = command.join(' ').toStdString() + ": " + process.readAll().trimmed().toStdString();
    return false;
  }
  return true;
}

// A missing or unreadable file counts as different, which is what makes a first start register.
bool holds(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) && f.readAll() == text;
}
}  // namespace

bool RScan_RegisterFileAssociation(const std::string& program, std::string& error) {
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (dataHome.isEmpty()) {
    error = "no data folder";
    return false;
  }
  const QByteArray xml = mimeXml(), entry = desktopEntry(program);
  // Registered before with the same texts: nothing to do (the common start).
  if (holds(dataHome + "/mime/packages/" + kMimeFile, xml) && holds(dataHome + "/applications/" + kDesktopFile, entry))
    return true;
  QTemporaryDir work(QDir::tempPath() + "/tfrscan-association-XXXXXX");
  if (!work.isValid()) {
    error = "no temporary folder";
    return false;
  }
  const QString dir = work.path();
  QFile mime(dir + "/" + kMimeFile), desktop(dir + "/" + kDesktopFile);
  if (!mime.open(QIODevice::WriteOnly) || mime.write(xml) != xml.size() || !desktop.open(QIODevice::WriteOnly) ||
      desktop.write(entry) != entry.size() || !writeIcon(dir + "/small.png", 16) || !writeIcon(dir + "/large.png", 48)) {
    error = "cannot write the registration files";
    return false;
  }
  // Closing flushes the buffered bytes; the tools open these files by path and would otherwise
  // find them short.
  mime.close();
  desktop.close();
  QDir().mkpath(dataHome + "/applications");
  const QStringList icon = {"xdg-icon-resource", "install", "--mode", "user", "--noupdate", "--context", "mimetypes"};
  // The icons go in with --noupdate and share one forceupdate. The default comes last, as it names
  // the desktop file installed just before it. run() waits for each tool, so the temporary folder
  // outlives them and goes when `work` leaves scope.
  return run({"xdg-mime", "install", "--mode", "user", dir + "/" + kMimeFile}, dataHome, error) &&
         run(icon + QStringList{"--size", "16", dir + "/small.png", kIconName}, dataHome, error) &&
         run(icon + QStringList{"--size", "48", dir + "/large.png", kIconName}, dataHome, error) &&
         run({"xdg-icon-resource", "forceupdate", "--mode", "user"}, dataHome, error) &&
         run({"xdg-desktop-menu", "install", "--mode", "user", dir + "/" + kDesktopFile}, dataHome, error) &&
         run({"xdg-mime", "default", kDesktopFile, kMimeType}, dataHome, error);
}
