// Desktop integration: the desktop entry validates cleanly and names the
// results file's type and the icon; the MIME package gives a file named
// kelvarin.rst its own type, by name only, while other .rst files stay
// reStructuredText; the icon is an SVG. The tools' checks run where the
// tools are installed.
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace {

constexpr const char* kType = "application/x-kelvarin-results";

// Runs `program` with `arguments`; its exit code, and what it printed.
int Run(const QString& program, const QStringList& arguments, QByteArray* output,
        const QString& dataDirs = QString()) {
  QProcess process;
  if (!dataDirs.isEmpty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_DIRS"), dataDirs);
    process.setProcessEnvironment(env);
  }
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForFinished(60000)) return -1;
  *output = process.readAll();
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir data_;  // an XDG data folder with only the MIME database built here
  bool database_ = false;

 private slots:
  void initTestCase() {
    QVERIFY(data_.isValid());
    if (QStringLiteral(UPDATE_MIME_DATABASE).isEmpty()) return;
    const QString packages = data_.filePath(QStringLiteral("mime/packages"));
    QVERIFY(QDir().mkpath(packages));
    QVERIFY(
        QFile::copy(QStringLiteral(PELORA_MIME), packages + QStringLiteral("/pelora-mime.xml")));
    // The system's own types, for .rst as reStructuredText.
    const QString common = QStringLiteral("/usr/share/mime/packages/freedesktop.org.xml");
    if (QFile::exists(common))
      QVERIFY(QFile::copy(common, packages + QStringLiteral("/freedesktop.org.xml")));
    QByteArray output;
    QCOMPARE(Run(QStringLiteral(UPDATE_MIME_DATABASE), {data_.filePath(QStringLiteral("mime"))},
                 &output, data_.path()),
             0);
    QVERIFY2(output.trimmed().isEmpty(), output.constData());
    // Before the first look-up: the database is read from here alone.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(data_.path()));
    database_ = true;
  }

  void desktopFileValidates() {
    if (QStringLiteral(DESKTOP_FILE_VALIDATE).isEmpty())
      QSKIP("desktop-file-validate not installed");
    QByteArray output;
    QCOMPARE(Run(QStringLiteral(DESKTOP_FILE_VALIDATE), {QStringLiteral(PELORA_DESKTOP)}, &output),
             0);
    // Clean: not even a hint.
    QVERIFY2(output.trimmed().isEmpty(), output.constData());
  }

  void desktopEntryNamesTypeAndIcon() {
    QSettings entry(QStringLiteral(PELORA_DESKTOP), QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    QCOMPARE(entry.value(QStringLiteral("MimeType")).toString(), QString::fromLatin1(kType));
    QCOMPARE(entry.value(QStringLiteral("Icon")).toString(),
             QFileInfo(QStringLiteral(PELORA_ICON)).completeBaseName());
    // Every file handed over is opened.
    QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("Pelora %F"));
  }

  void resultsFileHasItsOwnType_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::newRow("kelvarin.rst") << "kelvarin.rst" << kType;
    QTest::newRow("in a folder") << "/runs/disk1/kelvarin.rst" << kType;
    QTest::newRow("a reStructuredText file") << "README.rst"
                                             << "text/x-rst";
    QTest::newRow("another name ending in kelvarin.rst") << "old-kelvarin.rst"
                                                         << "text/x-rst";
  }

  void resultsFileHasItsOwnType() {
    if (!database_) QSKIP("update-mime-database not installed");
    QFETCH(QString, name);
    QFETCH(QString, type);
    if (type == QStringLiteral("text/x-rst") &&
        !QFile::exists(data_.filePath(QStringLiteral("mime/packages/freedesktop.org.xml"))))
      QSKIP("no shared-mime-info types on this system");
    const QMimeType found = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QCOMPARE(found.name(), type);
    if (type == QLatin1String(kType)) {
      QVERIFY(!found.comment().isEmpty());
      QCOMPARE(found.iconName(), QStringLiteral("pelora"));
    }
  }

  void iconIsAnSvg() {
    QFile icon(QStringLiteral(PELORA_ICON));
    QVERIFY(icon.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&icon);
    QVERIFY(xml.readNextStartElement());
    QCOMPARE(xml.name(), QStringLiteral("svg"));
    QCOMPARE(xml.namespaceUri(), QStringLiteral("http://www.w3.org/2000/svg"));
    QVERIFY(xml.attributes().hasAttribute(QStringLiteral("viewBox")));
    while (!xml.atEnd()) xml.readNext();
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
  }
};

QTEST_GUILESS_MAIN(DesktopTest)
#include "desktop_test.moc"
