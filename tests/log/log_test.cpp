/*
 * Drives the logger through the places it can write to and checks what arrives at the other end.
 * Each test lays out a temporary directory so that one place is usable, builds the logger with
 * getLogAt, logs a few lines and reads them back from a socket, file, pipe or terminal. A journal
 * socket or a syslog socket takes the lines when present; otherwise the first usable log file
 * does, and the plain stream comes last. File contents are read after shutdownAll, which also
 * closes the log file. Further tests cover line formats, escaping of control characters, refused
 * folders, vanished readers and concurrent writers.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "log/get_log.h"
#include "log/logger.h"
#include "log/targets.h"
#include "support/temp_dir.h"

namespace ostrell::log {
namespace {

using ostrell::testing::TempDir;

// A datagram socket bound in a temporary directory, standing in for the
// journal or for /dev/log.
class DgramPeer {
 public:
  // A constructor cannot use ASSERT, so the result of bind is kept for the test to check through
  // bound(). The address starts out zeroed and one byte is held back from the copy, so the path
  // always ends in a null byte.
  explicit DgramPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Five seconds at most: a datagram that never comes turns into a failed test and not a hung
    // one.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DgramPeer() { ::close(fd_); }
  bool bound() const { return bound_; }

  // One datagram; `passedFd` receives a descriptor sent along with it.
  std::string recv(int* passedFd = nullptr) {
    // One MiB is ample for entries sent inline. Larger ones travel by descriptor and leave the
    // datagram itself empty.
    std::string buf(1 << 20, '\0');
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    // The marker is returned in place of an entry, so the comparison that follows fails with
    // readable text.
    if (n < 0) return "<nothing>";
    // The value -1 tells the caller that nothing was attached. A descriptor that did arrive is a
    // new one in this process, and the caller has to close it.
    if (passedFd) {
      *passedFd = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_type == SCM_RIGHTS) std::memcpy(passedFd, CMSG_DATA(c), sizeof(int));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Whether a datagram is waiting, without blocking.
  bool pending() {
    char c;
    // MSG_PEEK leaves the datagram queued for recv(). An empty datagram gives 0 and still counts
    // as waiting, hence >= 0; an empty queue gives -1.
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// search.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Descriptors of this process that refer to `path`.
std::vector<int> fdsOf(const std::string& path) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A link that cannot be read is passed over and does not throw. The comparison is by text, so
    // the path must be spelled the way the kernel reports it.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == path) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

// Nothing is created here. In a fresh directory neither socket exists, so lines go to the first
// log file; a test steers the choice by binding a socket or by putting a plain file where a folder
// is needed. The stream is -1, meaning none, until a test sets one.
LogPlaces placesIn(const TempDir& d) {
  return LogPlaces{.journalSocket = d.sub("journal.sock"),
                   .syslogSocket = d.sub("dev-log"),
                   .logFiles = {d.sub("var/Ostrell/Ostrell.log"), d.sub("home/logs/Ostrell.log")},
                   .streamFd = -1};
}

// Group 1 is the severity and group 2 the message.
const std::regex plainLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Ostrell \[([A-Z]+)\] (.*)$)");
// With debugging on, the source file and line come before the name: groups 1 and 2 are those, 3
// the severity and 4 the message.
const std::regex debugLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.+):(\d+): Ostrell \[([A-Z]+)\] (.*)$)");

// The final line feed adds no empty entry: "a\nb\n" gives two lines, so the sizes checked below
// are counts of logged lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(FileLine, Format) {
  auto loc = std::source_location::current();
  std::string off = fileLine(Severity::Info, loc, "main: Exiting.", false, "Ostrell");
  EXPECT_TRUE(
      std::regex_match(off, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Ostrell \[INFO\] main: Exiting\.\n)")))
      << off;
  std::string on = fileLine(Severity::Debug, loc, "x", true, "Ostrell");
  // The expected number is that of the line where loc was taken, not of the fileLine call.
  EXPECT_NE(on.find(fmt::format(" tests/log/log_test.cpp:{}: Ostrell [DEBUG] x\n", loc.line())), std::string::npos)
      << on;
  EXPECT_TRUE(std::regex_match(localStamp(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(GetLog, WritesToNewLogFileAndDropsDebugWhenOff) {
  TempDir d;
  ::umask(022);
  auto l = getLogAt(false, placesIn(d));
  ASSERT_TRUE(l) << l.error().msg;
  const std::string file = d.sub("var/Ostrell/Ostrell.log");
  (*l)->info("main: Ostrell version {}", "v1.2.3");
  (*l)->debug("main: hidden {}", 1);
  (*l)->error("second {}", "line");
  EXPECT_EQ(fdsOf(file).size(), 1u);
  // Close-on-exec keeps the log file from leaking into programs the process starts.
  for (int fd : fdsOf(file)) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  (*l)->shutdownAll();
  EXPECT_TRUE(fdsOf(file).empty());

  auto got = lines(readAll(file));
  // Three calls were made, but the debug line is dropped while debugging is off.
  ASSERT_EQ(got.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, plainLine)) << got[0];
  EXPECT_EQ(m[1], "INFO");
  EXPECT_EQ(m[2], "main: Ostrell version v1.2.3");
  ASSERT_TRUE(std::regex_match(got[1], m, plainLine)) << got[1];
  EXPECT_EQ(m[1], "ERROR");

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(d.sub("var/Ostrell").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // 0777 less the umask
}

TEST(GetLog, AppendsToExistingFileWithDebugHeader) {
  TempDir d;
  auto places = placesIn(d);
  std::filesystem::create_directories(d.sub("var/Ostrell"));
  { std::ofstream(places.logFiles[0]) << "earlier\n"; }
  auto l = getLogAt(true, places);
  ASSERT_TRUE(l);
  // This must stay directly above the logging call. The entry carries the line of the call itself,
  // so anything put between the two makes the expected number wrong.
  const int line = __LINE__ + 1;
  (*l)->debug("conf.x: {}", 7);
  (*l)->shutdownAll();
  auto got = lines(readAll(places.logFiles[0]));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[1], m, debugLine)) << got[1];
  EXPECT_EQ(m[1], "tests/log/log_test.cpp");
  EXPECT_EQ(m[2], std::to_string(line));
  EXPECT_EQ(m[3], "DEBUG");
  EXPECT_EQ(m[4], "conf.x: 7");
}

// Debug lines name a source file from its "src/" or "tests/" folder on,
// never the build machine's folders.
TEST(FileLine, SourceNamesCarryNoBuildMachinePath) {
  // The last folder named exactly "src" or "tests" marks where the name starts:
  // "/home/me/src/ostrell/src/base/loop.h" is cut at the second src. "mysrc" is no such folder, so
  // that path, like the asio header, shrinks to its file name.
  struct {
    std::string_view path, want;
  } cases[] = {
      {"/build/ostrell-1.0/src/schedule/supervisor.cpp", "src/schedule/supervisor.cpp"},
      {"../src/log/logger.cpp", "src/log/logger.cpp"},
      {"src/main.cpp", "src/main.cpp"},
      {"/home/me/src/ostrell/src/base/loop.h", "src/base/loop.h"},
      {"../tests/log/log_test.cpp", "tests/log/log_test.cpp"},
      {"/usr/include/asio/impl/spawn.hpp", "spawn.hpp"},
      {"resource.cpp", "resource.cpp"},
      {"/build/mysrc/x.cpp", "x.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceName(c.path), c.want) << c.path;
}

// `ostrell -d` by hand: the lines go to the log file and to the terminal.
// A stream that is no terminal gets nothing more.
TEST(GetLog, ATerminalOnStandardErrorGetsTheLinesToo) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal);
    TempDir d;
    auto places = placesIn(d);
    int reader = -1, writer = -1;
    if (terminal) {
      // A pseudo-terminal has two ends: the logger writes to the one opened by name, which counts
      // as a terminal, and the test reads from this one. O_NOCTTY keeps either from becoming the
      // controlling terminal of the test.
      reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_EQ(::grantpt(reader), 0);
      ASSERT_EQ(::unlockpt(reader), 0);
      writer = ::open(::ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
      reader = p[0];
      writer = p[1];
    }
    ASSERT_GE(writer, 0);
    places.streamFd = writer;
    auto l = getLogAt(true, places);
    ASSERT_TRUE(l);
    (*l)->info("main: Ostrell version {}", "v1");
    (*l)->shutdownAll();
    EXPECT_NE(readAll(places.logFiles[0]).find("Ostrell [INFO] main: Ostrell version v1\n"), std::string::npos);
    pollfd pfd{reader, POLLIN, 0};
    std::string got;
    // Where a line is expected, the wait may take two seconds. Where silence is expected, the
    // whole wait is spent each time, so it is kept to 100 ms. A timeout leaves the text empty.
    if (::poll(&pfd, 1, terminal ? 2000 : 100) == 1) {
      char buf[512] = {};
      const ssize_t n = ::read(reader, buf, sizeof buf - 1);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    // The search stops short of the line end, because a terminal may turn the line feed into a
    // carriage return and a line feed.
    if (terminal)
      EXPECT_NE(got.find("Ostrell [INFO] main: Ostrell version v1"), std::string::npos) << got;
    else
      EXPECT_EQ(got, "");
    ::close(writer);
    ::close(reader);
  }
}

TEST(GetLog, SkipsCandidateWhoseParentIsAFile) {
  TempDir d;
  // The first candidate needs "var" to be a folder. With a plain file of that name its directory
  // cannot be made, and the second candidate under home/logs is taken.
  auto places = placesIn(d);
  { std::ofstream(d.sub("var")) << "not a directory"; }
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->warning("here");
  (*l)->shutdownAll();
  EXPECT_NE(readAll(places.logFiles[1]).find("Ostrell [WARNING] here\n"), std::string::npos);
}

// A line in the file (read on a terminal with tail -f) carries what a check
// or a server said, but nothing a terminal acts on; tabs stay, and a line
// feed shows as \n, so a check's standard error can never start a line of
// its own that looks like the agent's.
TEST(GetLog, TextThatWouldActOnATerminalIsEscapedInTheFile) {
  TempDir d;
  auto places = placesIn(d);
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->warning("gave following STDERR: {}",
                "\x1b]0;title\x07\x1b[2J\tOK\xc2\x9b"
                "2J\x7f\r");
  (*l)->warning("gave following STDERR: {}", "ok\n2026-01-01 fake [INFO] line");
  (*l)->shutdownAll();
  auto got = lines(readAll(places.logFiles[0]));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with(" [WARNING] gave following STDERR: \\x1b]0;title\\a\\x1b[2J\tOK\\u009b2J\\x7f\\r"))
      << got[0];
  EXPECT_TRUE(got[1].ends_with(" [WARNING] gave following STDERR: ok\\n2026-01-01 fake [INFO] line")) << got[1];
}

// A log file whose folder, or a folder above it, another user may change is
// not written (they could swap the file for a link to one of root's): the
// next place is taken and the refusal, naming the folder and its owner, is
// logged there.
TEST(GetLog, ALogFolderAnotherUserMayChangeIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to nobody takes root";
  // The refusal always starts with the log file's own folder. If the fault lies higher up, the
  // text goes on to name that folder by its full path, where {t} stands for the test directory
  // known only at run time.
  static const struct {
    const char* name;
    const char* chowned;  // below the test's folder, given to nobody
    mode_t mode;
    const char* refused;  // the folder named
  } cases[] = {
      {"the file's own folder", "var/Ostrell", 0755, "var/Ostrell: is owned by uid 65534"},
      {"a folder above it", "var", 0755, "var/Ostrell: the folder {t}/var on its path is owned by uid 65534"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    auto places = placesIn(d);
    std::filesystem::create_directories(d.sub("var/Ostrell"));
    ASSERT_EQ(::chown(d.sub(tc.chowned).c_str(), 65534, 65534), 0);
    auto l = getLogAt(false, places);
    ASSERT_TRUE(l);
    (*l)->shutdownAll();
    // The refused place must not even gain an empty file.
    EXPECT_FALSE(std::filesystem::exists(places.logFiles[0]));
    std::string want = tc.refused;
    if (auto p = want.find("{t}"); p != std::string::npos) want.replace(p, 3, d.path());
    const std::string text = readAll(places.logFiles[1]);
    EXPECT_NE(text.find("[WARNING] log: Not writing a log file there: " + d.path() + "/" + want), std::string::npos)
        << text;
  }
}

TEST(GetLog, FallsBackToStreamWhenNoFileWorks) {
  TempDir d;
  auto places = placesIn(d);
  { std::ofstream(d.sub("var")) << "x"; }
  { std::ofstream(d.sub("home")) << "x"; }
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  places.streamFd = p[1];
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->info("to the stream");
  (*l)->shutdownAll();
  // The stream stays open after shutdown: it is not the logger's to close.
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);
  ::close(p[1]);
  char buf[512] = {};
  // Both write ends are closed by now unless the logger kept one, so a line that never came gives
  // 0 here and fails the next check without blocking.
  ssize_t n = ::read(p[0], buf, sizeof buf - 1);
  ::close(p[0]);
  ASSERT_GT(n, 0);
  std::string s(buf, static_cast<size_t>(n));
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(s, m, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Ostrell \[INFO\] to the stream\n)")))
      << s;
}

TEST(GetLog, StreamWithoutReaderDoesNotEndTheProcess) {
  TempDir d;
  auto places = placesIn(d);
  { std::ofstream(d.sub("var")) << "x"; }
  { std::ofstream(d.sub("home")) << "x"; }
  // The read end is closed before the logger is built, so its write fails with EPIPE and would
  // raise SIGPIPE.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  places.streamFd = p[1];
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->error("nobody reads this");  // SIGPIPE, left to its default, would end the test
  (*l)->shutdownAll();
  ::close(p[1]);
  // Surviving the write is not enough: a signal that was merely blocked would stay pending and
  // strike once unblocked. None may be left over.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A log file that is a FIFO whose reader has gone: the line is dropped and
// the process lives on, as with a standard stream.
TEST(LineTarget, FileThatIsAPipeWithoutReaderDoesNotEndTheProcess) {
  TempDir d;
  const std::string fifo = d.sub("log.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to come first. Opening a FIFO for writing waits until a reader exists, while
  // this non-blocking open for reading returns at once.
  const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  const int wr = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wr, 0);
  ::close(rd);
  {
    LineTarget t(wr, true, fifo, false, "Ostrell");
    t.write(Severity::Error, std::source_location::current(), "nobody reads this");  // SIGPIPE would end the test
  }
  // As with the stream, the signal must be gone and not just held back.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Parses native journal fields, including the binary-safe form.
std::map<std::string, std::string> journalFields(const std::string& d) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  // Each pass reads one field and leaves i at the start of the next. Data without a further line
  // feed ends the loop.
  while (i < d.size()) {
    size_t nl = d.find('\n', i);
    size_t eq = d.find('=', i);
    if (nl == std::string::npos) break;
    // An equals sign past the line feed belongs to a later field or to a value, so only one before
    // it marks the short form KEY=value.
    if (eq != std::string::npos && eq < nl) {
      out[d.substr(i, eq - i)] = d.substr(eq + 1, nl - eq - 1);
      i = nl + 1;
    } else {
      std::string key = d.substr(i, nl - i);
      uint64_t len = 0;
      // The long form is the key, a line feed, eight length bytes with the lowest first, the value
      // and a closing line feed. For MESSAGE, nl is 7, the length fills 8 to 15 and the value
      // starts at 16; with length 5 the next field starts at 22. The unsigned cast keeps a byte of
      // 0x80 or more from spreading its sign over the higher bits.
      for (int b = 0; b < 8; ++b) len |= uint64_t(static_cast<unsigned char>(d[nl + 1 + b])) << (8 * b);
      out[key] = d.substr(nl + 9, len);
      i = nl + 9 + len + 1;
    }
  }
  return out;
}

TEST(Journal, SendsNativeEntries) {
  TempDir d;
  auto places = placesIn(d);
  DgramPeer journal(places.journalSocket);
  ASSERT_TRUE(journal.bound());
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->warning("daemon.x: {} checks", 3);
  (*l)->debug("dropped");
  (*l)->info("two\nlines");
  auto f = journalFields(journal.recv());
  EXPECT_EQ(f["PRIORITY"], "4");
  EXPECT_EQ(f["MESSAGE"], "daemon.x: 3 checks");
  EXPECT_EQ(f["SYSLOG_IDENTIFIER"], "Ostrell");
  EXPECT_EQ(f["SYSLOG_FACILITY"], "1");
  // The second datagram is already the info entry, which shows that the debug line between the two
  // was never sent.
  f = journalFields(journal.recv());
  EXPECT_EQ(f["PRIORITY"], "6");
  EXPECT_EQ(f["MESSAGE"], "two\\nlines");
  EXPECT_FALSE(journal.pending());
  (*l)->shutdownAll();
  // Once the journal takes the entries, the log file is not even created.
  EXPECT_FALSE(std::filesystem::exists(places.logFiles[0]));
}

TEST(Journal, LargeEntryGoesThroughSealedMemfd) {
  TempDir d;
  auto places = placesIn(d);
  DgramPeer journal(places.journalSocket);
  auto l = getLogAt(true, places);
  ASSERT_TRUE(l);
  // Four MiB is meant to be too much for one datagram, which forces the way through a descriptor.
  const std::string big(4 << 20, 'x');
  (*l)->error("{}", big);
  int fd = -1;
  std::string dgram = journal.recv(&fd);
  ASSERT_GE(fd, 0) << "no descriptor passed";
  EXPECT_TRUE(dgram.empty());
  // All three seals are needed so that the content can neither change nor move in size while the
  // receiver reads it. The mask lets further seals pass.
  EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::string content(static_cast<size_t>(st.st_size), '\0');
  // Sender and receiver share one file offset, which may stand at the end after writing. Reading
  // from offset 0 explicitly does not depend on it.
  ASSERT_EQ(::pread(fd, content.data(), content.size(), 0), st.st_size);
  ::close(fd);
  auto f = journalFields(content);
  EXPECT_EQ(f["MESSAGE"], big);
  EXPECT_EQ(f["PRIORITY"], "3");
  (*l)->shutdownAll();
}

TEST(Journal, VanishedJournalDoesNotDisturbCaller) {
  TempDir d;
  auto places = placesIn(d);
  auto journal = std::make_unique<DgramPeer>(places.journalSocket);
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  // Closing a Unix socket leaves its name in the file system, so the file is removed separately.
  // There are no checks after this: the test passes if the calls return, including the one made
  // after shutdown.
  journal.reset();
  std::filesystem::remove(places.journalSocket);
  (*l)->error("nobody listens");
  (*l)->shutdownAll();
  (*l)->error("after shutdown");
}

TEST(Syslog, TraditionalLocalLines) {
  TempDir d;
  auto places = placesIn(d);
  DgramPeer syslog(places.syslogSocket);
  ASSERT_TRUE(syslog.bound());
  auto l = getLogAt(true, places);
  ASSERT_TRUE(l);
  (*l)->info("main: Ostrell version {}", "v1");
  (*l)->debug("dbg");
  (*l)->error("multi\nline");
  const std::string pid = std::to_string(::getpid());
  // Days below ten are padded with a space, as in "Jan  5". The last group [^]* takes any
  // character, line feeds included, so an unescaped one would show up in the comparison and not as
  // a failed match.
  const std::regex form(R"(<(\d+)>[A-Z][a-z]{2} [ 1-3]\d \d{2}:\d{2}:\d{2} Ostrell\[(\d+)\]: ([^]*))");
  // The number is facility times eight plus severity. With facility 1, info (6) gives 14, debug
  // (7) gives 15 and error (3) gives 11.
  static const struct {
    const char* pri;
    const char* text;
  } want[] = {{"14", "main: Ostrell version v1"}, {"15", "dbg"}, {"11", "multi\\nline"}};
  for (const auto& w : want) {
    std::string got = syslog.recv();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, form)) << got;
    EXPECT_EQ(m[1], w.pri);
    EXPECT_EQ(m[2], pid);
    EXPECT_EQ(m[3], w.text);
  }
  (*l)->shutdownAll();
}

// What a check printed reaches the journal and syslog, which end on a
// terminal too (journalctl -a, tail -f), with the controls escaped.
TEST(Journal, AndSyslogGetTextThatWouldActOnATerminalEscaped) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
  // and the 2 of "2J" would become part of it.
  const std::string painted =
      "gave:\n\x1b]0;t\x07\tOK\xc2\x9b"
      "2J";
  const std::string want = "gave:\\n\\x1b]0;t\\a\tOK\\u009b2J";
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "syslog");
    TempDir d;
    auto places = placesIn(d);
    // Only one of the two sockets is bound, and that alone decides which target the logger picks.
    DgramPeer peer(journal ? places.journalSocket : places.syslogSocket);
    ASSERT_TRUE(peer.bound());
    auto l = getLogAt(false, places);
    ASSERT_TRUE(l);
    (*l)->warning("{}", painted);
    const std::string got = peer.recv();
    if (journal)
      EXPECT_EQ(journalFields(got)["MESSAGE"], want);
    else
      EXPECT_TRUE(got.ends_with("]: " + want)) << got;
    (*l)->shutdownAll();
  }
}

TEST(Syslog, RegularFileAtDevLogIsNotSyslog) {
  TempDir d;
  auto places = placesIn(d);
  { std::ofstream(places.syslogSocket) << ""; }
  // The path exists but is no socket, so it is passed over without an error and the log file is
  // used.
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  (*l)->info("into the file");
  (*l)->shutdownAll();
  EXPECT_NE(readAll(places.logFiles[0]).find("into the file"), std::string::npos);
}

TEST(GetLog, Errors) {
  TempDir d;
  {
    // Status of the syslog path unreadable: building the logger fails.
    auto places = placesIn(d);
    { std::ofstream(d.sub("plain")) << ""; }
    // The parent is a plain file, so the status call fails with "not a directory". That is treated
    // unlike a path that simply does not exist, which the other tests show to be no error.
    places.syslogSocket = d.sub("plain/dev-log");
    auto l = getLogAt(false, places);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().msg, "stat " + places.syslogSocket + ": not a directory");
  }
  {
    // Something at /dev/log that takes no connection: set-up fails.
    auto places = placesIn(d);
    std::filesystem::create_directories(places.syslogSocket);
    auto l = getLogAt(false, places);
    ASSERT_FALSE(l);
    // Only the beginning is compared; the reason after the last colon comes from the system and is
    // left open.
    EXPECT_EQ(l.error().msg.rfind("error on Setup for logger default; follows (may be out of order):\ndial unix " +
                                      places.syslogSocket + ": ",
                                  0),
              0u)
        << l.error().msg;
  }
}

TEST(GetLog, ConcurrentLinesStayWhole) {
  TempDir d;
  auto places = placesIn(d);
  auto l = getLogAt(false, places);
  ASSERT_TRUE(l);
  std::vector<std::thread> ts;
  // Each thread gets its own copy of t, since the loop variable goes on changing, and a letter of
  // its own: thread 2 fills its lines with 'c'.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*l)->info("thread {} line {} {}", t, i, std::string(100, 'a' + t));
    });
  // All writers must be done before shutdown, or late lines would be missing from the count of 4
  // times 200.
  for (auto& t : ts) t.join();
  (*l)->shutdownAll();
  auto got = lines(readAll(places.logFiles[0]));
  ASSERT_EQ(got.size(), 800u);
  // The back reference asks for 99 more of the captured letter, 100 in all. A line with another
  // thread's text mixed in breaks the run and fails to match.
  const std::regex whole(R"(.* Ostrell \[INFO\] thread (\d) line \d+ ([a-d])\2{99})");
  for (const auto& g : got) EXPECT_TRUE(std::regex_match(g, whole)) << g;
}

}  // namespace
}  // namespace ostrell::log
