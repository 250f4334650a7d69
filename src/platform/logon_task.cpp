/*
 * Builds the name and XML definition of a log-on task and uses a caller's TaskScheduler to
 * register, check and remove it. Enabling passes both texts to Register; checking asks the
 * scheduler which program the task starts and compares that path with the expected one. Nothing is
 * remembered between calls: each recomputes the name from the user, so the name is what ties them
 * to the same task. LogonTaskProgram goes the other way, from a definition back to a program path,
 * and undoes the escaping that LogonTaskXml applies.
 */
#include "platform/logon_task.h"

#include <cstdint>

namespace platform {

namespace {

// The five characters XML gives names to, and those names.
struct Entity {
  // Shared by xmlEscape and xmlUnescape, so an entry added to the table takes effect in both
  // directions.
  char c;
  const char* name;
};
constexpr Entity kEntities[] = {{'&', "amp"}, {'<', "lt"}, {'>', "gt"}, {'"', "quot"}, {'\'', "apos"}};

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again: a<b becomes a&lt;b. Bytes outside the table, UTF-8 sequences included, pass through
// unchanged.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    const Entity* named = nullptr;
    for (const Entity& e : kEntities) {
      if (e.c == c) named = &e;
    }
    if (named != nullptr) {
      out += std::string("&") + named->name + ";";
    } else {
      out += c;
    }
  }
  return out;
}

// Appends one code point as one to four UTF-8 bytes; U+20AC, for example, gives E2 82 AC. A value
// of 0x110000 or more, beyond Unicode's range, appends nothing.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x110000) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Text content as the scheduler may write it back: the five named entities and character
// references, decimal or hexadecimal.
std::string xmlUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // npos covers both an ordinary character and an ampersand with no semicolon after it; either
    // is copied as it stands.
    const size_t semi = s[i] == '&' ? s.find(';', i) : std::string::npos;
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    const std::string ref = s.substr(i + 1, semi - i - 1);
    const Entity* named = nullptr;
    for (const Entity& e : kEntities) {
      if (ref == e.name) named = &e;
    }
    if (named != nullptr) {
      out += named->c;
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      uint32_t cp = 0;
      // At least one digit must follow the prefix, so &#x; is not taken as a reference.
      bool ok = ref.size() > (hex ? 2u : 1u);
      // Stopping once cp reaches 0x110000 keeps the 32-bit value from wrapping round to a valid
      // character on a long run of digits.
      for (size_t k = hex ? 2 : 1; ok && k < ref.size() && cp < 0x110000; ++k) {
        const char c = ref[k];
        if (c >= '0' && c <= '9') {
          cp = cp * (hex ? 16 : 10) + (c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
          cp = cp * 16 + (c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
          cp = cp * 16 + (c - 'A' + 10);
        } else {
          ok = false;
        }
      }
      if (!ok) {
        // Just the ampersand is copied and the scan resumes right after it, so the text of an
        // unreadable reference is kept and a real entity inside it is still decoded.
        out += s[i];
        continue;
      }
      appendUtf8(out, cp);
    } else {
      out += s[i];
      continue;
    }
    // Continues after the semicolon, so decoded text is not decoded again: &amp;lt; yields &lt;
    // and not <.
    i = semi;
  }
  return out;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A path as Windows compares it: one kind of slash, ASCII letters folded.
std::string pathKey(std::string p) {
  // Folding by hand is independent of the locale and leaves non-ASCII bytes alone, so accented
  // letters that differ in case compare as different. C:/Apps/X.exe becomes c:\apps\x.exe.
  for (char& c : p) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return p;
}

std::string folderOf(const std::string& program) {
  const size_t cut = program.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : program.substr(0, cut);
}

}  // namespace

std::string LogonTaskName(const std::string& user) {
  std::string name = kLogonTaskPrefix;
  for (char c : user) name += c == '\\' ? '.' : c;
  return name;
}

std::string LogonTaskXml(const LogonTaskEntry& task) {
  const std::string user = xmlEscape(task.User);
  const std::string folder = folderOf(task.Program);
  // Priority 4 is the normal class; the scheduler's own default (7) would start the client, and
  // the core it launches, below normal. InteractiveToken runs the task in the session of the
  // user who logged on, with that session's full token (HighestAvailable), not as a service.
  std::string xml =
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Tessevo</Author>\n"
      "    <Description>Starts Tessevo and connects when " +
      user +
      " logs on.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <LogonTrigger>\n"
      "      <Enabled>true</Enabled>\n"
      "      <UserId>" +
      user +
      "</UserId>\n"
      "    </LogonTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>" +
      user +
      "</UserId>\n"
      "      <LogonType>InteractiveToken</LogonType>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <StartWhenAvailable>false</StartWhenAvailable>\n"
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
      "    <IdleSettings>\n"
      "      <StopOnIdleEnd>false</StopOnIdleEnd>\n"
      "      <RestartOnIdle>false</RestartOnIdle>\n"
      "    </IdleSettings>\n"
      "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
      "    <Enabled>true</Enabled>\n"
      "    <Hidden>false</Hidden>\n"
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
      "    <WakeToRun>false</WakeToRun>\n"
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
      "    <Priority>4</Priority>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>" +
      xmlEscape(task.Program) +
      "</Command>\n"
      "      <Arguments>" +
      kLogonTaskArguments + "</Arguments>\n";
  // A program given without any folder has no working directory to name, so the element is left
  // out.
  if (!folder.empty()) xml += "      <WorkingDirectory>" + xmlEscape(folder) + "</WorkingDirectory>\n";
  xml +=
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>";
  return xml;
}

// Searches for literal tags instead of parsing, so a Command tag written with attributes or a
// namespace prefix is not found and the result is empty.
std::string LogonTaskProgram(const std::string& xml) {
  const size_t exec = xml.find("<Exec");
  if (exec == std::string::npos) return "";
  const size_t open = xml.find("<Command>", exec);
  if (open == std::string::npos) return "";
  // 9 is the length of the opening Command tag.
  const size_t begin = open + 9;
  const size_t end = xml.find("</Command>", begin);
  if (end == std::string::npos) return "";
  // A command may be quoted, as one typed into the scheduler's own window often is.
  std::string command = trim(xmlUnescape(xml.substr(begin, end - begin)));
  // Quotes are checked after unescaping and trimming, since they may arrive as &quot; or behind
  // spaces. The length test keeps a lone quote from counting as both ends.
  if (command.size() >= 2 && command.front() == '"' && command.back() == '"') {
    command = command.substr(1, command.size() - 2);
  }
  return command;
}

bool LogonTaskActive(TaskScheduler& scheduler, const LogonTaskEntry& task) {
  auto program = scheduler.Program(LogonTaskName(task.User));
  // Any scheduler error, not just a missing task, reads as inactive. The empty check keeps an
  // unknown program path from matching a task whose action starts no program.
  return program && !task.Program.empty() && pathKey(*program) == pathKey(task.Program);
}

base::Result<void> EnableLogonTask(TaskScheduler& scheduler, const LogonTaskEntry& task) {
  // An empty account would give a task named by the bare prefix, with no user in its trigger or
  // principal.
  if (task.User.empty()) return base::Fail("the current account is unknown");
  return scheduler.Register(LogonTaskName(task.User), LogonTaskXml(task));
}

base::Result<void> DisableLogonTask(TaskScheduler& scheduler, const LogonTaskEntry& task) {
  auto removed = scheduler.Remove(LogonTaskName(task.User));
  // Errors other than NotFound reach the caller, since the task may then still be registered.
  if (!removed && removed.error().Is(base::ErrorKind::NotFound)) return {};
  return removed;
}

}  // namespace platform
