// The viewer given bad results files, started the way the program starts
// (RunPelora with the file on its command line, inside the event loop), with
// the message box answered as a user would; and the fuzz target's kept inputs
// replayed through its entry function.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "pelora_app.h"

namespace {

struct ViewerRun {
  int exitCode = -1;
  QString message;  // the text of the message box, if one came
  bool answered = false;
};

// Runs the viewer on `path`; the first message box is read and closed with
// its OK button. A viewer that neither ends nor asks within 20 s is ended
// with code 99.
ViewerRun RunViewer(const QString& path) {
  ViewerRun run;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&run] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || run.answered) return;
    run.answered = true;
    run.message = box->text();
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      run.message += QStringLiteral(" [no OK button]");
      box->reject();
    }
  });
  poll.start(10);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  watchdog.start(20000);
  run.exitCode = RunPelora(*qApp, {QStringLiteral("Pelora"), path});
  poll.stop();
  watchdog.stop();
  return run;
}

struct BadFile {
  const char* name;
  std::string bytes;  // the file; unused when `missing`
  const char* message;
  bool missing = false;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

std::string Word(std::uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

class BadResultsFile : public testing::TestWithParam<BadFile> {};

TEST_P(BadResultsFile, ShowsItsMessageAndEndsWithCode1) {
  const BadFile& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("kelvarin.rst"));
  if (!c.missing) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(c.bytes.data(), qint64(c.bytes.size())), qint64(c.bytes.size()));
  }
  const ViewerRun run = RunViewer(path);
  EXPECT_TRUE(run.answered) << "no message box";
  EXPECT_EQ(run.message.toStdString(), c.message);
  EXPECT_EQ(run.exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadResultsFile,
    testing::Values(BadFile{"Missing", "", "cannot open file", true},
                    BadFile{"Empty", "", "written != true"},
                    BadFile{"HeaderCut", std::string("\x08\x00", 2), "written != true"},
                    BadFile{"HeaderZero", Word(0) + Word(1234), "cannot allocate memory"},
                    BadFile{"Truncated", Word(12) + Word(1234) + Word(5678), "readen != true"},
                    // A 12-byte file whose header claims 4 GiB: refused as
                    // short, without the viewer claiming the memory first.
                    BadFile{"HeaderOf4GiB", Word(0xFFFFFFFFu) + Word(1) + Word(2),
                            "readen != true"},
                    BadFile{"HeaderOf4GiBAlone", Word(0xFFFFFFFCu), "readen != true"}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST(GoodResultsFile, PlotsWithoutAMessage) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("kelvarin.rst"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const std::string bytes = Word(12) + Word(99) + Word(100) + Word(250);
  file.write(bytes.data(), qint64(bytes.size()));
  file.close();
  // No box comes: the window is closed once the file is shown.
  QTimer::singleShot(300, [] { QApplication::closeAllWindows(); });
  const ViewerRun run = RunViewer(path);
  EXPECT_FALSE(run.answered) << run.message.toStdString();
  EXPECT_EQ(run.exitCode, 0);
}

// Anything but a regular file is refused at once instead of read: a FIFO
// with no writer (the open itself would wait), a FIFO that never ends, and
// devices that never end.
TEST(SpecialFiles, AreRefusedAsFilesThatCannotBeOpened) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString silent = dir.filePath(QStringLiteral("silent.fifo"));
  const QString endless = dir.filePath(QStringLiteral("endless.fifo"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(silent).constData(), 0600), 0);
  ASSERT_EQ(::mkfifo(QFile::encodeName(endless).constData(), 0600), 0);
  // Held open for reading and writing: a writer that never closes.
  const int held = ::open(QFile::encodeName(endless).constData(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  const std::string header = Word(0xFFFFFFF0u);
  ASSERT_EQ(::write(held, header.data(), header.size()), ssize_t(header.size()));

  for (const QString& path :
       {silent, endless, QStringLiteral("/dev/urandom"), QStringLiteral("/dev/zero")}) {
    SCOPED_TRACE(path.toStdString());
    const ViewerRun run = RunViewer(path);
    EXPECT_TRUE(run.answered) << "no message box";
    EXPECT_EQ(run.message.toStdString(), "cannot open file");
    EXPECT_EQ(run.exitCode, 1);
  }
  ::close(held);
}

// ---- the fuzz target's kept inputs --------------------------------------------

TEST(FuzzReplay, ResultsFile) {
  namespace fs = std::filesystem;
  std::size_t replayed = 0;
  for (const char* set : {"regressions", "corpus"}) {
    const fs::path folder = fs::path(KELVARIN_FUZZ_DIR) / set / "results_file";
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
      EXPECT_EQ(fuzzentry::ResultsFile(bytes.data(), bytes.size()), 0);
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
