// A data folder whose path lies in another user's tree can be swapped for a link to a folder of
// root's at any moment: a write, a read or a removal in it must land in the folder it began in,
// or fail, and never touch the link's target.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

// Swaps folder for a link to target and back, as fast as it can, until told to stop.
class Swapper {
 public:
  Swapper(std::string folder, std::string target)
      : folder_(std::move(folder)), aside_(folder_ + ".aside"), target_(std::move(target)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (std::rename(folder_.c_str(), aside_.c_str()) != 0) continue;
        (void)::symlink(target_.c_str(), folder_.c_str());
        ++swaps_;
        (void)::unlink(folder_.c_str());
        (void)std::rename(aside_.c_str(), folder_.c_str());
      }
    });
  }
  ~Swapper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Swaps() const { return swaps_; }

 private:
  std::string folder_, aside_, target_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

TEST(FolderSwap, WritesDuringSwapsNeverLandInTheLinksTarget) {
  testing_support::Sandbox box;
  const std::string data = box / "cfg/HalvarnVPN";
  const std::string victim = box / "root-owned";
  ASSERT_TRUE(base::MakeDirs(data));
  ASSERT_TRUE(base::MakeDirs(victim));
  {
    Swapper swapper(data, victim);
    // Bounded in time and in count: enough turns for the swaps to meet every step of a write.
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
      (void)base::WriteFileAtomic(base::JoinPath(data, "routes.txt"), "report");
      (void)base::ReadOwnFile(base::JoinPath(data, "routes.txt"));
      if (auto log = base::OutputFile::Create(base::JoinPath(data, "core.log"))) (*log)->Write("line\n");
      (void)base::RemoveFile(base::JoinPath(data, "core.log"));
    }
    swapper.Stop();
    EXPECT_GT(swapper.Swaps(), 0);
  }
  auto names = base::ListDir(victim, "");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty()) << "a write landed in the link's target: " << names->front();
}

TEST(FolderSwap, APinnedFolderIsTheOneOpenedWhateverStandsAtItsPathLater) {
  testing_support::Sandbox box;
  const std::string data = box / "cfg/HalvarnVPN";
  const std::string victim = box / "root-owned";
  ASSERT_TRUE(base::MakeDirs(data));
  ASSERT_TRUE(base::MakeDirs(victim));
  ASSERT_TRUE(base::PinFolder(data));
  // The folder moves away and a link to another takes its place.
  ASSERT_EQ(std::rename(data.c_str(), (data + ".moved").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), data.c_str()), 0);
  const std::string file = base::JoinPath(data, "settings.json");
  ASSERT_TRUE(base::WriteFileAtomic(file, "mine"));
  EXPECT_EQ(base::ReadOwnFile(file).value_or(""), "mine");
  EXPECT_EQ(base::ReadFile(data + ".moved/settings.json").value_or(""), "mine");
  // The listing is the pinned folder's too, so a clean-up acts on the names it found there.
  EXPECT_EQ(base::ListDir(data, "").value_or(std::vector<std::string>{}), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(base::RemoveFile(file));
  EXPECT_FALSE(base::FileExists(data + ".moved/settings.json"));
  // A folder inside it is reached from the pinned handle as well.
  ASSERT_TRUE(base::MakeDirs(data + ".moved/reports"));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(data, "reports/1.json"), "queued"));
  EXPECT_EQ(base::ReadFile(data + ".moved/reports/1.json").value_or(""), "queued");
  auto names = base::ListDir(victim, "");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
