// The one server profile: its record, the two import forms, validation and the profile file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace configgen {

struct Profile {
  std::string Name;
  std::string Server;
  int64_t ServerPort = 0;
  std::string UUID;
  std::string ServerName;
  std::string PublicKey;
  std::string ShortID;
  std::string Flow;
  std::string Fingerprint;

  // Tests and normalises the profile in place; every error is of kind InvalidProfile.
  base::Result<void> Validate();
  // The values that must never appear in an error report: UUID, public key, short id, and the
  // server and its server name, which tell whose server it is; each only when at least 4
  // characters long.
  std::vector<std::string> Secrets() const;

  bool operator==(const Profile&) const = default;
};

// "invalid profile"; every parse and validation error wraps it.
inline constexpr std::string_view ErrInvalidProfile = "invalid profile";
// Forms "invalid profile: <detail>" with kind InvalidProfile.
base::Error InvalidProfile(std::string_view detail);

// The refused REALITY targets, lower case, without leading or trailing dots.
const std::vector<std::string>& RefusedTargets();

base::Result<Profile> ParseAny(std::string_view text);
base::Result<Profile> ParseVLESS(std::string_view text);
base::Result<Profile> ParseJSONProfile(std::string_view bytes);

// The exact bytes of profile.json for a validated profile.
std::string EncodeProfile(const Profile& p);
// Parses, validates and stores the profile as profile.json in dataDir (replaced atomically, so a
// failed import leaves the earlier file whole).
base::Result<Profile> ImportProfile(const std::string& dataDir, std::string_view text);
// Reads and re-validates profile.json; "no profile imported yet" when it cannot be read.
base::Result<Profile> LoadProfile(const std::string& dataDir);

}  // namespace configgen
