// Where a map may go, as the environment tells it: the refusals a test run
// as root cannot meet on a real file system (a folder it may not write to,
// someone else's file in a sticky folder) and the calls that fail.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "mapdesc/map_target.h"
#include "tests/support/fault_env.h"
#include "tests/support/test_folder.h"

namespace korvane::mapdesc {
namespace {

using korvane::testing::FaultEnv;

TEST(MapTargetEnv, RefusalsTheEnvironmentTells) {
  korvane::testing::TestFolder folder("map-target-env");
  const std::string sticky = folder.file("sticky");
  std::filesystem::create_directory(sticky);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::ofstream(sticky + "/old.tif") << "old";
  std::filesystem::create_symlink("old.tif", sticky + "/link.tif");
  const uid_t self = geteuid();
  // Neither the file's owner nor the folder's, nor root.
  const uid_t other = self + 1000;

  using Call = FaultEnv::Call;
  const struct {
    const char* what;
    std::string path;
    FaultEnv::Fault fault;
    uid_t user;
    std::string error;
  } kCases[] = {
      {"the file's owner", sticky + "/old.tif", {Call::kThread}, self, ""},
      {"someone else",
       sticky + "/old.tif",
       {Call::kThread},
       other,
       "cannot replace '" + sticky + "/old.tif': it is someone else's file in a sticky folder."},
      {"someone else, a new file", sticky + "/new.tif", {Call::kThread}, other, ""},
      {"root", sticky + "/old.tif", {Call::kThread}, 0, ""},
      {"a folder not to be written to",
       sticky + "/new.tif",
       {Call::kMayChangeFolder, EACCES},
       self,
       "cannot create the map file in '" + sticky + "': Permission denied."},
      {"a path not to be looked at",
       sticky + "/new.tif",
       {Call::kPathStatus, EACCES},
       self,
       "cannot look at the map path '" + sticky + "/new.tif': Permission denied."},
      {"a link not to be read",
       sticky + "/link.tif",
       {Call::kReadLink, EIO},
       self,
       "cannot read the link '" + sticky + "/link.tif'."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FaultEnv env(c.fault);
    env.setUser(c.user);
    MapTarget target;
    std::string error;
    EXPECT_EQ(resolveMapTarget(c.path, &target, &error, env) ? "" : error, c.error);
  }
}

}  // namespace
}  // namespace korvane::mapdesc
