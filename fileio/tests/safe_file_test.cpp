// SPDX-License-Identifier: LGPL-2.1-or-later
#include "safe_file.h"
#include "replace_file.h"
#include "system_error.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "support/case_names.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace fileio {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

using testsupport::readText;
using testsupport::writeText;

struct stat statOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// Runs body in a child process, as user nobody when asked; returns its wait
// status. The child never returns into the test framework.
int inChild(const std::function<int()> &body, bool asNobody = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A fresh folder that user nobody can look into, removed afterwards.
class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0); }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // The names in the folder: after any save, only the files the test made.
  std::set<std::string> names(const std::string &folder = "") const {
    std::set<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder.empty() ? dir_ : folder)) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }

  testsupport::ScratchDir scratch_;
  const std::string &dir_ = scratch_.path();
};

bool isRoot() {
  return ::geteuid() == 0;
}

#define NEEDS_ROOT() \
  if (!isRoot()) GTEST_SKIP() << "only root can give a file to another user"

// --- links another user planted ---

struct LinkCase {
  const char *what;
  mode_t folderMode;
  uid_t folderOwner;
  uid_t linkOwner;      // kNobody, or 0 for the caller (root)
  uid_t targetOwner;    // of the folder the link leads to
  const char *reached;  // the path looked at, below the folder
  const char *refused;  // the link named, below the folder; nullptr: followed
};

std::ostream &operator<<(std::ostream &out, const LinkCase &c) {
  return out << c.what;
}

class PlantedLinkTest : public SafeFileTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLinkTest, FollowsOnlyLinksOfTheCallerRootOrTheTargetsOwner) {
  NEEDS_ROOT();
  const LinkCase &c = GetParam();
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
  ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
  ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("real").c_str(), c.targetOwner, c.targetOwner), 0);
  writeText(path("real/file"), "x");
  ASSERT_EQ(::symlink(path("real").c_str(), (shared + "/link").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/link").c_str(), c.linkOwner, c.linkOwner), 0);
  // The caller's own link, outside the shared folder, pointing into it.
  ASSERT_EQ(::symlink("shared/link", path("mine").c_str()), 0);

  std::string link;
  EXPECT_EQ(plantedLink(path(c.reached), &link), c.refused != nullptr);
  EXPECT_EQ(link, c.refused != nullptr ? path(c.refused) : "");
  // Relative paths name the link as reached.
  const fs::path start = fs::current_path();
  fs::current_path(dir_);
  link.clear();
  EXPECT_EQ(plantedLink(c.reached, &link), c.refused != nullptr);
  EXPECT_EQ(link, c.refused != nullptr ? c.refused : "");
  fs::current_path(start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinkTest,
    ::testing::Values(LinkCase{"another user's link in a sticky world-writable folder", 01777, 0,
                               kNobody, kNobody, "shared/link", "shared/link"},
                      LinkCase{"through it to a file", 01777, 0, kNobody, kNobody,
                               "shared/link/file", "shared/link"},
                      LinkCase{"through own link that leads to it", 01777, 0, kNobody, 0,
                               "mine/file", "shared/link"},
                      LinkCase{"after ..", 01777, 0, kNobody, 0, "real/../shared/link/file",
                               "real/../shared/link"},
                      LinkCase{"own link", 01777, 0, 0, kNobody, "shared/link/file", nullptr},
                      LinkCase{"the folder owner's link to their own file", 01777, kNobody, kNobody,
                               kNobody, "shared/link/file", nullptr},
                      LinkCase{"the folder owner's link to the caller's file", 01777, kNobody,
                               kNobody, 0, "shared/link/file", "shared/link"},
                      LinkCase{"folder not sticky, a link to its owner's file", 0777, 0, kNobody,
                               kNobody, "shared/link/file", nullptr},
                      LinkCase{"folder not sticky, another user's link to the caller's file", 0777,
                               0, kNobody, 0, "shared/link/file", "shared/link"},
                      LinkCase{"folder not world writable, a link to its owner's file", 01775, 0,
                               kNobody, kNobody, "shared/link/file", nullptr},
                      LinkCase{"the user's own folder, the user's link to the caller's file", 0755,
                               kNobody, kNobody, 0, "shared/link/file", "shared/link"},
                      LinkCase{"root's link to another user's file", 0755, kNobody, 0, kNobody,
                               "shared/link/file", nullptr},
                      LinkCase{"no link on the way", 01777, 0, kNobody, 0, "real/file", nullptr},
                      LinkCase{"missing file beside the link", 01777, 0, kNobody, 0, "shared/none",
                               nullptr}),
    testsupport::ByWhat());

TEST_F(SafeFileTest, AnotherUsersLinkThatLeadsNowhereIsNotFollowed) {
  NEEDS_ROOT();
  ASSERT_EQ(::symlink(path("nothing").c_str(), path("theirs").c_str()), 0);
  ASSERT_EQ(::lchown(path("theirs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::symlink(path("nothing").c_str(), path("mine").c_str()), 0);
  EXPECT_TRUE(plantedLink(path("theirs")));
  EXPECT_FALSE(plantedLink(path("mine")));
}

// --- opening a regular file ---

struct OpenCase {
  const char *what;
  std::function<std::string(const std::string &dir)> make;  // returns the path to open
  int flags;
  const char *why;  // nullptr: opens
};

std::ostream &operator<<(std::ostream &out, const OpenCase &c) {
  return out << c.what;
}

class OpenRegularTest : public SafeFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRegularTest, OpensRegularFilesOnlyAndNeverBlocks) {
  const OpenCase &c = GetParam();
  const std::string target = c.make(dir_);
  std::string why;
  Fd fd = openRegular(target, c.flags, why);
  if (c.why == nullptr) {
    ASSERT_TRUE(fd.valid()) << why;
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(S_ISREG(statOf(target).st_mode));
  } else {
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(why, c.why);
  }
}

std::string fifo(const std::string &dir) {
  const std::string p = dir + "/fifo";
  EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRegularTest,
    ::testing::Values(OpenCase{"regular file",
                               [](const std::string &dir) {
                                 writeText(dir + "/f", "x");
                                 return dir + "/f";
                               },
                               O_RDONLY, nullptr},
                      OpenCase{"new file", [](const std::string &dir) { return dir + "/new"; },
                               O_WRONLY | O_CREAT | O_APPEND, nullptr},
                      OpenCase{"fifo for reading", fifo, O_RDONLY, "not a regular file"},
                      OpenCase{"fifo for writing with no reader", fifo,
                               O_WRONLY | O_APPEND | O_CREAT, "not a regular file"},
                      OpenCase{"device",
                               [](const std::string &) { return std::string("/dev/null"); },
                               O_WRONLY, "not a regular file"},
                      OpenCase{"folder", [](const std::string &dir) { return dir; }, O_RDONLY,
                               "not a regular file"},
                      OpenCase{"missing", [](const std::string &dir) { return dir + "/none"; },
                               O_RDONLY, "No such file or directory"}),
    testsupport::ByWhat());

TEST_F(SafeFileTest, OpenRefusesAPlantedLinkAndCreatesNothingThroughIt) {
  NEEDS_ROOT();
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(path("victim").c_str(), (shared + "/trace").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/trace").c_str(), kNobody, kNobody), 0);
  std::string why;
  EXPECT_FALSE(openRegular(shared + "/trace", O_WRONLY | O_CREAT | O_APPEND, why).valid());
  EXPECT_EQ(why, linkRefusal(shared + "/trace"));
  EXPECT_FALSE(fs::exists(path("victim")));
}

// --- streams the user names: FIFOs and devices ---

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The program at the FIFO's other end. It is there from the start, or it
// comes once the open has said that it waits (or after 5 s, so that an open
// that never says so fails the test instead of hanging it).
class FifoPeer {
 public:
  FifoPeer(std::string path, int flags, bool fromTheStart) : path_(std::move(path)) {
    if (fromTheStart) come();
    thread_ = std::thread([this, flags] {
      said_.get_future().wait_for(std::chrono::seconds(5));
      const int fd = ::open(path_.c_str(), flags | O_CLOEXEC);
      if ((flags & O_ACCMODE) == O_WRONLY) {
        (void)writeAll(fd, "BASEADDRESS=300\r\n");
      } else {
        received_ = readAll(fd);
      }
      ::close(fd);
    });
  }
  ~FifoPeer() { join(); }
  FifoPeer(const FifoPeer &) = delete;
  FifoPeer &operator=(const FifoPeer &) = delete;

  // The open's waiting(): counted, and the peer comes.
  std::function<void()> waiting() {
    return [this] {
      ++waits_;
      come();
    };
  }
  int waits() const { return waits_; }
  const std::string &received() {
    join();
    return received_;
  }

 private:
  void come() {
    if (came_) return;
    came_ = true;
    said_.set_value();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string path_;
  std::promise<void> said_;
  bool came_ = false;
  int waits_ = 0;
  std::string received_;
  std::thread thread_;
};

struct StreamCase {
  const char *what;
  int flags;           // how the stream is opened
  bool peerFromStart;  // the other end is there before the open
  int waits;           // how often the open says it waits
};

std::ostream &operator<<(std::ostream &out, const StreamCase &c) {
  return out << c.what;
}

class OpenStreamTest : public SafeFileTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(OpenStreamTest, FifoWaitsForItsOtherEndAndSaysSoOnlyWhenItIsLate) {
  const StreamCase &c = GetParam();
  const std::string name = fifo(dir_);
  const bool reading = (c.flags & O_ACCMODE) == O_RDONLY;
  FifoPeer peer(name, reading ? O_WRONLY : O_RDONLY, c.peerFromStart);
  Fd fd = openStream(name, c.flags, std::chrono::milliseconds(c.peerFromStart ? 5000 : 50),
                     peer.waiting());
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "a blocking stream";
  if (reading) {
    EXPECT_EQ(readAll(fd.get()), "BASEADDRESS=300\r\n");
  } else {
    ASSERT_TRUE(writeAll(fd.get(), "BASEADDRESS=300\r\n"));
    ASSERT_TRUE(fd.close());
    EXPECT_EQ(peer.received(), "BASEADDRESS=300\r\n");
  }
  EXPECT_EQ(peer.waits(), c.waits);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenStreamTest,
                         ::testing::Values(StreamCase{"reading, writer there", O_RDONLY, true, 0},
                                           StreamCase{"reading, writer late", O_RDONLY, false, 1},
                                           StreamCase{"writing, reader there", O_WRONLY, true, 0},
                                           StreamCase{"writing, reader late", O_WRONLY, false, 1}),
                         testsupport::ByWhat());

TEST_F(SafeFileTest, OpenStreamReadsFilesAndDevicesWithoutWaiting) {
  writeText(path("board.cfg"), "x");
  int waits = 0;
  const auto waiting = [&waits] { ++waits; };
  Fd file = openStream(path("board.cfg"), O_RDONLY, std::chrono::milliseconds(50), waiting);
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(readAll(file.get()), "x");
  Fd device = openStream("/dev/null", O_WRONLY, std::chrono::milliseconds(50), waiting);
  ASSERT_TRUE(device.valid());
  EXPECT_EQ(::fcntl(device.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(openStream(path("none"), O_RDONLY, std::chrono::milliseconds(50), waiting).valid());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(waits, 0);
}

TEST_F(SafeFileTest, OpenStreamRefusesAPlantedLink) {
  NEEDS_ROOT();
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  writeText(path("victim"), "secret");
  ASSERT_EQ(::symlink(path("victim").c_str(), (shared + "/x.cfg").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/x.cfg").c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(
      openStream(shared + "/x.cfg", O_RDONLY, std::chrono::milliseconds(50), [] {}).valid());
  EXPECT_EQ(errno, EACCES);
}

// --- replacing a file ---

const std::string kOld = "old text\n";
const std::string kNew = "new text, longer than the old\n";

bool save(const std::string &target, const std::string &text, std::string &why,
          InPlace *inPlace = nullptr) {
  return replaceFile(target, text, Sync::toDisk, why, inPlace);
}

TEST_F(SafeFileTest, ReplacesByRenameKeepingTheMode) {
  for (mode_t mode : {0600, 0640, 0444, 0755}) {
    SCOPED_TRACE(mode);
    const std::string target = path("file");
    writeText(target, kOld);
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    const ino_t before = statOf(target).st_ino;
    std::string why;
    InPlace inPlace = InPlace::hardLinks;
    ASSERT_TRUE(save(target, kNew, why, &inPlace)) << why;
    EXPECT_EQ(inPlace, InPlace::no);
    EXPECT_EQ(readText(target), kNew);
    EXPECT_EQ(statOf(target).st_mode & 07777, mode);
    EXPECT_NE(statOf(target).st_ino, before);  // a new file took the old one's place
    EXPECT_EQ(names(), std::set<std::string>{"file"});
    fs::remove(target);
  }
}

TEST_F(SafeFileTest, NewFileGetsWhatTheUmaskAllows) {
  const mode_t previous = ::umask(027);
  std::string why;
  const bool saved = save(path("new"), kNew, why);
  ::umask(previous);
  ASSERT_TRUE(saved) << why;
  EXPECT_EQ(readText(path("new")), kNew);
  EXPECT_EQ(statOf(path("new")).st_mode & 07777, 0640);
}

TEST_F(SafeFileTest, RootSavingAnotherUsersFileKeepsItsOwnerAndGroup) {
  NEEDS_ROOT();
  const std::string target = path("theirs");
  writeText(target, kOld);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::string why;
  ASSERT_TRUE(save(target, kNew, why)) << why;
  const struct stat st = statOf(target);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(readText(target), kNew);
}

TEST_F(SafeFileTest, FileInASetGroupIdFolderKeepsItsOwnGroup) {
  NEEDS_ROOT();
  // New files in the folder get the folder's group, the temporary one too.
  const std::string folder = path("project");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 0, kNobody), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
  const std::string target = folder + "/file";
  writeText(target, kOld);
  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
  std::string why;
  ASSERT_TRUE(save(target, kNew, why)) << why;
  EXPECT_EQ(statOf(target).st_gid, 0U);
  EXPECT_EQ(readText(target), kNew);
}

TEST_F(SafeFileTest, HardLinkedFileIsWrittenInPlace) {
  const std::string target = path("file");
  writeText(target, kOld + kOld + kOld);  // longer than the new text: the rest is cut
  ASSERT_EQ(::link(target.c_str(), path("other name").c_str()), 0);
  std::string why;
  InPlace inPlace = InPlace::no;
  ASSERT_TRUE(save(target, kNew, why, &inPlace)) << why;
  EXPECT_EQ(inPlace, InPlace::hardLinks);
  EXPECT_EQ(readText(target), kNew);
  EXPECT_EQ(readText(path("other name")), kNew);
  EXPECT_EQ(statOf(target).st_nlink, 2U);
  EXPECT_EQ(names(), (std::set<std::string>{"file", "other name"}));
}

TEST_F(SafeFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  ASSERT_EQ(::mkdir(path("elsewhere").c_str(), 0755), 0);
  writeText(path("elsewhere/file"), kOld);
  ASSERT_EQ(::symlink("elsewhere/file", path("link").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere/new", path("dangling").c_str()), 0);
  std::string why;
  ASSERT_TRUE(save(path("link"), kNew, why)) << why;
  ASSERT_TRUE(save(path("dangling"), kOld, why)) << why;
  EXPECT_TRUE(S_ISLNK(statOf(path("link")).st_mode));
  EXPECT_EQ(readText(path("elsewhere/file")), kNew);
  EXPECT_TRUE(S_ISLNK(statOf(path("dangling")).st_mode));
  EXPECT_EQ(readText(path("elsewhere/new")), kOld);
  EXPECT_EQ(names(path("elsewhere")), (std::set<std::string>{"file", "new"}));
}

TEST_F(SafeFileTest, PlantedLinkIsNotFollowedAndItsTargetStaysUntouched) {
  NEEDS_ROOT();
  const std::string shared = path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  writeText(path("victim"), kOld);
  ASSERT_EQ(::symlink(path("victim").c_str(), (shared + "/x.cfg").c_str()), 0);
  ASSERT_EQ(::lchown((shared + "/x.cfg").c_str(), kNobody, kNobody), 0);
  std::string why;
  EXPECT_FALSE(save(shared + "/x.cfg", kNew, why));
  EXPECT_EQ(why, linkRefusal(shared + "/x.cfg"));
  EXPECT_EQ(readText(path("victim")), kOld);
  EXPECT_TRUE(S_ISLNK(statOf(shared + "/x.cfg").st_mode));
}

struct FailureCase {
  const char *what;
  const char *target;
  const char *why;
};

std::ostream &operator<<(std::ostream &out, const FailureCase &c) {
  return out << c.what;
}

class ReplaceFailureTest : public SafeFileTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReplaceFailureTest, SaysWhyAndLeavesTheFolderAsItWas) {
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  writeText(path("file"), kOld);
  const auto before = names();
  std::string why;
  EXPECT_FALSE(save(path(GetParam().target), kNew, why));
  EXPECT_EQ(why, GetParam().why);
  EXPECT_EQ(names(), before);
  EXPECT_EQ(readText(path("file")), kOld);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFailureTest,
    ::testing::Values(FailureCase{"over a folder", "folder", "not a regular file"},
                      FailureCase{"missing folder", "none/file", "No such file or directory"},
                      FailureCase{"under a file", "file/file", "Not a directory"}),
    testsupport::ByWhat());

// Saved by user nobody, whom the file system holds to its permissions: in
// place for the reason expected, the same file, nothing left beside it.
void expectSavedInPlaceByNobody(const std::string &target, InPlace expected) {
  const ino_t before = statOf(target).st_ino;
  const int status = inChild(
      [&] {
        std::string why;
        InPlace inPlace = InPlace::no;
        if (!save(target, kNew, why, &inPlace)) return 1;
        return inPlace == expected ? 0 : 2;
      },
      true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText(target), kNew);
  EXPECT_EQ(statOf(target).st_ino, before);
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(fs::path(target).parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"file"});
}

TEST_F(SafeFileTest, FileWritableInAFolderThatIsNotIsWrittenInPlace) {
  NEEDS_ROOT();
  const std::string target = path("file");
  writeText(target, kOld);
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  expectSavedInPlaceByNobody(target, InPlace::folderShut);
}

TEST_F(SafeFileTest, FileWhoseOwnerCannotBeKeptIsWrittenInPlace) {
  NEEDS_ROOT();
  // root's file, writable by all, in a folder user nobody may write.
  const std::string folder = path("open");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string target = folder + "/file";
  writeText(target, kOld);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  expectSavedInPlaceByNobody(target, InPlace::ownerNotKept);
  EXPECT_EQ(statOf(target).st_uid, 0U);
  EXPECT_EQ(statOf(target).st_mode & 07777, 0666);
}

TEST_F(SafeFileTest, FileSizeLimitFailsTheSaveInsteadOfKillingTheProcess) {
  const std::string target = path("file");
  writeText(target, kOld);
  const int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit limit = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    std::string why;
    if (save(target, std::string(1000, 'x'), why)) return 3;
    return why == std::strerror(EFBIG) ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText(target), kOld);
  EXPECT_EQ(names(), std::set<std::string>{"file"});
}

// --- saves that cannot finish ---

enum class Route { rename, hardLink, ownerNotKept, folderShut };
enum class Fault { fileSizeLimit, fullDisk };

struct UnfinishedCase {
  const char *what;
  Route route;
  Fault fault;
};

std::ostream &operator<<(std::ostream &out, const UnfinishedCase &c) {
  return out << c.what;
}

class UnfinishedSaveTest : public SafeFileTest,
                           public ::testing::WithParamInterface<UnfinishedCase> {};

// The old text fits one page of the disk; the new one needs three more.
const std::string kOldPage = std::string(1000, 'o') + "\n";
const std::string kLonger = std::string(12 << 10, 'n');
constexpr rlim_t kLimit = 4096;

TEST_P(UnfinishedSaveTest, LeavesTheOldFileByteForByte) {
  const UnfinishedCase &c = GetParam();
  const bool byNobody = c.route == Route::ownerNotKept || c.route == Route::folderShut;
  if (byNobody || c.fault == Fault::fullDisk) {
    NEEDS_ROOT();
  }
  const std::string folder = path("disk");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::optional<testsupport::SmallDisk> disk;
  if (c.fault == Fault::fullDisk) {
    disk.emplace(folder, 16 << 10);
    if (disk->kind() != testsupport::SmallDisk::Kind::kTmpfs) GTEST_SKIP() << "no tmpfs here";
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // a tmpfs starts as 1777
  const std::string target = folder + "/file";
  writeText(target, kOldPage);
  switch (c.route) {
    case Route::rename:
      break;
    case Route::hardLink:
      ASSERT_EQ(::link(target.c_str(), (folder + "/other name").c_str()), 0);
      break;
    case Route::ownerNotKept:  // root's file, in a folder nobody may write
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
      break;
    case Route::folderShut:  // nobody's file, in root's folder
      ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
      break;
  }
  if (disk) {
    // Filled to the last page: the old file's own page is all there is.
    Fd filler(::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (writeAll(filler.get(), block)) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  const auto before = names(folder);
  const int error = c.fault == Fault::fullDisk ? ENOSPC : EFBIG;
  const int status = inChild(
      [&] {
        if (c.fault == Fault::fileSizeLimit) {
          ::signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it
          const struct rlimit limit = {kLimit, kLimit};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        }
        std::string why;
        if (save(target, kLonger, why)) return 3;
        return why == std::strerror(error) ? 0 : 4;
      },
      byNobody);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readText(target), kOldPage);
  EXPECT_EQ(names(folder), before);
  if (c.route == Route::hardLink) {
    EXPECT_EQ(readText(folder + "/other name"), kOldPage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfinishedSaveTest,
    ::testing::Values(
        UnfinishedCase{"by rename past a file size limit", Route::rename, Fault::fileSizeLimit},
        UnfinishedCase{"by rename on a full disk", Route::rename, Fault::fullDisk},
        UnfinishedCase{"hard link past a file size limit", Route::hardLink, Fault::fileSizeLimit},
        UnfinishedCase{"hard link on a full disk", Route::hardLink, Fault::fullDisk},
        UnfinishedCase{"owner not kept past a file size limit", Route::ownerNotKept,
                       Fault::fileSizeLimit},
        UnfinishedCase{"owner not kept on a full disk", Route::ownerNotKept, Fault::fullDisk},
        UnfinishedCase{"folder not writable past a file size limit", Route::folderShut,
                       Fault::fileSizeLimit},
        UnfinishedCase{"folder not writable on a full disk", Route::folderShut, Fault::fullDisk}),
    testsupport::ByWhat());

// --- signals during a save ---

// Whether process pid has a file open in folder: a save's new file, named or
// not yet ("/folder/#12345 (deleted)").
bool savingInto(pid_t pid, const std::string &folder) {
  std::error_code error;
  for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (fs::read_symlink(fd.path(), error).string().starts_with(folder + "/")) return true;
  }
  return false;
}

// Starts child() in a process of its own and sends it SIGTERM as soon as it
// has a file open in folder; its wait status, or nullopt when it ended
// before it could be signalled.
std::optional<int> terminatedWhileSaving(const std::string &folder,
                                         const std::function<int()> &child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (savingInto(pid, folder)) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

enum class Receiver { defaultAction, ownHandler, signalfd };

struct TerminationCase {
  const char *what;
  bool unnamed;       // the file system makes unnamed temporary files
  bool secondThread;  // the save runs on a thread besides the main one
  Receiver receiver;
};

std::ostream &operator<<(std::ostream &out, const TerminationCase &c) {
  return out << c.what;
}

class TerminationTest : public SafeFileTest,
                        public ::testing::WithParamInterface<TerminationCase> {};

constexpr int kHandled = 7;     // the program's own handler ran
constexpr int kReadFromFd = 9;  // the signal reached the program's signalfd

TEST_P(TerminationTest, TerminationDuringASaveWaitsUntilTheFileIsWhole) {
  const TerminationCase &c = GetParam();
  const std::string target = path("big");
  writeText(target, kOld);
  // Large enough, and synced, for the save to be caught in the middle.
  const std::string text(16 << 20, 'n');
  const auto child = [&]() -> int {
    if (!c.unnamed && !testsupport::withoutUnnamedFiles()) return 90;
    sigset_t terminate;
    ::sigemptyset(&terminate);
    ::sigaddset(&terminate, SIGTERM);
    int fd = -1;
    if (c.receiver == Receiver::ownHandler) {
      ::signal(SIGTERM, [](int) { ::_exit(kHandled); });
    } else if (c.receiver == Receiver::signalfd) {
      // Blocked before the second thread starts, so in every thread.
      ::pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
      fd = ::signalfd(-1, &terminate, SFD_CLOEXEC);
    } else {
      ::signal(SIGTERM, SIG_DFL);
    }
    auto saveIt = [&] {
      std::string why;
      return save(target, text, why) ? 0 : 1;
    };
    if (!c.secondThread) return saveIt();
    int saved = 2;
    std::thread saver([&] { saved = saveIt(); });
    if (c.receiver == Receiver::signalfd) {
      pollfd ready{fd, POLLIN, 0};
      const bool signalled = ::poll(&ready, 1, 10'000) == 1;
      saver.join();
      return signalled ? kReadFromFd : saved;
    }
    saver.join();
    return saved;
  };
  const std::optional<int> status = terminatedWhileSaving(dir_, child);
  ASSERT_TRUE(status) << "the save ended before it could be signalled";
  switch (c.receiver) {
    case Receiver::defaultAction:
      ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
      EXPECT_EQ(WTERMSIG(*status), SIGTERM);
      break;
    case Receiver::ownHandler:
      ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status);
      EXPECT_EQ(WEXITSTATUS(*status), kHandled);
      break;
    case Receiver::signalfd:
      ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status);
      EXPECT_EQ(WEXITSTATUS(*status), kReadFromFd);
      break;
  }
  EXPECT_EQ(names(), std::set<std::string>{"big"});
  EXPECT_EQ(fs::file_size(target), text.size());
  EXPECT_TRUE(readText(target) == text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminationTest,
    ::testing::Values(TerminationCase{"unnamed file saved by the only thread", true, false,
                                      Receiver::defaultAction},
                      TerminationCase{"unnamed file saved by a second thread", true, true,
                                      Receiver::defaultAction},
                      TerminationCase{"named file saved by the only thread", false, false,
                                      Receiver::defaultAction},
                      TerminationCase{"named file saved by a second thread", false, true,
                                      Receiver::defaultAction},
                      TerminationCase{
                          "named file saved by a second thread, the programs own handler", false,
                          true, Receiver::ownHandler},
                      TerminationCase{"named file saved by a second thread, a signalfd", false,
                                      true, Receiver::signalfd}),
    testsupport::ByWhat());

TEST_F(SafeFileTest, KillDuringASaveLeavesTheOldFileOrTheNewAndNothingElse) {
  // SIGKILL cannot be held back: only a file with no name until the rename
  // leaves nothing behind.
  const std::string target = path("big");
  writeText(target, kOld);
  const std::string text(16 << 20, 'n');
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string why;
    ::_exit(save(target, text, why) ? 0 : 1);
  }
  int status = 0;
  bool caught = false;
  while (!caught && ::waitpid(pid, &status, WNOHANG) == 0) {
    caught = savingInto(pid, dir_);
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (caught) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(caught) << "the save ended before it could be killed";
  EXPECT_EQ(names(), std::set<std::string>{"big"});
  const std::string now = readText(target);
  EXPECT_TRUE(now == kOld || now == text) << now.size() << " bytes";
}

// --- what a killed save left ---

// Saves kNew over dir/name in a child killed by SIGKILL as it enters the
// rename (traced, it stops there): what a kill between the link of the new
// file and its rename leaves. Returns the name the copy was left under.
std::string leaveCopy(const std::string &dir, const std::string &name) {
  const auto before = fs::directory_iterator(dir);
  std::set<std::string> old;
  for (const auto &entry : before) old.insert(entry.path().filename().string());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    std::string why;
    ::_exit(replaceFile(dir + "/" + name, kNew, Sync::none, why) ? 0 : 2);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  for (int signal = 0;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0) break;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    __ptrace_syscall_info info{};
    if (signal == 0 && ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
        info.op == PTRACE_SYSCALL_INFO_ENTRY &&
        (info.entry.nr == SYS_rename || info.entry.nr == SYS_renameat ||
         info.entry.nr == SYS_renameat2)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  EXPECT_TRUE(WIFSIGNALED(status)) << "the save ended before its rename";
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string found = entry.path().filename().string();
    if (!old.contains(found)) return found;
  }
  ADD_FAILURE() << "no copy left";
  return "";
}

struct LeftCase {
  const char *what;
  std::function<std::string(const std::string &dir)> make;  // returns the name looked at
  bool removed;
};

std::ostream &operator<<(std::ostream &out, const LeftCase &c) {
  return out << c.what;
}

class LeftCopyTest : public SafeFileTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftCopyTest, OnlyTheNewFileOfAKilledSaveIsRemoved) {
  const LeftCase &c = GetParam();
  writeText(path("boards.json"), kOld);
  const std::string name = c.make(dir_);
  ASSERT_TRUE(fs::exists(path(name))) << name;
  EXPECT_EQ(removeLeftCopies(path("boards.json")), c.removed ? 1 : 0);
  EXPECT_EQ(fs::exists(path(name)), !c.removed);
  EXPECT_EQ(readText(path("boards.json")), kOld);
}

// The user's copy of a file, with its times (cp -p).
void copyWithTimes(const std::string &from, const std::string &to) {
  writeText(to, readText(from));
  const struct stat st = statOf(from);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftCopyTest,
    ::testing::Values(
        LeftCase{"a killed save's new file",
                 [](const std::string &dir) { return leaveCopy(dir, "boards.json"); }, true},
        LeftCase{"the user's file under such a name",
                 [](const std::string &dir) {
                   writeText(dir + "/boards.json.backup", kNew);
                   return std::string("boards.json.backup");
                 },
                 false},
        LeftCase{"the file itself, saved, then renamed so",
                 [](const std::string &dir) {
                   std::string why;
                   EXPECT_TRUE(replaceFile(dir + "/boards.json", kNew, Sync::none, why)) << why;
                   EXPECT_EQ(::rename((dir + "/boards.json").c_str(),
                                      (dir + "/boards.json.backup").c_str()),
                             0);
                   writeText(dir + "/boards.json", kOld);
                   return std::string("boards.json.backup");
                 },
                 false},
        LeftCase{"the user's copy of a left file, times and all",
                 [](const std::string &dir) {
                   const std::string left = leaveCopy(dir, "boards.json");
                   copyWithTimes(dir + "/" + left, dir + "/boards.json.before");
                   fs::remove(dir + "/" + left);
                   return std::string("boards.json.before");
                 },
                 false},
        LeftCase{"a left file with a second name",
                 [](const std::string &dir) {
                   const std::string left = leaveCopy(dir, "boards.json");
                   EXPECT_EQ(::link((dir + "/" + left).c_str(), (dir + "/kept").c_str()), 0);
                   return left;
                 },
                 false},
        LeftCase{"another file's left copy",
                 [](const std::string &dir) {
                   writeText(dir + "/other.json", kOld);
                   return leaveCopy(dir, "other.json");
                 },
                 false},
        LeftCase{"a folder under a copy's name",
                 [](const std::string &dir) {
                   EXPECT_EQ(::mkdir((dir + "/boards.json.Ab12Cd").c_str(), 0755), 0);
                   return std::string("boards.json.Ab12Cd");
                 },
                 false}),
    testsupport::ByWhat());

TEST_F(SafeFileTest, AThirdUsersFileUnderACopysNameIsLeftAlone) {
  NEEDS_ROOT();
  writeText(path("boards.json"), kOld);
  const std::string left = leaveCopy(dir_, "boards.json");
  ASSERT_EQ(::chown(path(left).c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(removeLeftCopies(path("boards.json")), 0);
  EXPECT_TRUE(fs::exists(path(left)));
}

}  // namespace
}  // namespace fileio
