// The shipped executable carries the manifest and one application icon group of seven images.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/win32/wstr.h"
#include "support/process.h"

namespace {

// Takes the type before the name, the reverse of FindResourceW. The bytes are copied into the
// string, so the result outlives the module's FreeLibrary. A resource that isn't found comes back
// empty, which the callers' comparison or size check then reports.
std::string resource(HMODULE m, LPCWSTR type, LPCWSTR name) {
  HRSRC r = FindResourceW(m, name, type);
  if (r == nullptr) return "";
  HGLOBAL g = LoadResource(m, r);
  return std::string(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
}

TEST(Executable, CarriesTheManifestAndTheApplicationIcon) {
  const std::string exe = testing_support::BinPath("halvarn-vpn");
  // Mapped as data only: none of the program's code runs and its imports aren't resolved, yet its
  // resources can be read.
  HMODULE m = LoadLibraryExW(platform::W(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  const std::string manifest = resource(m, RT_MANIFEST, MAKEINTRESOURCEW(1));
  auto want = base::ReadFile(std::string(HALVARN_TEST_SOURCE_DIR) + "/src/app/resources/app.manifest");
  ASSERT_TRUE(want);
  EXPECT_EQ(manifest, *want);
  // The comparison above ties the embedded manifest to the source file; these texts pin single
  // settings, so an edit to the source file that drops one still fails.
  for (const char* text : {"name=\"Halvarn.VPN\"", "version=\"1.0.0.0\"", "processorArchitecture=\"amd64\"",
                           "level=\"requireAdministrator\" uiAccess=\"false\"", "<description>Tessevo</description>",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                           // Per-monitor DPI: v2 where Windows knows it, else per-monitor; the
                           // older element for the versions before the newer one.
                           ">true/pm</dpiAware>", ">PerMonitorV2, PerMonitor</dpiAwareness>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "publicKeyToken=\"6595b64144ccf1df\""}) {
    EXPECT_NE(manifest.find(text), std::string::npos) << text;
  }
  const std::string group = resource(m, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  // The group starts with three 16-bit little-endian words, the last being the image count, so
  // byte 4 is its low byte. The size check above covers those six bytes.
  EXPECT_EQ(static_cast<unsigned char>(group[4]), 7);  // seven images in the one icon group
  FreeLibrary(m);
}

// What Explorer's properties and UAC's prompt show: the product, its version and its maker.
TEST(Executable, CarriesItsVersionAndMaker) {
  const std::wstring exe = platform::W(testing_support::BinPath("halvarn-vpn"));
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  // The root query gives a pointer into block, not a copy, so block must stay alive and unchanged
  // while fixed is used.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, HALVARN_CLIENT_VERSION);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  struct Want {
    const wchar_t* name;
    std::string value;
  } wants[] = {{L"ProductName", "Tessevo"},
               {L"FileDescription", "Tessevo"},
               {L"CompanyName", "the HalvarnVPN developers"},
               {L"LegalCopyright", "Copyright (c) the HalvarnVPN developers"},
               {L"OriginalFilename", "halvarn-vpn.exe"},
               {L"ProductVersion", HALVARN_CLIENT_VERSION},
               {L"FileVersion", HALVARN_CLIENT_VERSION}};
  for (const Want& w : wants) {
    wchar_t* value = nullptr;
    UINT units = 0;
    // Strings are looked up under this one language and code page key; a resource script that
    // files them under another fails here.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + w.name;
    ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &units))
        << platform::U8(w.name);
    // For strings, units counts characters with the closing null: "Tessevo" gives 8, and 7 are
    // kept. The zero case avoids wrapping below zero.
    EXPECT_EQ(platform::U8(std::wstring(value, units > 0 ? units - 1 : 0)), w.value) << platform::U8(w.name);
  }
}

TEST(Executable, IsAGuiProgram) {
  auto bytes = base::ReadFile(testing_support::BinPath("halvarn-vpn"));
  ASSERT_TRUE(bytes);
  // The raw file starts with the DOS header, whose e_lfanew is the offset of the NT headers.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes->data());
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(bytes->data() + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

}  // namespace
