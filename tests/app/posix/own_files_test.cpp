// The client reads its files in the user's data folder as root: whatever an ordinary program
// puts at settings.json, profile.json, bypass.txt or core.log (a link to a file the user may not
// read, another name of such a file, a FIFO, a device, another user's file, a file without end),
// the client reads nothing through it, never waits on it, and goes on as with a broken file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/settings.h"
#include "base/files.h"
#include "configgen/profile.h"
#include "generate/sample_profile.h"
#include "report/scrub.h"
#include "runner/bypass_list.h"
#include "support/sandbox.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Sandbox;
using testing_support::WaitFor;

// One file the client reads: its name in the data folder, bytes the client would take in if it
// read them, and what the client made of the file (true: it took the bytes in).
struct Reader {
  const char* name;
  std::string secret;
  std::function<bool(const std::string& dataDir)> tookIn;
  bool bounded;  // the client reads only a window of it, so size alone is no reason to refuse it
};

std::vector<Reader> readers(const Sandbox& box) {
  // A profile file as the client writes it, made elsewhere.
  const std::string made = box / "made";
  EXPECT_TRUE(base::MakeDirs(made));
  EXPECT_TRUE(configgen::ImportProfile(made, generate_test::SampleProfileJSON("127.0.0.1")));
  const std::string profile = base::ReadFile(made + "/profile.json").value_or("");
  return {
      {"settings.json", R"({"error_reporting": true, "install_id": "secret-id", "mode": "global"})",
       [](const std::string& dir) {
         (void)app::loadSettings(dir);
         const app::Settings s = app::settings();
         const bool took = s.InstallID == "secret-id" || s.Mode == "global";
         // Refused, the settings keep their defaults with consent off.
         if (!took && s.ErrorReporting) ADD_FAILURE() << "consent on after an unreadable settings file";
         return took;
       },
       false},
      {"profile.json", profile, [](const std::string& dir) { return configgen::LoadProfile(dir).has_value(); },
       false},
      {"bypass.txt", "secret.exe\n",
       [](const std::string& dir) { return !runner::LoadBypassFile(dir + "/bypass.txt").empty(); }, false},
      {"core.log", "secret line\n",
       [](const std::string& dir) { return !report::TailFile(dir + "/core.log", 40).empty(); }, true},
  };
}

// What can stand at the name instead of the client's own file.
struct Plant {
  const char* what;
  bool rootOnly;  // needs root to make (a device, another user's file)
  bool sizeOnly;  // refused for its size alone
  std::function<void(const std::string& at, const std::string& secretFile, const std::string& secret)> make;
};

const Plant kPlants[] = {
    {"a symbolic link to a file elsewhere", false, false,
     [](const std::string& at, const std::string& secretFile, const std::string&) {
       ASSERT_EQ(::symlink(secretFile.c_str(), at.c_str()), 0);
     }},
    {"another name of a file elsewhere", false, false,
     [](const std::string& at, const std::string& secretFile, const std::string&) {
       ASSERT_EQ(::link(secretFile.c_str(), at.c_str()), 0);
     }},
    {"a FIFO", false, false,
     [](const std::string& at, const std::string&, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a device without end", true, false,
     [](const std::string& at, const std::string&, const std::string&) {
       ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // as /dev/zero
     }},
    {"another user's file", true, false,
     [](const std::string& at, const std::string&, const std::string& secret) {
       ASSERT_TRUE(base::WriteFileAtomic(at, secret));
       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
     }},
    {"a file larger than any the client writes", false, true,
     [](const std::string& at, const std::string&, const std::string& secret) {
       // The bytes stay what the client would take in: the padding is blank lines and spaces.
       ASSERT_TRUE(base::WriteFileAtomic(at, secret + std::string(2 << 20, '\n')));
     }},
};

TEST(OwnFiles, NothingButAPlainFileOfTheClientsOwnIsRead) {
  for (const Plant& plant : kPlants) {
    if (plant.rootOnly && ::geteuid() != 0) continue;
    for (size_t i = 0; i < 4; ++i) {
      Sandbox box;
      const Reader r = readers(box).at(i);
      if (plant.sizeOnly && r.bounded) continue;
      SCOPED_TRACE(std::string(r.name) + " is " + plant.what);
      box.Write("elsewhere/secret", r.secret);
      const std::string data = box / "data";
      ASSERT_TRUE(base::MakeDirs(data));
      const std::string at = data + "/" + r.name;
      plant.make(at, box / "elsewhere/secret", r.secret);

      // A FIFO would keep a blocking reader waiting for a writer: the read must end on its own.
      std::atomic<bool> done{false};
      bool took = false;
      std::thread reading([&] {
        took = r.tookIn(data);
        done = true;
      });
      const bool ended = WaitFor([&] { return done.load(); }, 10s);
      if (!ended) {
        // Free the reader so the test can end; the failure stands.
        const int w = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
      reading.join();
      EXPECT_TRUE(ended) << "the read waited on what stands there";
      EXPECT_FALSE(took) << "the client took in what stands there";
      EXPECT_EQ(base::ReadFile(box / "elsewhere/secret").value_or(""), r.secret);
    }
  }
}

TEST(OwnFiles, TheClientsOwnFilesAreStillRead) {
  // The same readers take in a plain file of the process's own, and one of the folder owner's.
  Sandbox box;
  for (const bool folderOwners : {false, true}) {
    if (folderOwners && ::geteuid() != 0) continue;
    for (const Reader& r : readers(box)) {
      SCOPED_TRACE(std::string(r.name) + (folderOwners ? " of the folder's owner" : " of the client's own"));
      const std::string data = box / (folderOwners ? "user" : "own");
      ASSERT_TRUE(base::MakeDirs(data));
      const std::string at = data + "/" + r.name;
      ASSERT_TRUE(base::WriteFileAtomic(at, r.secret));
      if (folderOwners) {
        ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
      }
      EXPECT_TRUE(r.tookIn(data));
    }
  }
}

}  // namespace
