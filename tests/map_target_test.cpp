// Where a map may go, and what of the old file a new map keeps.

#include "mapdesc/map_target.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "quarnel/map_writer.h"
#include "tests/support/fault_env.h"
#include "tests/support/raster_image.h"
#include "tests/support/test_folder.h"
#include "tests/support/tiff_reader.h"

namespace korvane::quarnel {
namespace {

namespace fs = std::filesystem;
using namespace mapdesc;  // the targets and temporary names a map writer uses
using korvane::testing::TestFolder;

class MapTargetTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return folder_.file(name); }

  // A small map written to `path`; false with the text when it fails.
  ::testing::AssertionResult writeMap(const std::string& path, const MapOptions& options = {}) {
    const korvane::testing::Image image = korvane::testing::randomImage(20, 10, 1, 8);
    MapWriter writer;
    MapRequest request;
    request.path = path;
    request.pixelsPerLine = image.width;
    request.negatedLineCount = -image.height;
    request.bitsPerPixel = 8;
    std::vector<std::uint8_t> band(20 * 512, 0);
    for (int y = 0; y < image.height; ++y) {
      std::copy(image.pixel(0, y), image.pixel(0, y) + 20, band.begin() + y * 20);
    }
    if (!writer.create(request, options) || !writer.process(band.data(), 200, -512) ||
        !writer.close()) {
      return ::testing::AssertionFailure() << writer.error();
    }
    return ::testing::AssertionSuccess();
  }

  // What `work` says when run in a child that is the unprivileged user
  // nobody, a member of `groups` besides its own; "not run" when the child
  // could not become that user.
  static std::string asNobody(const std::function<std::string()>& work,
                              const std::vector<gid_t>& groups = {}) {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
          setuid(65534) != 0) {
        _exit(2);
      }
      const std::string text = work();
      [[maybe_unused]] const ssize_t wrote = write(report[1], text.data(), text.size());
      _exit(0);
    }
    close(report[1]);
    std::string text;
    char piece[1000];
    for (ssize_t got; (got = read(report[0], piece, sizeof piece)) > 0;) text.append(piece, got);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "not run";
  }

  static std::string refusal(const std::string& path) {
    MapTarget target;
    std::string error;
    return resolveMapTarget(path, &target, &error) ? "" : error;
  }

  TestFolder folder_{"map-target"};
};

TEST_F(MapTargetTest, WhatIsNotARegularFileIsRefusedAndLeftAsItIs) {
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
  const int socketFile = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", file("socket").c_str());
  ASSERT_EQ(bind(socketFile, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(file("folder"));
  fs::create_symlink("folder", file("to-folder"));
  fs::create_symlink("/dev/null", file("to-device"));
  const struct {
    std::string path;
    std::string text;
  } kCases[] = {
      {file("fifo"),
       "the map path '" + file("fifo") + "' is a FIFO, not a regular file; it is left as it is."},
      {file("socket"), "the map path '" + file("socket") +
                           "' is a socket, not a regular file; it is left as it is."},
      {file("folder"), "the map path '" + file("folder") +
                           "' is a folder, not a regular file; it is left as it is."},
      {file("folder/"),
       "the map path '" + file("folder/") + "' ends in '/', so it names a folder, not a file."},
      {file("to-folder"), "the map path '" + file("to-folder") + "' (through a link, '" +
                              folder_.path().string() +
                              "/folder') is a folder, not a regular file; it is left as it is."},
      {file("to-device"), "the map path '" + file("to-device") +
                              "' (through a link, '/dev/null') is a character device, not a "
                              "regular file; it is left as it is."},
      {file("missing/map.tif"),
       "cannot create the map file in '" + file("missing") + "': No such file or directory."},
      {file("fifo/map.tif"),
       "cannot look at the map path '" + file("fifo/map.tif") + "': Not a directory."},
      {file(std::string(256, 'n')), "the map's file name is 256 bytes long; its folder '" +
                                        folder_.path().string() + "' takes at most 255."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(refusal(c.path), c.text);
    MapWriter writer;
    MapRequest request;
    request.path = c.path;
    request.pixelsPerLine = 1;
    request.negatedLineCount = -1;
    request.bitsPerPixel = 8;
    EXPECT_FALSE(writer.create(request));
    EXPECT_EQ(writer.error(), c.text);
  }
  close(socketFile);
  EXPECT_TRUE(fs::is_fifo(file("fifo")));
  EXPECT_TRUE(fs::is_socket(file("socket")));
  EXPECT_TRUE(fs::is_directory(file("folder")));
  EXPECT_TRUE(fs::is_symlink(file("to-device")));
}

// A map is written through a link to the file the link names, in that
// file's folder; the link stays a link. A dangling link's target is made.
// A link in a chain is read from its own folder, not the first link's.
TEST_F(MapTargetTest, LinksAreFollowedAndKept) {
  fs::create_directory(file("real"));
  std::ofstream(file("real/old.tif")) << "old";
  fs::create_symlink("real/old.tif", file("link.tif"));
  fs::create_symlink("link.tif", file("link-to-link.tif"));
  fs::create_symlink("real/new.tif", file("dangling.tif"));
  fs::create_symlink("real/hop.tif", file("chain.tif"));
  fs::create_symlink("chained.tif", file("real/hop.tif"));
  std::ofstream(file("real/chained.tif")) << "old";
  for (const char* name : {"link.tif", "link-to-link.tif", "dangling.tif", "chain.tif"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(writeMap(file(name)));
    EXPECT_TRUE(fs::is_symlink(file(name)));
    EXPECT_EQ(korvane::testing::readTiff(file(name)).size(), 1u);
  }
  EXPECT_EQ(korvane::testing::readTiff(file("real/old.tif")).size(), 1u);
  EXPECT_EQ(korvane::testing::readTiff(file("real/new.tif")).size(), 1u);
  std::vector<std::string> real;
  for (const auto& entry : fs::directory_iterator(file("real"))) {
    real.push_back(entry.path().filename().string());
  }
  std::sort(real.begin(), real.end());
  EXPECT_EQ(real, (std::vector<std::string>{"chained.tif", "hop.tif", "new.tif", "old.tif"}));
  EXPECT_FALSE(fs::exists(file("chained.tif")));
}

// Whatever the name's length, the temporary name fits beside it.
TEST_F(MapTargetTest, LongNamesConvert) {
  for (const std::size_t length : {230, 240, 255}) {
    const std::string path = file(std::string(length - 4, 'm') + ".tif");
    ASSERT_TRUE(writeMap(path)) << length;
    EXPECT_TRUE(fs::exists(path));
  }
}

TEST_F(MapTargetTest, ReplacingAMapKeepsItsPermissionsAndOwner) {
  std::ofstream(file("private.tif")) << "old";
  fs::permissions(file("private.tif"), fs::perms::owner_read | fs::perms::owner_write);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file("private.tif").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(writeMap(file("private.tif")));
  struct stat kept;
  ASSERT_EQ(stat(file("private.tif").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0600u);
  if (root) {
    EXPECT_EQ(kept.st_uid, 65534u);
    EXPECT_EQ(kept.st_gid, 65534u);
  }
  // A new map is made as any new file is.
  const mode_t mask = umask(022);
  ASSERT_TRUE(writeMap(file("new.tif")));
  umask(mask);
  struct stat made;
  ASSERT_EQ(stat(file("new.tif").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0644u);
}

// Someone else's file in a sticky folder (as in /tmp) cannot be replaced:
// said at once, not after the work. Shown from a child process that gives
// up root, so only where the test runs as root.
TEST_F(MapTargetTest, SomeoneElsesFileInAStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(folder_.path(), fs::perms::all | fs::perms::sticky_bit);
  std::ofstream(file("theirs.tif")) << "old";
  EXPECT_EQ(asNobody([&] { return refusal(file("theirs.tif")) + "|" + refusal(file("mine.tif")); }),
            "cannot replace '" + file("theirs.tif") +
                "': it is someone else's file in a sticky folder.|");
}

// As a user who is not root (in a child that drops to nobody): a folder the
// user cannot write to is refused; the user's own file in a sticky folder
// is replaced, keeping its mode; a new map's mode follows the umask, with
// named temporaries too.
TEST_F(MapTargetTest, AsAUserWhoIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::create_directory(file("closed"));
  fs::create_directory(file("shared"));
  fs::permissions(file("shared"), fs::perms::all | fs::perms::sticky_bit);
  const auto work = [&] {
    std::string text = refusal(file("closed/map.tif")) + "|";
    const std::string mine = file("shared/mine.tif");
    std::ofstream(mine) << "old";
    chmod(mine.c_str(), 0604);
    struct stat after;
    text += std::string(writeMap(mine) ? "replaced" : "refused") + "|";
    text += stat(mine.c_str(), &after) == 0 && after.st_uid == 65534
                ? std::to_string(after.st_mode & 0777) + "|"
                : "gone|";
    umask(027);
    MapOptions named;
    named.namedTemporaries = true;
    for (const auto& [name, options] : {std::pair<const char*, MapOptions>{"shared/fresh.tif", {}},
                                        {"shared/named.tif", named}}) {
      text += writeMap(file(name), options) && stat(file(name).c_str(), &after) == 0
                  ? std::to_string(after.st_mode & 0777) + "|"
                  : "failed|";
    }
    return text;
  };
  EXPECT_EQ(asNobody(work), "cannot create the map file in '" + file("closed") +
                                "': Permission denied.|replaced|" + std::to_string(0604) + "|" +
                                std::to_string(0640) + "|" + std::to_string(0640) + "|");
  // No temporary file is left beside the maps.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(file("shared"))) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh.tif", "mine.tif", "named.tif"}));
}

// A user who is not root (a child that drops to nobody) replacing a map in
// a folder shared with a group keeps the map's group where the user is of
// it, whoever owned the old file; otherwise the map is the user's, as a new
// file would be.
TEST_F(MapTargetTest, AUserWhoIsNotRootKeepsTheGroupOfAReplacedMap) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const gid_t ours = 4242, theirs = 4243;
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    gid_t kept;
  } kCases[] = {
      {"root's map of our group", 0, ours, ours},
      {"our own map of our group", 65534, ours, ours},
      {"root's map of a group we are not of", 0, theirs, 65534},
  };
  fs::create_directory(file("shared"));
  fs::permissions(file("shared"), fs::perms::all);
  for (const auto& c : kCases) {
    std::ofstream(file(std::string("shared/") + c.name)) << "old";
    ASSERT_EQ(chown(file(std::string("shared/") + c.name).c_str(), c.owner, c.group), 0);
  }
  const auto work = [&] {
    std::string text;
    for (const auto& c : kCases) {
      const std::string path = file(std::string("shared/") + c.name);
      struct stat after;
      text += std::string(c.name) + ": " +
              (writeMap(path) && stat(path.c_str(), &after) == 0
                   ? std::to_string(after.st_uid) + ":" + std::to_string(after.st_gid)
                   : "failed") +
              "\n";
    }
    return text;
  };
  std::string expected;
  for (const auto& c : kCases) {
    expected += std::string(c.name) + ": 65534:" + std::to_string(c.kept) + "\n";
  }
  EXPECT_EQ(asNobody(work, {ours}), expected);
}

// A killed run's temporary file (unlocked, not new) is removed by the next
// map made in its folder; one still locked by its writer stays.
TEST_F(MapTargetTest, LeftoversOfKilledRunsAreRemoved) {
  const auto plant = [this](const std::string& name, bool old) {
    std::ofstream(file(name)) << "partial";
    if (old) {
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      utimensat(AT_FDCWD, file(name).c_str(), times, 0);
    }
  };
  plant(".korvane-0123456789abcdef.partial", true);
  plant(".korvane-00000000000000aa.tiles", true);
  plant(".korvane-1111111111111111.partial", false);  // just made
  plant(".korvane-2222222222222222.partial", true);   // still being written
  plant(".korvane-notours.partial", true);
  plant("map.tif.partial-0123456789abcdef", true);
  const int held = open(file(".korvane-2222222222222222.partial").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_TRUE(writeMap(file("map.tif")));
  close(held);
  auto entries = folder_.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{
                ".korvane-1111111111111111.partial", ".korvane-2222222222222222.partial",
                ".korvane-notours.partial", "map.tif", "map.tif.partial-0123456789abcdef"}));
}

// How old a leftover is comes from the environment's clock.
TEST_F(MapTargetTest, LeftoversAreAgedByTheEnvironmentsClock) {
  const std::string name = ".korvane-0123456789abcdef.partial";
  std::ofstream(file(name)) << "partial";
  const std::int64_t made = static_cast<std::int64_t>(
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  korvane::testing::FaultEnv env;
  env.setNow(made + 5);
  removeLeftovers(folder_.path().string(), 0, env);
  EXPECT_TRUE(fs::exists(file(name)));
  env.setNow(made + 60);
  removeLeftovers(folder_.path().string(), 0, env);
  EXPECT_FALSE(fs::exists(file(name)));
}

}  // namespace
}  // namespace korvane::quarnel
