// The log-on task's definition, and what the client reads back from a scheduler.
#include "platform/logon_task.h"

#include <gtest/gtest.h>

#include "support/recording_scheduler.h"

namespace {

using platform::LogonTaskEntry;

// The text of the first element named tag after the element after (both without angle brackets),
// or nullopt when there is none: enough to read the definition's flat elements.
std::optional<std::string> element(const std::string& xml, const std::string& tag,
                                   const std::string& after = "") {
  size_t from = 0;
  if (!after.empty()) {
    from = xml.find("<" + after);
    if (from == std::string::npos) return std::nullopt;
  }
  const size_t open = xml.find("<" + tag + ">", from);
  if (open == std::string::npos) return std::nullopt;
  const size_t begin = open + tag.size() + 2;
  const size_t end = xml.find("</" + tag + ">", begin);
  if (end == std::string::npos) return std::nullopt;
  return xml.substr(begin, end - begin);
}

TEST(LogonTask, TheDefinitionIsWhatTheTaskMustBe) {
  const LogonTaskEntry task{"DESKTOP-7\\alice", "C:\\Program Files\\Tessevo\\halvarn-vpn.exe"};
  const std::string xml = platform::LogonTaskXml(task);
  struct Want {
    std::string after, tag, value;
  };
  for (const Want& w : {
           // Started by this user's log-on, and no one else's.
           Want{"LogonTrigger", "UserId", "DESKTOP-7\\alice"},
           Want{"LogonTrigger", "Enabled", "true"},
           // Run as that user, in the session the user logged on to, with the full token:
           // no service, no SYSTEM, no stored password, no prompt.
           Want{"Principal", "UserId", "DESKTOP-7\\alice"},
           Want{"Principal", "LogonType", "InteractiveToken"},
           Want{"Principal", "RunLevel", "HighestAvailable"},
           // Normal priority (the scheduler's default is 7, below normal).
           Want{"Settings", "Priority", "4"},
           Want{"Settings", "MultipleInstancesPolicy", "IgnoreNew"},
           Want{"Settings", "DisallowStartIfOnBatteries", "false"},
           Want{"Settings", "StopIfGoingOnBatteries", "false"},
           Want{"Settings", "ExecutionTimeLimit", "PT0S"},
           Want{"Settings", "RunOnlyIfNetworkAvailable", "false"},
           Want{"Settings", "RunOnlyIfIdle", "false"},
           Want{"IdleSettings", "StopOnIdleEnd", "false"},
           Want{"Settings", "Enabled", "true"},
           // The installed client, told to connect and that the log-on started it.
           Want{"Exec", "Command", "C:\\Program Files\\Tessevo\\halvarn-vpn.exe"},
           Want{"Exec", "Arguments", "-connect -logon"},
           Want{"Exec", "WorkingDirectory", "C:\\Program Files\\Tessevo"},
       }) {
    SCOPED_TRACE(w.after + "/" + w.tag);
    EXPECT_EQ(element(xml, w.tag, w.after), w.value);
  }
  EXPECT_NE(
      xml.find("<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"),
      std::string::npos);
  EXPECT_NE(xml.find("<Principal id=\"Author\">"), std::string::npos);
  EXPECT_NE(xml.find("<Actions Context=\"Author\">"), std::string::npos);
  // One trigger, one action, and none of what would make it a service's or another account's.
  for (const std::string absent : {"<BootTrigger", "<TimeTrigger", "<Password", "S4U", "S-1-5-18", "SYSTEM",
                                   "<GroupId", "LeastPrivilege"}) {
    EXPECT_EQ(xml.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(xml.find("<Exec>"), xml.rfind("<Exec>"));
  EXPECT_EQ(xml.find("<LogonTrigger>"), xml.rfind("<LogonTrigger>"));
}

TEST(LogonTask, NamesAndTextsAreKeptExactly) {
  struct Case {
    LogonTaskEntry task;
    std::string name, userInXml, commandInXml;
  };
  for (const Case& c : {
           Case{{"PC\\bob", "C:\\T\\halvarn-vpn.exe"},
                "Tessevo-logon-PC.bob",
                "PC\\bob",
                "C:\\T\\halvarn-vpn.exe"},
           Case{{"CORP\\O'Neil & Co", "D:\\A&B <x>\\halvarn-vpn.exe"},
                "Tessevo-logon-CORP.O'Neil & Co",
                "CORP\\O&apos;Neil &amp; Co",
                "D:\\A&amp;B &lt;x&gt;\\halvarn-vpn.exe"},
           Case{{"办公室\\张三", "C:\\程序\\halvarn-vpn.exe"},
                "Tessevo-logon-办公室.张三",
                "办公室\\张三",
                "C:\\程序\\halvarn-vpn.exe"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::LogonTaskName(c.task.User), c.name);
    const std::string xml = platform::LogonTaskXml(c.task);
    EXPECT_EQ(element(xml, "UserId", "LogonTrigger"), c.userInXml);
    EXPECT_EQ(element(xml, "Command", "Exec"), c.commandInXml);
    EXPECT_EQ(platform::LogonTaskProgram(xml), c.task.Program);
  }
}

// The scheduler hands back its own rendering of the definition, not the text it was given.
TEST(LogonTask, TheProgramIsReadFromTheSchedulersOwnText) {
  struct Case {
    std::string xml, program;
  };
  for (const Case& c : {
           Case{"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task><Actions Context=\"Author\">\r\n  "
                "<Exec>\r\n"
                "    <Command>C:\\Program Files\\Tessevo\\halvarn-vpn.exe</Command>\r\n  "
                "</Exec></Actions></Task>",
                "C:\\Program Files\\Tessevo\\halvarn-vpn.exe"},
           Case{"<Task><Actions><Exec><Command>  \"C:\\P&#x20;Q\\halvarn-vpn.exe\"  "
                "</Command></Exec></Actions></Task>",
                "C:\\P Q\\halvarn-vpn.exe"},
           Case{"<Task><Actions><Exec><Command>C:\\&#24352;\\a&amp;b.exe</Command></Exec></Actions></Task>",
                "C:\\张\\a&b.exe"},
           Case{"<Task><Actions><ComHandler><ClassId>{x}</ClassId></ComHandler></Actions></Task>", ""},
           Case{"<Task><Actions><Exec><Command>C:\\cut", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(platform::LogonTaskProgram(c.xml), c.program);
  }
}

TEST(LogonTask, ActiveOnlyWhenThisUsersTaskStartsThisProgram) {
  const LogonTaskEntry me{"PC\\alice", "C:\\Program Files\\Tessevo\\halvarn-vpn.exe"};
  struct Case {
    std::string what, name, program;
    bool active;
  };
  for (const Case& c : {
           Case{"this program", "Tessevo-logon-PC.alice", me.Program, true},
           Case{"another letter case and slash", "Tessevo-logon-PC.alice",
                "c:/program files/TESSEVO/halvarn-vpn.exe", true},
           Case{"an older installation", "Tessevo-logon-PC.alice", "D:\\Old\\halvarn-vpn.exe", false},
           Case{"another user's task", "Tessevo-logon-PC.bob", me.Program, false},
           Case{"none", "", "", false},
       }) {
    SCOPED_TRACE(c.what);
    testing_support::RecordingScheduler s;
    if (!c.name.empty()) s.Put(c.name, platform::LogonTaskXml({me.User, c.program}));
    EXPECT_EQ(platform::LogonTaskActive(s, me), c.active);
  }
}

TEST(LogonTask, EnableRegistersTheDefinitionAndDisableRemovesOnlyThisUsersTask) {
  const LogonTaskEntry me{"PC\\alice", "C:\\T\\halvarn-vpn.exe"};
  testing_support::RecordingScheduler s;
  s.Put("Tessevo-logon-PC.bob", platform::LogonTaskXml({"PC\\bob", me.Program}));
  ASSERT_TRUE(platform::EnableLogonTask(s, me));
  EXPECT_EQ(s.Tasks().at("Tessevo-logon-PC.alice"), platform::LogonTaskXml(me));
  EXPECT_TRUE(platform::LogonTaskActive(s, me));
  // Registering again replaces the task, for a client that moved.
  const LogonTaskEntry moved{me.User, "D:\\New\\halvarn-vpn.exe"};
  ASSERT_TRUE(platform::EnableLogonTask(s, moved));
  EXPECT_FALSE(platform::LogonTaskActive(s, me));
  EXPECT_TRUE(platform::LogonTaskActive(s, moved));
  ASSERT_TRUE(platform::DisableLogonTask(s, me));
  EXPECT_FALSE(platform::LogonTaskActive(s, moved));
  EXPECT_EQ(s.Tasks().count("Tessevo-logon-PC.bob"), 1u);
  // Removing a task that is not there is no failure; a scheduler that refuses is.
  EXPECT_TRUE(platform::DisableLogonTask(s, me));
  s.FailWith("task scheduler: register: access denied");
  auto refused = platform::EnableLogonTask(s, me);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "task scheduler: register: access denied");
  EXPECT_FALSE(platform::EnableLogonTask(s, {"", me.Program}));
}

}  // namespace
