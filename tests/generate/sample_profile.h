// A valid profile and the run options of the Windows client, shared by the generator's tests.
#pragma once

#include <string>

#include "configgen/generate.h"
#include "configgen/profile.h"

namespace generate_test {

// A real X25519 key pair made by the core; the public half is what a profile carries.
inline constexpr const char* SamplePublicKey = "c1oIB6JekhDNMEsdOEfzLpqg8wVR1HVYYn2jHR4xE3k";
inline constexpr const char* SampleUUID = "c8ba4b04-2ac2-4fe5-9d61-dc1a1679618a";
inline constexpr const char* SampleShortID = "0123456789abcdef";

inline configgen::Profile SampleProfile(const std::string& server = "vpn.example.net") {
  configgen::Profile p;
  p.Name = "sample";
  p.Server = server;
  p.ServerPort = 8443;
  p.UUID = SampleUUID;
  p.ServerName = "www.example.org";
  p.PublicKey = SamplePublicKey;
  p.ShortID = SampleShortID;
  return p;
}

// The profile as a JSON profile file, the form the tool reads.
inline std::string SampleProfileJSON(const std::string& server = "vpn.example.net") {
  return std::string("{\"server\":\"") + server + "\",\"server_port\":8443,\"uuid\":\"" + SampleUUID +
         "\",\"server_name\":\"www.example.org\",\"public_key\":\"" + SamplePublicKey + "\",\"short_id\":\"" +
         SampleShortID + "\"}";
}

// What run preparation fills in on Windows: install and data folders with backslashes, report
// inbound, API; mode and bypass list left for each test.
inline configgen::Options WindowsRunOptions() {
  configgen::Options o;
  o.RuleSetDir = "C:\\Program Files\\Tessevo\\rulesets";
  o.CachePath = "C:\\Users\\u\\AppData\\Local\\HalvarnVPN\\cache.db";
  o.ReportPort = 23001;
  o.ReportUser = "ru-5f3a";
  o.ReportPass = "rp-9c1e";
  o.ClashPort = 23002;
  o.ClashSecret = "cs-77d0";
  return o;
}

}  // namespace generate_test
